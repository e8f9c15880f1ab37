// lzhexpand INPUT OUTPUT: expands one LZH compressed file with the installer's own driver.
//
// Success: exit 0, nothing printed. Failure: the driver's or decoder's message on stderr, exit 1,
// and no OUTPUT left behind once it had been created. Wrong usage: exit 2.
//
// The driver writes as many bytes as the header announces (up to 2 GiB - 1, whatever the size of
// INPUT). So that no partial OUTPUT survives what can stop such a run:
// - a file size limit (ulimit -f) makes the write fail instead of killing the process, and the
//   driver then removes OUTPUT as after any failed write;
// - an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes OUTPUT once the driver has created
//   it, then ends the process by the same signal (tool_support's clean-up, RemoveOnSignal).
// OUTPUT naming the same file as INPUT is refused before either file is opened.
#include <csignal>
#include <string>

#include "expander/expand_file.h"
#include "tool_support/files.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"

namespace {

constexpr ToolInfo kTool{
    .name = "lzhexpand",
    .usage = "usage: lzhexpand INPUT OUTPUT\n",
    .help =
        "Expands INPUT, a file in the LZH compressed format (\"!HZL\" header), into OUTPUT.\n"
        "OUTPUT is replaced; after a failure no OUTPUT is left behind. OUTPUT must not be INPUT.\n"
        "  --help     show this text\n"
        "  --version  show the version\n"
        "Exit status: 0 success, 1 failure (message on stderr), 2 wrong usage.\n",
    .bare_library_messages = true,
};

}  // namespace

int main(int argc, char** argv) {
  return ToolMain(kTool, argc, argv, [](const CommandLine& line) {
    auto names = ParseArguments(kTool, line, 2,
                                [](const std::string&, const OptionValue&) { return false; });
    if (!names) return 0;
    const std::string& input = line.args[(*names)[0]];
    const std::string& output = line.args[(*names)[1]];
    // A write past the file size limit fails (and the driver removes OUTPUT) instead of killing
    // the process.
    std::signal(SIGXFSZ, SIG_IGN);
    RemoveOnSignal(output, ExpandTargetInProgress);
    if (SameFile(input, output)) Fail(output, "is the input file; give another OUTPUT");
    ExpandSourceName = input;
    ExpandTargetName = output;
    DoExpandFile();
    return 0;
  });
}
