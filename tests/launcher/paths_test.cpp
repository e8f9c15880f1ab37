// The path rules: AppendBackslash, IsFolder, EnsureFolder and GetTempDirectory, on the real file
// system (under Wine).
#include "launcher/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "expect_raises.h"
#include "temp_folder_for.h"
#include "test_support.h"

namespace {

bool IsPlainFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(AppendBackslash, Table) {
  struct Case {
    const char* label;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"empty stays empty", "", ""},
      {"a trailing backslash is kept", "C:\\x\\", "C:\\x\\"},
      {"one is added", "C:\\x", "C:\\x\\"},
      {"a bare drive gets one", "C:", "C:\\"},
      {"doubled separators are not collapsed", "C:\\x\\\\", "C:\\x\\\\"},
      {"only the last byte is looked at", "C:\\x\x83\\", "C:\\x\x83\\"},
      {"a path with blanks", "C:\\Temp Folder", "C:\\Temp Folder\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendBackslash(c.folder), c.expected) << c.label;
}

TEST(IsFolder, FoldersOnly) {
  ScratchDir dir;
  WriteBytes(dir.File("plain"), FromText("x"));
  EXPECT_TRUE(IsFolder(dir.Path()));
  EXPECT_TRUE(IsFolder(dir.Path() + "\\"));
  EXPECT_TRUE(IsFolder("C:\\"));
  EXPECT_FALSE(IsFolder(dir.File("plain")));
  EXPECT_FALSE(IsFolder(dir.File("missing")));
}

TEST(EnsureFolder, CreatesEveryMissingLevelFromTheOutermost) {
  ScratchDir dir;
  // Only the first level exists, with a file in it.
  CreateDirectoryA(dir.File("a").c_str(), nullptr);
  WriteBytes(dir.File("a\\kept.txt"), FromText("kept"));

  EnsureFolder(dir.File("a\\b\\c\\"));

  // Each level can only have been made after its parent: CreateDirectoryA makes one level.
  EXPECT_TRUE(IsFolder(dir.File("a\\b")));
  EXPECT_TRUE(IsFolder(dir.File("a\\b\\c")));
  EXPECT_EQ(ReadBytes(dir.File("a\\kept.txt")), FromText("kept"));
}

TEST(EnsureFolder, LeavesAnExistingFolderAndItsFilesAlone) {
  ScratchDir dir;
  std::string folder = dir.File("existing");
  CreateDirectoryA(folder.c_str(), nullptr);
  WriteBytes(folder + "\\file.bin", FromText("content"));

  EnsureFolder(folder);
  EnsureFolder(folder + "\\");

  EXPECT_TRUE(IsFolder(folder));
  EXPECT_EQ(ReadBytes(folder + "\\file.bin"), FromText("content"));
}

TEST(EnsureFolder, APlainFileInTheWayIsNeitherReplacedNorReported) {
  ScratchDir dir;
  std::string file = dir.File("plain");
  WriteBytes(file, FromText("a file, not a folder"));

  EXPECT_NO_THROW(EnsureFolder(file));
  EXPECT_NO_THROW(EnsureFolder(file + "\\below\\deeper"));

  EXPECT_TRUE(IsPlainFile(file));
  EXPECT_EQ(ReadBytes(file), FromText("a file, not a folder"));
  EXPECT_FALSE(IsFolder(file + "\\below"));
}

// The climb stops at a drive: for a drive that does not exist, any other rule would climb for
// ever (the parent of "Q:" is "Q:"). A path ending in a colon is its own parent as well.
TEST(EnsureFolder, StopsAtADriveAndAtAPathThatIsItsOwnParent) {
  DWORD drives = GetLogicalDrives();
  char letter = 'Q';
  while (letter > 'D' && (drives & (1u << (letter - 'A')))) --letter;
  std::string drive = std::string(1, letter) + ":";
  ASSERT_FALSE(IsFolder(drive + "\\")) << drive << " exists";

  EnsureFolder("C:\\");
  EnsureFolder("C:");
  EnsureFolder(drive + "\\");
  EnsureFolder(drive + "\\new\\folder");
  EXPECT_FALSE(IsFolder(drive + "\\new"));

  ScratchDir dir;
  EnsureFolder(dir.File("odd:"));  // returns: whether such a name can be made is the system's
}

TEST(GetTempDirectory, IsWhatWindowsReportsWithItsBackslash) {
  char expected[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(MAX_PATH, expected);
  ASSERT_GT(length, 0u);
  std::string temp = GetTempDirectory();
  EXPECT_EQ(temp, std::string(expected, length));
  EXPECT_EQ(temp.back(), '\\');
}

// Where kernel32 has GetTempPath2W, the temp folder is asked of it: run as SYSTEM, it gives the
// SystemTemp folder that only SYSTEM can use, not the machine's shared temp folder. Elsewhere
// (Windows before that call; Wine 8) GetTempPathW.
TEST(TempPathQueryOf, TakesGetTempPath2WWhereKernel32HasIt) {
  HMODULE newer = LoadLibraryA(BRANNOCK_SYSTEM_TEMP_DLL);
  ASSERT_NE(newer, nullptr) << BRANNOCK_SYSTEM_TEMP_DLL << ": error " << GetLastError();
  EXPECT_EQ(GetTempDirectory(TempPathQueryOf(newer)), "C:\\Windows\\SystemTemp\\");
  FreeLibrary(newer);
  // A module without the call (this program): GetTempPathW.
  EXPECT_EQ(TempPathQueryOf(GetModuleHandleA(nullptr)), &GetTempPathW);
}

// GetTempDirectory with TMP and TEMP set to `folder`.
std::string TempDirectoryWithTmp(const std::wstring& folder) {
  TempFolderFor in_temp(folder);
  return GetTempDirectory();
}
std::string TempDirectoryWithTmp(const std::string& ascii_folder) {
  return TempDirectoryWithTmp(std::wstring(ascii_folder.begin(), ascii_folder.end()));
}

std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// True when the ANSI code page holds the text exactly (no default character, no look-alike).
bool CodePageHolds(const std::wstring& text) {
  BOOL used_default = FALSE;
  char buffer[512];
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, buffer,
                                   sizeof buffer, nullptr, &used_default);
  return length > 0 && !used_default;
}

// Volume and file index: the same folder whatever the form of its name.
std::string IdentityOf(const std::wstring& folder) {
  HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!known) return "unknown " + std::to_string(GetLastError());
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}
std::string IdentityOf(const std::string& ansi_folder) {
  wchar_t wide[1024] = {};
  MultiByteToWideChar(CP_ACP, 0, ansi_folder.c_str(), -1, wide, 1024);
  return IdentityOf(std::wstring(wide));
}

// Temp folders whose names the ANSI code page may not hold. Held names come back as
// GetTempPathA reports them; the others as their short form, which names the same folder; a
// best-fit look-alike of the name ("Pawel" for "Paweł") is never the answer, even when a folder
// of that name exists.
TEST(GetTempDirectory, NamesExactlyTheTempFolderWhateverScriptItsNameIsIn) {
  ScratchDir dir;
  std::wstring base = Widen(dir.Path()) + L"\\";
  CreateDirectoryW((base + L"Pawel").c_str(), nullptr);  // the look-alike
  struct Case {
    const char* label;
    std::wstring name;
  };
  const Case cases[] = {
      {"Latin with umlauts", L"J\u00fcrgen M\u00fcller"},
      {"Cyrillic", L"\u042e\u0440\u0438\u0439"},
      {"Chinese", L"\u5f20\u4f1f"},
      {"a letter with a best-fit look-alike", L"Pawe\u0142"},
  };
  for (const Case& c : cases) {
    std::wstring folder = base + c.name;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << c.label;
    std::string temp = TempDirectoryWithTmp(folder);
    ASSERT_FALSE(temp.empty()) << c.label;
    EXPECT_EQ(temp.back(), '\\') << c.label;
    EXPECT_EQ(IdentityOf(temp), IdentityOf(folder)) << c.label << ": " << temp;
    EXPECT_NE(IdentityOf(temp), IdentityOf(base + L"Pawel")) << c.label;
    if (CodePageHolds(c.name)) {
      TempFolderFor in_temp(folder);
      char path[MAX_PATH + 1] = {};
      std::string expected(path, GetTempPathA(MAX_PATH, path));
      EXPECT_EQ(temp, expected) << c.label << ": GetTempPathA's answer";
    } else {
      EXPECT_NE(temp.find('~'), std::string::npos) << c.label << ": not the short form: " << temp;
    }
  }
}

// No short form to fall back on (the folder does not exist, so it has none): EOSError naming the
// folder as far as the code page can show it, never a path to another folder.
TEST(GetTempDirectory, ATempFolderNoFormOfWhichTheCodePageHoldsRaises) {
  ScratchDir dir;
  std::wstring name = L"\u042e\u0440\u0438\u0439";
  if (CodePageHolds(name)) GTEST_SKIP() << "this code page holds Cyrillic";
  try {
    std::string temp = TempDirectoryWithTmp(Widen(dir.Path()) + L"\\" + name);
    ADD_FAILURE() << "no exception, got " << temp;
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Message(), "Der Temp-Ordner " + dir.Path() +
                                   "\\????\\ ist in dieser Codepage nicht darstellbar");
    EXPECT_STREQ(error.ClassName(), "EOSError");
  }
}

// A temp folder of more than 255 characters does not fit the first buffer: it is asked for
// again with the size Windows reports, and comes back whole.
TEST(GetTempDirectory, ATempFolderLongerThanTheFirstBufferComesBackWhole) {
  std::string folder = "C:\\users\\Public\\" + std::string(200, 'a') + "\\" + std::string(40, 'b');
  ASSERT_EQ(folder.size(), 257u);
  EXPECT_EQ(TempDirectoryWithTmp(folder), folder + "\\");
}

// Past MAX_PATH Windows reports the size it needs, Wine reports nothing: either way the result
// is the whole folder or EOSError, never a cut or undefined path.
TEST(GetTempDirectory, AVeryLongTempFolderComesBackWholeOrRaises) {
  std::string folder = "C:\\users\\Public\\" + std::string(200, 'a') + "\\" + std::string(200, 'b');
  try {
    EXPECT_EQ(TempDirectoryWithTmp(folder), folder + "\\");
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Message(), "Kann den Temp-Ordner nicht ermitteln");
  }
}

// Replacements for GetTempPathW that reach the paths Windows rarely takes.
std::string g_reported;  // the path the fake query reports
int g_queries = 0;

DWORD WINAPI ReportsNothing(DWORD, LPWSTR) {
  ++g_queries;
  return 0;
}

DWORD WINAPI ReportsLikeWindows(DWORD length, LPWSTR buffer) {
  ++g_queries;
  if (length <= g_reported.size()) return static_cast<DWORD>(g_reported.size() + 1);
  for (std::size_t i = 0; i <= g_reported.size(); ++i) buffer[i] = g_reported.c_str()[i];
  return static_cast<DWORD>(g_reported.size());
}

DWORD WINAPI KeepsGrowing(DWORD length, LPWSTR) {
  ++g_queries;
  return length + 300;
}

TEST(GetTempDirectory, AsksAgainWithTheReportedSizeAndRaisesWhenThatFailsToo) {
  g_reported = "C:\\" + std::string(400, 't') + "\\";
  g_queries = 0;
  EXPECT_EQ(GetTempDirectory(ReportsLikeWindows), g_reported);
  EXPECT_EQ(g_queries, 2);

  for (TempPathQuery query : {ReportsNothing, KeepsGrowing}) {
    ExpectRaises<EOSError>([query] { GetTempDirectory(query); },
                           "Kann den Temp-Ordner nicht ermitteln");
  }
}

}  // namespace
