// lzhexpand INPUT OUTPUT: expands one LZH compressed file with the installer's own driver.
//
// Success: exit 0, nothing printed. Failure: the driver's or decoder's message on stderr, exit 1,
// and no OUTPUT left behind once it had been created. Wrong usage: exit 2.
//
// The driver writes as many bytes as the header announces (up to 2 GiB - 1, whatever the size of
// INPUT). So that no partial OUTPUT survives what can stop such a run:
// - a file size limit (ulimit -f) makes the write fail instead of killing the process, and the
//   driver then removes OUTPUT as after any failed write;
// - an interrupt (SIGINT, SIGTERM, SIGHUP) removes OUTPUT once the driver has created it, then
//   ends the process by the same signal.
// OUTPUT naming the same file as INPUT is refused before either file is opened.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "expander/expand_file.h"
#include "tool_support/files.h"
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

// OUTPUT's path, for the signal handler, which may only call async-signal-safe functions.
char g_target[4096];

extern "C" void RemoveTargetAndDie(int signal_number) {
  if (ExpandTargetInProgress()) unlink(g_target);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void InstallSignalHandlers(const std::string& target) {
  std::snprintf(g_target, sizeof g_target, "%s", target.c_str());
  std::signal(SIGXFSZ, SIG_IGN);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal_number, RemoveTargetAndDie);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain(kTool, argc, argv, [](const CommandLine& line) {
    auto names = ParseArguments(kTool, line, 2,
                                [](const std::string&, const OptionValue&) { return false; });
    if (!names) return 0;
    const std::string& input = line.args[(*names)[0]];
    const std::string& output = line.args[(*names)[1]];
    if (output.size() >= sizeof g_target) Fail(output, "name too long");
    if (SameFile(input, output)) Fail(output, "is the input file; give another OUTPUT");
    ExpandSourceName = input;
    ExpandTargetName = output;
    InstallSignalHandlers(ExpandTargetName);
    DoExpandFile();
    return 0;
  });
}
