// The elevated working folder: what is adopted, what is moved aside and what is created, on the
// real file system (under Wine), with the security query replaced: Wine runs every program
// elevated and keeps no security descriptors for files, so a folder's owner and DACL are told
// to the code here instead of read.
#include "launcher/work_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exception.h"
#include "test_support.h"

namespace {

const std::string kName = "Inst-Brannock_Quernholt";

bool Yes(HANDLE) {
  return true;
}
bool No(HANDLE) {
  return false;
}
bool Elevated() {
  return true;
}
bool NotElevated() {
  return false;
}

constexpr FolderSecurity kUsersFolder{Elevated, Yes, No};   // what a folder of the user's reads as
constexpr FolderSecurity kAdminFolder{Elevated, Yes, Yes};  // an earlier elevated run's
constexpr FolderSecurity kNoAcls{Elevated, No, No};         // FAT, exFAT
constexpr FolderSecurity kNotElevated{NotElevated, Yes, No};

TEST(DecideWorkFolder, Table) {
  using S = FolderStanding;
  using F = FolderStep;
  struct Case {
    const char* label;
    bool elevated, keeps_acls;
    S standing;
    bool admin_only;
    F expected;
  };
  const Case cases[] = {
      {"not elevated: a folder of the user's, as any folder", false, true, S::Folder, false,
       F::AsAnyFolder},
      {"not elevated: nothing there", false, true, S::Nothing, false, F::AsAnyFolder},
      {"not elevated, no ACLs: as any folder", false, false, S::Folder, false, F::AsAnyFolder},
      {"no ACLs: refused, even with nothing there", true, false, S::Nothing, false, F::Refuse},
      {"no ACLs: refused, whatever the folder reads as", true, false, S::Folder, true, F::Refuse},
      {"nothing there: created", true, true, S::Nothing, false, F::Create},
      {"an administrators-only folder: adopted", true, true, S::Folder, true, F::Adopt},
      {"a folder others can write or own: moved aside", true, true, S::Folder, false, F::MoveAside},
      {"a file or a link: moved aside", true, true, S::NoPlainFolder, false, F::MoveAside},
      {"a link whose target reads as administrators-only: moved aside", true, true,
       S::NoPlainFolder, true, F::MoveAside},
      {"something that cannot be opened as itself: moved aside", true, true, S::Unopenable, false,
       F::MoveAside},
      {"a link followed when opened: refused, a move would follow it too", true, true,
       S::SeenThrough, false, F::Refuse},
      {"a link followed to an administrators-only folder: refused", true, true, S::SeenThrough,
       true, F::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideWorkFolder(c.elevated, c.keeps_acls, c.standing, c.admin_only), c.expected)
        << c.label;
  }
}

std::string Aside(const std::string& folder, int slot) {
  return folder + "." + std::to_string(slot) + ".old";
}

// The folder is held by the lock: it can be neither renamed nor removed.
void ExpectHeld(const std::string& folder, const std::string& label) {
  std::string moved = folder + ".moved";
  EXPECT_FALSE(MoveFileA(folder.c_str(), moved.c_str())) << label;
  EXPECT_FALSE(RemoveDirectoryA(folder.c_str())) << label;
}

bool IsEmptyFolder(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    std::string name = entry.cFileName;
    if (name != "." && name != "..") empty = false;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return empty;
}

// Whatever stood at the name and was not adopted is found whole under the first free
// moved-aside name, and the folder at the name is a new, empty one, held.
TEST(OpenWorkFolder, MovesAsideWhatIsNotAdministratorsOnlyAndCreatesANewFolder) {
  struct Case {
    const char* label;
    bool folder;      // a folder of the user's with a planted DLL, or else a file at the name
    int slots_taken;  // moved-aside names already taken by earlier runs
  };
  const Case cases[] = {
      {"a folder with a planted version.dll", true, 0},
      {"a file at the name", false, 0},
      {"a folder, the first moved-aside names taken", true, 3},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
      WriteBytes(folder + "\\version.dll", FromText("planted"));
    } else {
      WriteBytes(folder, FromText("a file at the folder's name"));
    }
    for (int slot = 1; slot <= c.slots_taken; ++slot) {
      WriteBytes(Aside(folder, slot), FromText("taken"));
    }
    std::string aside = Aside(folder, c.slots_taken + 1);
    {
      WorkFolderLock lock = OpenWorkFolder(folder, kUsersFolder);
      EXPECT_TRUE(IsFolder(folder)) << c.label;
      EXPECT_TRUE(IsEmptyFolder(folder)) << c.label;
      EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, lock.Path().c_str(), -1,
                               folder.c_str(), -1),
                CSTR_EQUAL)
          << c.label << ": " << lock.Path().c_str();
      ExpectHeld(folder, c.label);
    }
    if (c.folder) {
      EXPECT_EQ(ReadBytes(aside + "\\version.dll"), FromText("planted")) << c.label;
    } else {
      EXPECT_EQ(ReadBytes(aside), FromText("a file at the folder's name")) << c.label;
    }
    for (int slot = 1; slot <= c.slots_taken; ++slot) {
      EXPECT_EQ(ReadBytes(Aside(folder, slot)), FromText("taken")) << c.label;
    }
    EXPECT_FALSE(FileExists(Aside(folder, c.slots_taken + 2))) << c.label;
  }
}

// Used as it is, with its files: an earlier elevated run's folder, and any folder of a run
// without elevation (today's behaviour). Nothing is moved aside.
TEST(OpenWorkFolder, AdoptsAnAdministratorsOnlyFolderAndAnyFolderWithoutElevation) {
  struct Case {
    const char* label;
    const FolderSecurity& security;
  };
  const Case cases[] = {
      {"elevated, administrators only", kAdminFolder},
      {"not elevated", kNotElevated},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteBytes(folder + "\\Brannock.lst", FromText("an earlier run's"));
    {
      WorkFolderLock lock = OpenWorkFolder(folder, c.security);
      ExpectHeld(folder, c.label);
    }
    EXPECT_EQ(ReadBytes(folder + "\\Brannock.lst"), FromText("an earlier run's")) << c.label;
    EXPECT_FALSE(FileExists(Aside(folder, 1))) << c.label;
  }
}

// Nothing there: made, with the missing temp folder above it, in either case.
TEST(OpenWorkFolder, CreatesTheFolderAndItsMissingParents) {
  for (const FolderSecurity* security : {&kUsersFolder, &kNotElevated}) {
    ScratchDir temp;
    std::string folder = temp.File("a\\b\\" + kName);
    {
      WorkFolderLock lock = OpenWorkFolder(folder, *security);
      EXPECT_TRUE(IsEmptyFolder(folder));
      ExpectHeld(folder, "created");
    }
    EXPECT_FALSE(FileExists(Aside(folder, 1)));
  }
}

// Refused with the box, nothing moved or made: a volume without ACLs, and every moved-aside
// name taken (they do not pile up without end).
TEST(OpenWorkFolder, RefusesAVolumeWithoutAclsAndAFullSetOfMovedAsideNames) {
  for (bool no_acls : {true, false}) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteBytes(folder + "\\version.dll", FromText("planted"));
    int taken = no_acls ? 0 : MovedAsideSlots;
    for (int slot = 1; slot <= taken; ++slot) WriteBytes(Aside(folder, slot), FromText("taken"));
    try {
      WorkFolderLock lock = OpenWorkFolder(folder, no_acls ? kNoAcls : kUsersFolder);
      ADD_FAILURE() << (no_acls ? "no ACLs" : "all names taken") << ": not refused";
    } catch (const EFCreateError& error) {
      EXPECT_EQ(error.Message(), "Kann Ordner " + folder + " nicht als Arbeitsordner verwenden");
    }
    EXPECT_EQ(ReadBytes(folder + "\\version.dll"), FromText("planted"));
    EXPECT_FALSE(FileExists(Aside(folder, taken + 1)));
  }
}

// On Windows, the folder a run creates is one the next run adopts. Wine cannot show it: it
// reads a folder's security back from the Unix mode bits, owned by the user.
TEST(OpenWorkFolder, ACreatedFolderReadsAsAdministratorsOnly) {
  if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine keeps no security descriptors for files";
  }
  ScratchDir temp;
  std::string folder = temp.File(kName);
  WorkFolderLock lock = OpenWorkFolder(folder);
  HANDLE other = CreateFileA(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SystemFolderSecurity().admin_only(other));
  CloseHandle(other);
}

}  // namespace
