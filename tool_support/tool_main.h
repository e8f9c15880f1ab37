// What every host tool's main shares (lzhpack, lzhexpand, mksetup): the one failure path, the
// command line's shape, and how files and failures are named in messages.
//
//   int main(int argc, char** argv) {
//     return ToolMain(kTool, argc, argv, [](const CommandLine& line) { ... return 0; });
//   }
//
// Inside the body, argument parsing and the run alike raise; ToolMain turns what reaches it into
// the exit status: 0 success, 1 failure (one line "TOOL: message" on stderr), 2 wrong usage
// ("TOOL: message" when there is one, then the usage line), and for a file that could not be
// read or written the tool's io_failure_status (1 unless the tool says otherwise).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/exception.h"

// A failure of the tool: its message is printed after "TOOL: ".
BRANNOCK_EXCEPTION_CLASS(EToolError, Exception);
// A file that could not be opened, read, created or written: a failure of the system, not of what
// the file holds.
BRANNOCK_EXCEPTION_CLASS(EIoError, EToolError);
// Wrong usage: the message (may be empty) and the usage line are printed, exit status 2.
BRANNOCK_EXCEPTION_CLASS(EUsageError, Exception);

struct ToolInfo {
  const char* name;   // "mksetup": the prefix of every message
  const char* usage;  // "usage: ...\n"
  const char* help;   // printed after the usage line by --help
  // Messages of other Exceptions are printed as they stand, without "TOOL: " (lzhexpand: the
  // expansion driver's messages, such as "Lzrw1 : x : NOT A COMPRESSED FILE !", are whole lines).
  bool bare_library_messages = false;
  // The exit status for EIoError (mksetup: 3, so that scripts can tell it from a bad input).
  int io_failure_status = 1;
};

// The words after the program's name: as UTF-8 text and as paths. On Windows both come from the
// UTF-16 command line, so a path keeps every character whatever the code page.
struct CommandLine {
  std::vector<std::string> args;
  std::vector<std::filesystem::path> paths;
};

// Runs `body` with the command line and returns the exit status (see above). On Windows it first
// limits the DLL search to the system folder, as the setup program does (platform/dll_search.h).
int ToolMain(const ToolInfo& tool, int argc, char** argv,
             const std::function<int(const CommandLine&)>& body);

// The command line's shape, shared by the tools, after getopt's habits: options first or mixed
// with names; "--" ends the options; "-" (standard input or output) and every word not starting
// with "-" are names. Short options may be grouped ("-es"); an option's value may follow in the
// next word ("-d DIR", "--output-dir DIR") or in the same one ("-dDIR", "--output-dir=DIR").
// -h and --help print the help, --version the version, and give std::nullopt: the tool then
// exits 0. Every other option goes to `option(name, value)` ("-e", "--output-dir"), which returns
// false for an unknown one; value() takes the option's value (raising EUsageError "OPTION needs a
// value" at the end of the line). A value given to an option that takes none is wrong usage.
// Returns the indices of the names, which must be `name_count` (EUsageError otherwise) unless
// it is kAnyNameCount (the tool then checks their number, which its options decide).
inline constexpr std::size_t kAnyNameCount = static_cast<std::size_t>(-1);
struct OptionArgument {
  std::string text;            // UTF-8
  std::filesystem::path path;  // on Windows, from the UTF-16 command line
};
using OptionValue = std::function<OptionArgument()>;
std::optional<std::vector<std::size_t>> ParseArguments(
    const ToolInfo& tool, const CommandLine& line, std::size_t name_count,
    const std::function<bool(const std::string& option, const OptionValue& value)>& option);

// A path in messages, in UTF-8.
std::string Shown(const std::filesystem::path& path);

// Raises EToolError "PATH: what"; EIoError where `what` is a failure to read or write ("cannot
// open: ...", "cannot read", "cannot write", "cannot create", "cannot replace", "cannot set
// permissions", "cannot be read").
[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& what);
// Raises EIoError "PATH: what".
[[noreturn]] void FailIo(const std::filesystem::path& path, const std::string& what);

// Runs `step`, the call of a library; its failure (any Exception but EToolError) comes out as
// EToolError "CONTEXT: message": the one place where a tool says which file or option failed.
template <class Step>
auto WithContext(const std::string& context, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const EToolError&) {
    throw;
  } catch (const Exception& error) {
    Raise<EToolError>(context + ": " + error.Message());
  }
}
