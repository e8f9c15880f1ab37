// mksetup [options] PAYLOAD_DIR OUTPUT.exe: builds a setup program from the payload-free stub
// (BrannockStub.exe) and an author's seven payload files, without a compiler (see
// tools/mksetup/build_setup.h).
//
// Success: exit 0 (a warning on stderr when the stub's signature had to be removed). Failure:
// one line on stderr, exit 1, OUTPUT as it was. Wrong usage: exit 2.
#include <algorithm>
#include <iterator>
#include <string>

#include "pe/version_resource.h"
#include "tool_support/tool_main.h"
#include "tools/mksetup/build_setup.h"

namespace {

constexpr ToolInfo kTool{
    .name = "mksetup",
    .usage = "usage: mksetup [options] PAYLOAD_DIR OUTPUT.exe\n",
    .help =
        "Builds a setup program: a copy of the stub with the seven payload files of PAYLOAD_DIR\n"
        "(Quernholt.ex_, Vormaplex.ex_, Quernholt.Zeph_, Tennamil.txt, Orbisk.txt, Brannock.ex_,\n"
        "Brannock.lst) as its resources. Without Brannock.ex_, Brannock.exe is compressed for it.\n"
        "  --stub FILE              the stub (default: BrannockStub.exe beside mksetup)\n"
        "  --icon FILE.ico          the program's icon\n"
        "  --version-info KEY=VALUE version text (repeatable): FileDescription, ProductName,\n"
        "                           CompanyName, FileVersion, ProductVersion, LegalCopyright;\n"
        "                           FileVersion and ProductVersion also set the numbers (1.2.3.4)\n"
        "  -v                       say what was done, on stderr\n"
        "  --help, --version\n"
        "OUTPUT is replaced only once it is complete. Sign it after building it: a signed stub\n"
        "loses its signature here (with a warning).\n"
        "Exit status: 0 success, 1 failure (message on stderr), 2 wrong usage.\n",
};

// KEY=VALUE of --version-info, KEY one of VersionKeys.
void AddVersionText(SetupOptions& options, const std::string& pair) {
  std::size_t equals = pair.find('=');
  std::string key = pair.substr(0, equals);
  if (equals == std::string::npos ||
      std::find(std::begin(VersionKeys), std::end(VersionKeys), key) == std::end(VersionKeys)) {
    std::string known;
    for (const char* k : VersionKeys) known += std::string(known.empty() ? "" : ", ") + k;
    Raise<EToolError>("--version-info " + pair + ": unknown key; the keys are " + known);
  }
  options.version[key] = pair.substr(equals + 1);
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain(kTool, argc, argv, [](const CommandLine& line) {
    SetupOptions options;
    auto names =
        ParseArguments(kTool, line, 2, [&](const std::string& option, const OptionValue& value) {
          if (option == "-v" || option == "--verbose") {
            options.verbose = true;
          } else if (option == "--stub") {
            options.stub = line.paths[value()];
          } else if (option == "--icon") {
            options.icon = line.paths[value()];
          } else if (option == "--version-info") {
            AddVersionText(options, line.args[value()]);
          } else {
            return false;
          }
          return true;
        });
    if (!names) return 0;
    options.payload = line.paths[(*names)[0]];
    options.output = line.paths[(*names)[1]];
    BuildSetup(options);
    return 0;
  });
}
