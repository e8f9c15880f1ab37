// lzhpack [--best] [-v] INPUT OUTPUT: compresses one file into the LZH format ("!HZL" header),
// the format the installer expands.
//
// "-" stands for standard input or standard output. OUTPUT is written to a temporary file in
// the same folder and renamed over OUTPUT only when it is complete, so a failed or interrupted
// run never leaves a partial OUTPUT. Success: exit 0 (with -v one line of sizes on stderr).
// Failure: one line naming the file on stderr, exit 1. Wrong usage: exit 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "packer/lzh_pack.h"
#include "tool_support/files.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"

namespace {

constexpr ToolInfo kTool{
    .name = "lzhpack",
    .usage = "usage: lzhpack [--best] [-v] INPUT OUTPUT\n",
    .help =
        "Compresses INPUT into OUTPUT in the LZH compressed format (\"!HZL\" header), which\n"
        "lzhexpand and the installer expand. \"-\" as INPUT reads standard input, as OUTPUT\n"
        "writes standard output. OUTPUT is replaced only once it is complete.\n"
        "  --best     smallest output: optimal parsing priced with the adaptive code (slower)\n"
        "  -v         print the sizes and the ratio on stderr\n"
        "  --help     show this text\n"
        "  --version  show the version\n"
        "Inputs of 2 GiB or more cannot be stored in the format and are refused.\n"
        "Exit status: 0 success, 1 failure (message on stderr), 2 wrong usage.\n",
};

[[noreturn]] void RaiseSystemError(const std::string& name, const char* what, int error) {
  Raise<EToolError>(name + ": " + what + ": " + std::strerror(error));
}

// --- input --------------------------------------------------------------------------------------

class FileInput : public PackInput {
 public:
  FileInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
    return ReadSome(fd_, buffer, count, name_);
  }

 private:
  int fd_;
  std::string name_;
};

[[noreturn]] void RaiseTooLarge(const std::string& name) {
  Raise<EToolError>(name + ": too large: the format holds at most " + std::to_string(MaxPackSize) +
                    " bytes (2 GiB - 1)");
}

// Reads a pipe or terminal to its end; the format needs the size before the data.
std::vector<std::uint8_t> ReadAll(int fd, const std::string& name) {
  std::vector<std::uint8_t> bytes;
  FileInput input(fd, name);
  std::size_t used = 0;
  for (;;) {
    // Grow geometrically, but never past one byte more than the format can hold.
    if (bytes.size() - used < (1 << 16)) {
      bytes.resize(std::min<std::size_t>(used + std::max<std::size_t>(used, 1 << 20),
                                         static_cast<std::size_t>(MaxPackSize) + 1));
    }
    std::size_t got = input.Read(bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    used += got;
    if (used > static_cast<std::size_t>(MaxPackSize)) RaiseTooLarge(name);
  }
  bytes.resize(used);
  return bytes;
}

// --- output -------------------------------------------------------------------------------------

class FileOutput : public PackOutput {
 public:
  FileOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void Write(const std::uint8_t* data, std::size_t count) override {
    WriteAll(fd_, {data, count}, name_);
  }

 private:
  int fd_;
  std::string name_;
};

// The temporary file beside OUTPUT: ".NAME.XXXXXX" in OUTPUT's folder, removed when the run fails
// or is interrupted; OUTPUT gets the permissions of a newly created file.
constexpr TemporaryOutputKind kOutputKind{
    .fixed_suffix = nullptr, .permissions = 0666, .durable = true, .removed_on_signal = true};

// --- the run ------------------------------------------------------------------------------------

struct Options {
  PackMode mode = PackMode::Default;
  bool verbose = false;
  std::string input;
  std::string output;
};

// INPUT, opened: standard input or a file that is not a folder. Closes the file at the end.
class OpenInput {
 public:
  explicit OpenInput(const std::string& path)
      : name_(path == "-" ? "standard input" : Shown(path)) {
    if (path != "-") {
      fd_ = open(path.c_str(), O_RDONLY);
      if (fd_ < 0) RaiseSystemError(name_, "cannot open", errno);
    }
    if (fstat(fd_, &info_) != 0) RaiseSystemError(name_, "cannot read", errno);
    if (S_ISDIR(info_.st_mode)) Raise<EToolError>(name_ + ": is a folder");
    if (S_ISREG(info_.st_mode) && info_.st_size > MaxPackSize) RaiseTooLarge(name_);
  }
  ~OpenInput() {
    if (fd_ > 0) close(fd_);
  }
  OpenInput(const OpenInput&) = delete;
  OpenInput& operator=(const OpenInput&) = delete;

  const std::string& Name() const { return name_; }

  // Compresses the whole input into output; size receives the input size.
  PackStats PackTo(PackOutput& output, PackMode mode, std::int64_t& size) {
    try {
      if (S_ISREG(info_.st_mode)) {
        // A regular file streams through the compressor; its size is known up front.
        size = info_.st_size;
        FileInput input(fd_, name_);
        PackStats stats = LZHPack(size, input, output, mode);
        std::uint8_t extra;
        if (input.Read(&extra, 1) != 0) Raise<EToolError>(name_ + ": changed while being read");
        return stats;
      }
      // A pipe or terminal is read to its end first: the header needs the size.
      std::vector<std::uint8_t> bytes = ReadAll(fd_, name_);
      size = static_cast<std::int64_t>(bytes.size());
      SpanInput input(bytes);
      return LZHPack(size, input, output, mode);
    } catch (const ELzhPackError& error) {
      Raise<EToolError>(name_ + ": " + error.Message());
    }
  }

 private:
  std::string name_;
  int fd_ = 0;
  struct stat info_;
};

int Run(const Options& options) {
  OpenInput input(options.input);
  std::int64_t size = 0;
  PackStats stats;
  if (options.output == "-") {
    if (isatty(STDOUT_FILENO)) {
      Raise<EToolError>("standard output: is a terminal; compressed data is not written there");
    }
    FileOutput output(STDOUT_FILENO, "standard output");
    stats = input.PackTo(output, options.mode, size);
  } else {
    TemporaryOutput temporary(options.output, kOutputKind);
    FileOutput output(temporary.Handle(), Shown(options.output));
    stats = input.PackTo(output, options.mode, size);
    temporary.Commit();
  }
  if (options.verbose) {
    double ratio = size > 0 ? 100.0 * static_cast<double>(stats.compressed_bytes) / size : 0.0;
    std::fprintf(stderr, "%s: %lld -> %llu bytes (%.2f%%), %llu literals, %llu matches\n",
                 input.Name().c_str(), static_cast<long long>(size),
                 static_cast<unsigned long long>(stats.compressed_bytes), ratio,
                 static_cast<unsigned long long>(stats.literals),
                 static_cast<unsigned long long>(stats.matches));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain(kTool, argc, argv, [](const CommandLine& line) {
    Options options;
    auto names = ParseArguments(kTool, line, 2, [&](const std::string& option, const OptionValue&) {
      if (option == "--best") {
        options.mode = PackMode::Best;
      } else if (option == "-v" || option == "--verbose") {
        options.verbose = true;
      } else {
        return false;
      }
      return true;
    });
    if (!names) return 0;
    options.input = line.args[(*names)[0]];
    options.output = line.args[(*names)[1]];
    return Run(options);
  });
}
