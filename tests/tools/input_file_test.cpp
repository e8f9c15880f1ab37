// tool_support's InputFile, the one reader of the host tools: what it refuses when opening, and a
// plain file that changes while it is read (grown, cut short, or rewritten in place with its size
// kept), which must be told from one read to its end unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "expect_raises.h"
#include "test_support.h"
#include "tool_support/files.h"
#include "tool_support/tool_main.h"

namespace {

namespace fs = std::filesystem;

TEST(InputFile, RefusesWhatIsNoPlainFileWithOneLineNamingIt) {
  ScratchDir folder;
  const std::string missing = folder.File("missing"), dangling = folder.File("dangling"),
                    sub = folder.File("folder"), pipe = folder.File("pipe");
  fs::create_symlink(folder.File("nowhere"), dangling);
  fs::create_directory(sub);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Row {
    std::string path, message;
    InputFile::Kind kind;
    bool io;  // a failure to read (EIoError: mksetup's exit status 3), not a wrong kind of file
  };
  const Row rows[] = {
      {missing, missing + ": cannot open: No such file or directory", InputFile::Kind::kPlainFile,
       true},
      {dangling, dangling + ": is a dangling link", InputFile::Kind::kPlainFile, false},
      {sub, sub + ": is a folder", InputFile::Kind::kAnyStream, false},
      {pipe, pipe + ": is not a plain file", InputFile::Kind::kPlainFile, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.io) {
      ExpectRaises<EIoError>([&] { InputFile(row.path, row.kind); }, row.message);
    } else {
      ExpectRaises<EToolError>([&] { InputFile(row.path, row.kind); }, row.message);
    }
  }
}

TEST(InputFile, APlainFileReadToItsEndUnchangedPasses) {
  ScratchDir folder;
  const std::string path = folder.File("data");
  const Bytes bytes = RandomBytes(100000, 7);
  WriteBytes(path, bytes);
  InputFile input(path, InputFile::Kind::kPlainFile);
  EXPECT_TRUE(input.IsPlainFile());
  EXPECT_EQ(input.Size(), bytes.size());
  EXPECT_EQ(input.ReadAll(bytes.size()), bytes);  // ReadAll ends with ExpectEnd
}

// Each way of changing the file after it was opened, before its end was read.
TEST(InputFile, AFileChangedWhileReadIsRefused) {
  struct Row {
    const char* label;
    void (*change)(const std::string& path);
  };
  const Row rows[] = {
      {"grown", [](const std::string& path) { WriteBytes(path, Bytes(5000, 'x')); }},
      {"cut short", [](const std::string& path) { WriteBytes(path, Bytes(10, 'x')); }},
      // Same size, other bytes: only the time of the last write tells. It is set explicitly, as
      // a write within the clock's granularity may leave it as it was.
      {"rewritten in place, same size",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "changed", 7, 100), 7);
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDir folder;
    const std::string path = folder.File("data");
    WriteBytes(path, Bytes(1000, 'a'));
    InputFile input(path, InputFile::Kind::kPlainFile);
    std::vector<std::uint8_t> buffer(1000);
    std::size_t have = input.Read(buffer.data(), 500);
    row.change(path);
    while (have < input.Size()) {
      std::size_t got = input.Read(buffer.data() + have, input.Size() - have);
      if (got == 0) break;
      have += got;
    }
    ExpectRaises<EToolError>([&] { input.ExpectEnd(); }, path + ": changed while being read");
  }
}

// A pipe (kAnyStream) is read to its end, but no further than one byte past the limit.
TEST(InputFile, AStreamIsReadToItsEndOrOnePastTheLimit) {
  for (std::size_t limit : {std::size_t{10}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], std::string(100, 'p').data(), 100), 100);
    close(ends[1]);
    InputFile input(fs::path("/dev/fd") / std::to_string(ends[0]), InputFile::Kind::kAnyStream);
    EXPECT_FALSE(input.IsPlainFile());
    EXPECT_EQ(input.ReadAll(limit).size(), std::min<std::size_t>(limit + 1, 100));
    close(ends[0]);
  }
}

}  // namespace

// --- the tool's own file without /proc: from argv[0] ---------------------------------------------

#ifndef _WIN32
TEST(ToolPathFromArgument, PathOrSearchedName) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("tool_path_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "other");
  auto program = [](const fs::path& path, fs::perms mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
  };
  program(root / "bin" / "mksetup", fs::perms::owner_all);
  program(root / "other" / "mksetup", fs::perms::owner_read);  // not executable: passed over
  std::string other = (root / "other").string(), bin = (root / "bin").string();
  std::string path_variable = "/nonexistent:" + other + ":" + bin;
  struct Case {
    const char* label;
    std::string argument0;
    const char* path_variable;
    fs::path expected;
  } cases[] = {
      {"absolute path", (root / "bin" / "mksetup").string(), "", root / "bin" / "mksetup"},
      {"name found in PATH", "mksetup", path_variable.c_str(), root / "bin" / "mksetup"},
      {"name not in PATH", "mksetup", "/nonexistent", {}},
      {"no PATH", "mksetup", nullptr, {}},
      {"empty", "", path_variable.c_str(), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolPathFromArgument(c.argument0, c.path_variable), c.expected) << c.label;
  }
  // A relative path: from the current folder.
  fs::path here = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(ToolPathFromArgument("bin/mksetup", ""), root / "bin" / "mksetup");
  fs::current_path(here);
  fs::remove_all(root);
}
#endif
