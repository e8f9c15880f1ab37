// FreshFile, under Wine: when its fresh name is taken (another process that foresaw the name put
// a file, a folder or a dangling link there first), creating must fail (a new file only, never one
// that is opened, truncated or written through) and leave what stands there as it was; while it
// is held, no other opener can write, delete or rename it, at its fresh name or at its final one;
// it is moved and deleted through its handle. OpenIfUnchanged: Brannock.exe held for the start
// only with the checked content.
#include "launcher/fresh_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "expect_raises.h"
#include "platform/exception.h"
#include "test_support.h"

namespace {

std::string g_taken;  // the name every create is sent to

FileHandle CreateNewAtTakenName(const char*) {
  return SystemFileHooks().create_new(g_taken.c_str());
}
FileHandle CreateAtTakenName(const char*) {
  return SystemFileHooks().create(g_taken.c_str());
}

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FreshFile, ATakenFreshNameIsRefusedAndWhatStandsThereKeepsItsBytes) {
  ScratchDir dir;
  WriteBytes(dir.File("file"), FromText("planted bytes"));
  ASSERT_TRUE(CreateDirectoryA(dir.File("folder").c_str(), nullptr));
  WriteBytes(dir.File("folder\\inside.txt"), FromText("in the folder"));
  // Made by the build on the Unix side (Wine cannot make links); its target does not exist.
  const std::string link = BRANNOCK_DANGLING_LINK, link_target = BRANNOCK_DANGLING_TARGET;
  ASSERT_FALSE(Exists(link_target)) << "the link's target exists: " << link_target;

  struct Case {
    const char* label;
    std::string taken;
  };
  const Case cases[] = {
      {"an existing file", dir.File("file")},
      {"an existing folder", dir.File("folder")},
      {"a dangling link", link},
  };
  FileHooks hooks = SystemFileHooks();
  hooks.create_new = CreateNewAtTakenName;
  hooks.create = CreateAtTakenName;
  std::string final_path = dir.File("final.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_taken = c.taken;
    SetFileHooks(&hooks);
    ExpectRaises<EFCreateError>([&] { FreshFile file(final_path); },
                                "Kann Datei " + final_path + " nicht erstellen");
    SetFileHooks(nullptr);
    EXPECT_EQ(ReadBytes(dir.File("file")), FromText("planted bytes"));
    EXPECT_EQ(ReadBytes(dir.File("folder\\inside.txt")), FromText("in the folder"));
    EXPECT_FALSE(Exists(link_target));
    EXPECT_FALSE(Exists(final_path));
    DeleteFileA(link_target.c_str());  // so that a failure here does not outlive the run
  }
}

// What another process of the user would try on a name it found in the working folder.
void ExpectUntouchable(const std::string& path, const std::string& elsewhere) {
  const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Access {
    DWORD access;
    const char* what;
  };
  for (const Access& a : {Access{GENERIC_WRITE, "write"}, Access{DELETE, "delete"},
                          Access{FILE_WRITE_DATA | FILE_APPEND_DATA, "write data"}}) {
    HANDLE other =
        CreateFileA(path.c_str(), a.access, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << path << " opened for " << a.what;
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  EXPECT_FALSE(DeleteFileA(path.c_str())) << path << " deleted";
  EXPECT_FALSE(MoveFileExA(path.c_str(), elsewhere.c_str(), MOVEFILE_REPLACE_EXISTING))
      << path << " renamed";
  EXPECT_TRUE(FileExists(path)) << path;
}

TEST(FreshFile, CannotBeWrittenDeletedOrRenamedByOthersWhileHeldBeforeAndAfterTheMove) {
  ScratchDir dir;
  std::string final_path = dir.File("Brannock.exe");
  WriteBytes(final_path, FromText("stale"));
  {
    FreshFile file(final_path);
    file.WriteBuffer("fresh", 5);
    ExpectUntouchable(file.FreshPath(), dir.File("elsewhere"));
    file.MoveToFinalName();
    EXPECT_FALSE(FileExists(file.FreshPath()));
    ExpectUntouchable(final_path, dir.File("elsewhere"));
    // The handle it holds reads what was written, at the final name.
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(file.Handle(), start, nullptr, FILE_BEGIN));
    char content[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file.Handle(), content, sizeof content, &got, nullptr));
    EXPECT_EQ(std::string(content, got), "fresh");
  }
  EXPECT_EQ(ReadBytes(final_path), FromText("fresh"));
  EXPECT_FALSE(FileExists(dir.File("elsewhere")));
}

TEST(FreshFile, NotMovedIsDeletedThroughItsHandleAndTheFinalNameKeepsItsFile) {
  ScratchDir dir;
  std::string final_path = dir.File("Brannock.exe");
  WriteBytes(final_path, FromText("stale"));
  std::string fresh;
  {
    FreshFile file(final_path);
    fresh = file.FreshPath();
    file.WriteBuffer("fresh", 5);
  }
  EXPECT_FALSE(FileExists(fresh));
  EXPECT_EQ(ReadBytes(final_path), FromText("stale"));
}

TEST(FreshFile, AFinalNameHeldByAnotherRaisesEFCreateErrorAndKeepsTheOldFile) {
  ScratchDir dir;
  std::string final_path = dir.File("Brannock.exe");
  WriteBytes(final_path, FromText("in use"));
  // As Windows holds a running program's file.
  HANDLE running = CreateFileA(final_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  std::string fresh;
  {
    FreshFile file(final_path);
    fresh = file.FreshPath();
    file.WriteBuffer("fresh", 5);
    ExpectRaises<EFCreateError>([&] { file.MoveToFinalName(); },
                                "Kann Datei " + final_path + " nicht erstellen");
  }
  CloseHandle(running);
  EXPECT_FALSE(FileExists(fresh));
  EXPECT_EQ(ReadBytes(final_path), FromText("in use"));
}

TEST(OpenIfUnchanged, HoldsOnlyTheCheckedContentAndNobodyCanChangeItWhileHeld) {
  ScratchDir dir;
  std::string path = dir.File("Brannock.exe");
  WriteBytes(path, FromText("checked"));
  RecordDigest digest{}, other{};
  ASSERT_TRUE(RecordDigestOf(FromText("checked"), digest));
  ASSERT_TRUE(RecordDigestOf(FromText("checkeD"), other));
  struct Case {
    std::uint64_t size;
    const RecordDigest* digest;
    bool held;
  };
  for (const Case& c : {Case{7, &digest, true}, Case{7, &other, false}, Case{8, &digest, false}}) {
    HANDLE held = OpenIfUnchanged(path, c.size, *c.digest);
    EXPECT_EQ(held != INVALID_HANDLE_VALUE, c.held) << c.size;
    if (held == INVALID_HANDLE_VALUE) continue;
    ExpectUntouchable(path, dir.File("elsewhere"));
    CloseHandle(held);
  }
  EXPECT_EQ(OpenIfUnchanged(dir.File("missing"), 7, digest), INVALID_HANDLE_VALUE);
}

}  // namespace
