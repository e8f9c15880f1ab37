// lzhpack [--best] [-v] INPUT OUTPUT: compresses one file into the LZH format ("!HZL" header),
// the format the installer expands.
//
// "-" stands for standard input or standard output. OUTPUT is written to a temporary file in
// the same folder and renamed over OUTPUT only when it is complete, so a failed or interrupted
// run never leaves a partial OUTPUT. Success: exit 0 (with -v one line of sizes on stderr).
// Failure: one line naming the file on stderr, exit 1. Wrong usage: exit 2.
#include <unistd.h>

#include <cstdio>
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

// --- input --------------------------------------------------------------------------------------

// The compressor reads from tool_support's InputFile.
class FileInput : public PackInput {
 public:
  explicit FileInput(InputFile& file) : file_(file) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
    return file_.Read(buffer, count);
  }

 private:
  InputFile& file_;
};

[[noreturn]] void RaiseTooLarge(const std::string& name) {
  Raise<EToolError>(name + ": too large: the format holds at most " + std::to_string(MaxPackSize) +
                    " bytes (2 GiB - 1)");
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

// Compresses the whole input into output; size receives the input size.
PackStats PackTo(InputFile& input, PackOutput& output, PackMode mode, std::int64_t& size) {
  try {
    if (input.IsPlainFile()) {
      // A plain file streams through the compressor; its size is known up front.
      if (input.Size() > static_cast<std::uint64_t>(MaxPackSize)) RaiseTooLarge(input.Name());
      size = static_cast<std::int64_t>(input.Size());
      FileInput file_input(input);
      PackStats stats = LZHPack(size, file_input, output, mode);
      input.ExpectEnd();
      return stats;
    }
    // A pipe or terminal is read to its end first: the header needs the size.
    std::vector<std::uint8_t> bytes = input.ReadAll(static_cast<std::uint64_t>(MaxPackSize));
    if (bytes.size() > static_cast<std::uint64_t>(MaxPackSize)) RaiseTooLarge(input.Name());
    size = static_cast<std::int64_t>(bytes.size());
    SpanInput span_input(bytes);
    return LZHPack(size, span_input, output, mode);
  } catch (const ELzhPackError& error) {
    Raise<EToolError>(input.Name() + ": " + error.Message());
  }
}

int Run(const Options& options) {
  InputFile input = options.input == "-" ? InputFile::StandardInput()
                                         : InputFile(options.input, InputFile::Kind::kAnyStream);
  std::int64_t size = 0;
  PackStats stats;
  if (options.output == "-") {
    if (isatty(STDOUT_FILENO)) {
      Raise<EToolError>("standard output: is a terminal; compressed data is not written there");
    }
    FileOutput output(STDOUT_FILENO, "standard output");
    stats = PackTo(input, output, options.mode, size);
  } else {
    TemporaryOutput temporary(options.output, kOutputKind);
    FileOutput output(temporary.Handle(), Shown(options.output));
    stats = PackTo(input, output, options.mode, size);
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
