// ExtractResourceToFile on the resources embedded in this test program (launcher_tests.rc):
// TEST1 holds fixtures/all_bytes.bin, EMPTY holds nothing. Real resources, real files (under
// Wine); the file layer's counting hooks see and fail the calls of the file stream.
#include "launcher/extract.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expect_raises.h"
#include "platform/exception.h"
#include "test_support.h"

namespace {

Bytes Fixture() {
  return ReadBytes(BRANNOCK_FIXTURES "\\all_bytes.bin");
}

// The names in a folder, sorted and joined with blanks: shows that no fresh file was left behind.
std::string Listing(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

TEST(ExtractResourceToFile, WritesTheResourceInOneWriteWhateverTheLetterCaseOfItsName) {
  ASSERT_EQ(Fixture().size(), 772u);
  ScratchDir dir;
  for (const char* name : {"Test1", "TEST1", "test1"}) {
    std::string path = dir.File(std::string(name) + ".bin");
    CountingFiles files;
    EXPECT_TRUE(ExtractResourceToFile("FILE", name, path)) << name;
    EXPECT_EQ(ReadBytes(path), Fixture()) << name;
    EXPECT_EQ(files.write_sizes, std::vector<std::uint32_t>{772}) << name;
    EXPECT_EQ(files.open_handles, 0) << name;
  }
  EXPECT_TRUE(ExtractResourceToFile("file", "Test1", dir.File("lower-type.bin")));
}

TEST(ExtractResourceToFile, AMissingResourceRaisesBeforeTheFileIsTouched) {
  ScratchDir dir;
  std::string path = dir.File("existing.txt");
  WriteBytes(path, FromText("earlier content"));
  struct Case {
    const char* type;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"FILE", "Nope", "Ressource Nope nicht gefunden"},
      {"FILE", "Test8", "Ressource Test8 nicht gefunden"},
      {"DATA", "Test1", "Ressource Test1 nicht gefunden"},  // right name, wrong type
  };
  for (const Case& c : cases) {
    CountingFiles files;
    try {
      ExtractResourceToFile(c.type, c.name, path);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EResNotFound& error) {
      EXPECT_EQ(error.Message(), c.message);
      EXPECT_STREQ(error.ClassName(), "EResNotFound");
      EXPECT_NE(error.Address(), nullptr);
    }
    EXPECT_EQ(files.calls, 0) << c.name << ": the file layer was used";
    EXPECT_EQ(ReadBytes(path), FromText("earlier content")) << c.name;
  }
}

TEST(ExtractResourceToFile, AnEmptyResourceGivesAnEmptyFileWithoutAWrite) {
  ScratchDir dir;
  std::string path = dir.File("empty.bin");
  WriteBytes(path, FromText("to be emptied"));
  CountingFiles files;
  EXPECT_TRUE(ExtractResourceToFile("FILE", "Empty", path));
  EXPECT_TRUE(files.write_sizes.empty());
  EXPECT_EQ(files.open_handles, 0);
  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(ReadBytes(path).empty());
}

TEST(ExtractResourceToFile, ALongerExistingFileIsReplacedWhole) {
  ScratchDir dir;
  std::string path = dir.File("longer.bin");
  WriteBytes(path, RandomBytes(100000, 7));
  EXPECT_TRUE(ExtractResourceToFile("FILE", "Test1", path));
  EXPECT_EQ(ReadBytes(path), Fixture());
}

// Every way the file cannot be created or put in place: EFCreateError naming the path as passed,
// no handle left open, no folder made, no fresh file left behind, an existing file untouched.
TEST(ExtractResourceToFile, AFileThatCannotBeCreatedRaisesEFCreateErrorWithThePath) {
  ScratchDir dir;
  CreateDirectoryA(dir.File("folder").c_str(), nullptr);
  std::string held = dir.File("held.txt");
  WriteBytes(held, FromText("held elsewhere"));
  HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"folder missing", dir.File("no\\such\\file.bin")},
      {"path names a folder", dir.File("folder")},
      {"file open elsewhere without sharing writes", held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CountingFiles files;
    ExpectRaises<EFCreateError>([&] { ExtractResourceToFile("FILE", "Test1", c.path); },
                                "Kann Datei " + c.path + " nicht erstellen");
    EXPECT_EQ(files.open_handles, 0) << c.label;
    EXPECT_EQ(Listing(dir.Path()), "folder held.txt") << c.label;
  }
  CloseHandle(holder);
  EXPECT_FALSE(FileExists(dir.File("no")));
  EXPECT_EQ(ReadBytes(held), FromText("held elsewhere"));
}

TEST(ExtractResourceToFile, AReadOnlyFileRaisesEFCreateErrorAndKeepsItsContent) {
  ScratchDir dir;
  std::string path = dir.File("readonly.txt");
  WriteBytes(path, FromText("read-only content"));
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine lets the root user write to read-only files; Windows and other users do not.
  HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this system lets the current user write to read-only files";
  }
  EXPECT_THROW(ExtractResourceToFile("FILE", "Test1", path), EFCreateError);
  EXPECT_EQ(ReadBytes(path), FromText("read-only content"));
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Each call of the file layer fails in turn, with and without an earlier file at the path:
// creating the fresh file and moving it give EFCreateError, the write EWriteError. Either way no
// handle stays open, no fresh file stays behind and the earlier file is as it was. The calls to
// fail are those a clean run makes, so a run that never succeeds fails here instead of looping.
TEST(ExtractResourceToFile, EveryFileCallThatFailsRaisesAndLeavesTheFolderAsItWas) {
  ScratchDir dir;
  std::string path = dir.File("target.bin");
  for (bool earlier : {false, true}) {
    int clean_calls = 0;
    try {
      if (earlier) WriteBytes(path, FromText("earlier content"));
      CountingFiles files;
      ASSERT_TRUE(ExtractResourceToFile("FILE", "Test1", path)) << "a clean run";
      clean_calls = files.calls;
    } catch (const Exception& error) {
      FAIL() << "a clean run raised " << error.ClassName() << " \"" << error.Message() << "\"";
    }
    ASSERT_EQ(ReadBytes(path), Fixture()) << "a clean run";
    std::vector<int> failed_calls;
    for (int fail_at = 1; fail_at <= clean_calls; ++fail_at) {
      DeleteFileA(path.c_str());
      if (earlier) WriteBytes(path, FromText("earlier content"));
      CountingFiles files;
      files.fail_at = fail_at;
      try {
        ExtractResourceToFile("FILE", "Test1", path);
        ADD_FAILURE() << "call " << fail_at << " failed, yet the extraction reported success";
        continue;
      } catch (const EFCreateError& error) {
        EXPECT_TRUE(fail_at == 1 || fail_at == 3)
            << "creation is the first call, the move the third";
        EXPECT_EQ(error.Message(), "Kann Datei " + path + " nicht erstellen");
      } catch (const EWriteError& error) {
        EXPECT_EQ(fail_at, 2) << "the write is the second call";
        EXPECT_EQ(error.Message(), "Stream-Write-Fehler ");
      }
      failed_calls.push_back(fail_at);
      EXPECT_EQ(files.open_handles, 0) << "call " << fail_at;
      EXPECT_EQ(Listing(dir.Path()), earlier ? "target.bin" : "") << "call " << fail_at;
      if (earlier) {
        EXPECT_EQ(ReadBytes(path), FromText("earlier content")) << "call " << fail_at;
      }
    }
    EXPECT_EQ(failed_calls, (std::vector<int>{1, 2, 3}));
    DeleteFileA(path.c_str());
  }
}

// A write that stops short (a full disk) is a failure too; the fresh file goes, the earlier
// file stays.
std::int32_t ShortWrite(FileHandle file, const void* data, std::uint32_t count) {
  return SystemFileHooks().write(file, data, count - 1);
}

TEST(ExtractResourceToFile, AShortWriteRaisesEWriteErrorAndLeavesTheEarlierFile) {
  ScratchDir dir;
  std::string path = dir.File("short.bin");
  WriteBytes(path, FromText("earlier content"));
  FileHooks hooks = SystemFileHooks();
  hooks.write = ShortWrite;
  SetFileHooks(&hooks);
  ExpectRaises<EWriteError>([&] { ExtractResourceToFile("FILE", "Test1", path); },
                            "Stream-Write-Fehler ");
  SetFileHooks(nullptr);
  EXPECT_EQ(ReadBytes(path), FromText("earlier content"));
  EXPECT_EQ(Listing(dir.Path()), "short.bin");
}

// A hard link at the path, to a file elsewhere, is replaced by the new file, not written
// through; the other file keeps its content. (Symbolic links: tests/launcher/planted.sh.)
TEST(ExtractResourceToFile, AHardLinkAtThePathIsReplacedNotWrittenThrough) {
  ScratchDir dir;
  ScratchDir elsewhere;
  std::string outside = elsewhere.File("outside.dll");
  WriteBytes(outside, FromText("a file elsewhere"));
  std::string path = dir.File("linked.bin");
  ASSERT_TRUE(CreateHardLinkA(path.c_str(), outside.c_str(), nullptr));
  EXPECT_TRUE(ExtractResourceToFile("FILE", "Test1", path));
  EXPECT_EQ(ReadBytes(path), Fixture());
  EXPECT_EQ(ReadBytes(outside), FromText("a file elsewhere"));
  EXPECT_EQ(Listing(dir.Path()), "linked.bin");
}

}  // namespace
