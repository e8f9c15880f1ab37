// tool_support's TemporaryOutput with a fixed name (mksetup's ".NAME.mksetup"): another process
// of the user may plant a link at that name at any moment, the moment between the removal of a
// leftover and the creation included, and a file may come to stand at OUTPUT while it is written.
// Neither may be written through or replaced. The moment is reached through unlink: this program
// defines it in front of the C library's, so the removal the constructor makes can be followed by
// a planted link, as a racing process would do.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "expect_raises.h"
#include "test_support.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"

namespace {

// Armed by a test: the path whose removal is followed by a link to `g_link_to` at that path.
std::string g_plant_at;
std::string g_link_to;

}  // namespace

extern "C" int unlink(const char* path) {
  int result = unlinkat(AT_FDCWD, path, 0);
  if (!g_plant_at.empty() && g_plant_at == path) {
    g_plant_at.clear();
    if (symlink(g_link_to.c_str(), path) != 0) ADD_FAILURE() << "cannot plant the link " << path;
  }
  return result;
}

namespace {

namespace fs = std::filesystem;

const Bytes kKept = {'k', 'e', 'e', 'p'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};

TEST(TemporaryOutput, LinkPlantedAfterTheRemovalIsNotWrittenThrough) {
  ScratchDir folder;
  const std::string victim = folder.File("victim"), target = folder.File("out.txt");
  WriteBytes(victim, kKept);
  // A leftover of a killed run stands at the temporary's name: it is removed, and a link takes
  // its place before the temporary is made.
  const std::string temporary = folder.File(".out.txt.mksetup");
  WriteBytes(temporary, {'o', 'l', 'd'});
  g_plant_at = temporary;
  g_link_to = victim;
  try {
    TemporaryOutput output(target, {.fixed_suffix = ".mksetup", .removed_on_signal = true});
    output.Write(kNew);
    output.Commit();
    ADD_FAILURE() << "the output was made through the planted link";
  } catch (const EToolError& error) {
    EXPECT_NE(std::string(error.Message().c_str()).find(target + ": cannot create: "),
              std::string::npos)
        << error.Message().c_str();
  }
  EXPECT_TRUE(g_plant_at.empty()) << "the constructor removed nothing at " << temporary;
  EXPECT_EQ(ReadBytes(victim), kKept) << "written through the link";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temporary))) << "the link was not left alone";
  EXPECT_FALSE(FileExists(target));
}

TEST(TemporaryOutput, WithoutReplacingAFileThatCameToStandAtOutputIsKept) {
  ScratchDir folder;
  const std::string target = folder.File("out.txt");
  {
    TemporaryOutput output(target, {.fixed_suffix = ".mksetup", .replace_existing = false});
    output.Write(kNew);
    WriteBytes(target, kKept);  // put there while the output was written
    ExpectRaises<EIoError>(
        [&] { output.Commit(); },
        target + ": already there (put there while the file was written); left as it is");
  }
  EXPECT_EQ(ReadBytes(target), kKept);
  EXPECT_FALSE(FileExists(folder.File(".out.txt.mksetup"))) << "the temporary was left";
  // Where nothing stands, it is put in place as usual.
  fs::remove(target);
  TemporaryOutput output(target, {.fixed_suffix = ".mksetup", .replace_existing = false});
  output.Write(kNew);
  output.Commit();
  EXPECT_EQ(ReadBytes(target), kNew);
}

}  // namespace
