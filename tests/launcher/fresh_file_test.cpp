// FreshFile when its fresh name is taken, under Wine: another process that foresaw the name put a
// file, a folder or a dangling link there first. Creating must fail (a new file only, never one
// that is opened, truncated or written through) and leave what stands there as it was.
#include "launcher/fresh_file.h"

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

}  // namespace
