// mksetup [options] PAYLOAD_DIR OUTPUT.exe: builds a setup program from the payload-free stub
// (BrannockStub.exe) and an author's seven payload files, without a compiler (see
// tools/mksetup/build_setup.h).
//
// What cannot work is refused before anything is written (tools/mksetup/payload_folder.h, the
// second stage's checks in build_setup.cpp).
//
// mksetup -l|-t|-e SETUP.exe lists, tests or extracts a built setup, with innoextract's options
// (tools/mksetup/setup_verbs.h).
//
// Success: exit 0 (a warning on stderr when the stub's signature had to be removed, or for a file
// in PAYLOAD_DIR that is not a payload file). A problem of the input, or one found by --test:
// one line each on stderr, exit 1, OUTPUT as it was. Wrong usage: exit 2. A file that could not
// be read or written, or a --sign command that failed: exit 3.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "pe/version_resource.h"
#include "setup/record_digest.h"
#include "setup/setup_layout.h"
#include "tool_support/shell_command.h"
#include "tool_support/tool_main.h"
#include "tools/mksetup/build_setup.h"
#include "tools/mksetup/setup_verbs.h"

namespace {

// The payload's file names in table order, "(A, B, ...)", broken into lines of the help's width.
std::string PayloadNameList() {
  // The list wraps at this width. The opening "(" counts toward the first line because line_start
  // begins at 0. A single name longer than the width still goes on a line of its own and overruns
  // it.
  constexpr std::size_t kWidth = 90;
  std::string list = "(";
  std::size_t line_start = 0;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    std::string name = PayloadTable[row].file_name;
    // Each name carries its trailing "," or, for the last, the closing ")", so that character
    // counts when deciding whether the name fits.
    name += row + 1 < PayloadTable.size() ? "," : ")";
    if (row != 0) {
      // list.size() - line_start is the length of the current line so far; the 1 is for the
      // separating space. Example: an 85-character line and "Foo.dll," (8) gives 85 + 1 + 8 = 94 >
      // 90, so a newline goes in instead of the space.
      bool fits = list.size() - line_start + 1 + name.size() <= kWidth;
      list += fits ? " " : "\n";
      // After a break the next line starts just past the "\n", so its length is measured from
      // there.
      if (!fits) line_start = list.size();
    }
    list += name;
  }
  return list;
}

// kHelp must be defined above kTool, which keeps only kHelp.c_str(). Namespace-scope objects in
// one file are initialized in order of definition, so moving kTool above it would take a pointer
// into a string not yet built.
const std::string kHelp =
    std::string("Builds a setup program: a copy of the stub with the ") + PayloadCountWord +
    " payload files of PAYLOAD_DIR\n" + PayloadNameList() + " as its resources. Without " +
    InstallerSourceName + ", " + InstallerTargetName + " is compressed for it.\n" +
    "  --stub FILE              the stub (default: BrannockStub.exe beside mksetup)\n"
    "  --icon FILE.ico          the program's icon\n"
    "  --version-info KEY=VALUE version text (repeatable): FileDescription, ProductName,\n"
    "                           CompanyName, FileVersion, ProductVersion, LegalCopyright;\n"
    "                           FileVersion and ProductVersion also set the numbers (1.2.3.4)\n"
    "  --sign COMMAND           sign with the author's own command, run through the shell\n"
    "                           (/bin/sh; cmd.exe on Windows) with %1 for the file's quoted\n"
    "                           name (%% for %), which it signs in place: a copy of\n"
    "                           Brannock.exe before it is compressed, then the setup, which\n"
    "                           is checked as -t does before it replaces OUTPUT. E.g.\n"
    "                           --sign 'osslsigncode sign -pkcs12 a.p12 -in %1 -out %1.s &&\n"
    "                           mv %1.s %1'   or   --sign \"signtool sign /a /fd sha256 %1\"\n"
    "  -v                       say what was done, on stderr\n"
    "  -q, -s                   no progress (shown only when stderr is a terminal)\n"
    "  -h, --help, --version\n"
    "OUTPUT is replaced only once it is complete. Sign it with --sign or after building it:\n"
    "a signed stub loses its signature here (with a warning). Refused, with nothing written:\n"
    "a Brannock.ex_ that does not expand in full, a second stage that is not a 32-bit Windows\n"
    "program, both Brannock.ex_ and Brannock.exe in PAYLOAD_DIR, an OUTPUT that is one of the\n"
    "inputs, and a setup past 1000 MiB as stored (Brannock.exe counts compressed).\n"
    "\n"
    "A built setup (signed or not) is read without running it, never whole in memory:\n"
    "  -l, --list               its payload rows (resource, file, size, " +
    RecordDigestName +
    " as the\n"
    "                           integrity record has it; the expanded Brannock.exe), version\n"
    "                           info, icon, signature, integrity record\n"
    "  --digests                with -l: compute the digests (and expand Brannock.exe)\n"
    "  --tsv                    with -l: for scripts, one line per item, fields separated\n"
    "                           by tabs (setup, row, expands, version, icon, signature,\n"
    "                           record; see the author's guide)\n"
    "  -t, --test               check it: every row against the integrity record, and the\n"
    "                           second stage expands in full to its recorded bytes; one line\n"
    "                           per problem (a setup without a record fails: unchecked)\n"
    "  -e, --extract            write the seven files and the expanded Brannock.exe, or the\n"
    "                           FILEs named (after the same checks; nothing is written when\n"
    "                           they fail); each name is printed once its file is in place\n"
    "  -d, --output-dir DIR     where --extract writes (default: a folder named after the\n"
    "                           setup, BrannockSetup for BrannockSetup.exe; made when "
    "missing)\n"
    "  --overwrite              let --extract replace files already there\n"
    "  -s, -q, --silent, --quiet  print nothing on success (--test, --extract) and no\n"
    "                           progress; progress is shown only when stderr is a terminal\n"
    "Short options may be grouped (-es) and take their value attached (-dDIR); long ones\n"
    "take it after '=' too (--output-dir=DIR).\n"
    "Exit status (one line on stderr for each problem):\n"
    "  0  success: the setup was built, or checks out (-t), or was listed or extracted\n"
    "  1  the setup is damaged or not a setup; for a build: the payload, stub or icon\n"
    "     cannot make a working setup\n"
    "  2  wrong usage\n"
    "  3  a file or folder could not be read or written (missing, no permission, disk full,\n"
    "     -d naming a file, files already where --extract would write them), or the --sign\n"
    "     command failed\n";

// kTool cannot be constexpr as in the other tools, because .help points into a std::string built
// at startup. io_failure_status 3 is the exit status the help promises for unreadable or
// unwritable files and a failed --sign.
const ToolInfo kTool{
    .name = "mksetup",
    .usage =
        "usage: mksetup [options] PAYLOAD_DIR OUTPUT.exe\n"
        "       mksetup -l [--digests] [--tsv] SETUP.exe\n"
        "       mksetup -t [-s] SETUP.exe\n"
        "       mksetup -e [-d DIR] [--overwrite] [-s] SETUP.exe [FILE...]\n",
    .help = kHelp.c_str(),
    .io_failure_status = 3,
};

// KEY=VALUE of --version-info, KEY one of VersionKeys, each at most once.
void AddVersionText(SetupOptions& options, const std::string& pair) {
  // The split is at the first '=', so a VALUE may hold '=' itself: "ProductName=A=B" gives key
  // ProductName and value "A=B". A pair with no '=' at all is wrong usage.
  std::size_t equals = pair.find('=');
  if (equals == std::string::npos) {
    Raise<EUsageError>("--version-info " + pair + ": expected KEY=VALUE");
  }
  std::string key = pair.substr(0, equals);
  // The key is compared with each entry of VersionKeys by exact, case-sensitive text.
  if (std::find(std::begin(VersionKeys), std::end(VersionKeys), key) == std::end(VersionKeys)) {
    std::string known;
    // Builds "K1, K2, ..." in VersionKeys' order for the message, with no separator before the
    // first key.
    for (const char* k : VersionKeys) known += std::string(known.empty() ? "" : ", ") + k;
    Raise<EUsageError>("--version-info " + pair + ": unknown key; the keys are " + known);
  }
  // The duplicate check comes before the value is validated, so a repeated key is reported as
  // "given twice" even when its second value would also be refused.
  if (options.version.count(key)) Raise<EUsageError>("--version-info " + key + " given twice");
  // A value the version resource cannot take (FileVersion=70000) is wrong usage too.
  try {
    // A throwaway VersionResource holding only this pair is built just to see whether it raises.
    // Its error message becomes a usage error, and the pair is stored only once it passes, so
    // options.version holds accepted values only.
    VersionResource({{key, pair.substr(equals + 1)}});
  } catch (const Exception& error) {
    Raise<EUsageError>("--version-info " + error.Message());
  }
  options.version[key] = pair.substr(equals + 1);
}

// The --sign command: given once, naming the file it signs.
std::string SignCommand(const std::string& command) {
  // Only the command's text is checked here; nothing is run. The command comes back unchanged, and
  // a later --sign replaces an earlier one in the caller.
  if (!NamesCommandFile(command)) {
    Raise<EUsageError>("--sign " + command +
                       ": the command must name the file it signs as %1 (e.g. signtool sign "
                       "/a %1)");
  }
  return command;
}

// Build is the verb when none of -l, -t or -e appears on the line.
enum class Verb { Build, List, Test, Extract };

// Gives std::nullopt for every other option, so the caller goes on to match it against the
// remaining options.
std::optional<Verb> VerbOf(const std::string& option) {
  if (option == "-l" || option == "--list") return Verb::List;
  if (option == "-t" || option == "--test") return Verb::Test;
  if (option == "-e" || option == "--extract") return Verb::Extract;
  return std::nullopt;
}

// Options that only some verbs accept are gathered here while parsing and checked against the verb
// afterwards, since they may come before the verb on the line ("-d DIR -e").
struct VerbOptions {
  Verb verb = Verb::Build;
  std::optional<std::filesystem::path> output_dir;
  bool overwrite = false;
  bool silent = false;
  bool digests = false;
  bool tsv = false;
};

// Called only for List, Test or Extract. Build would come out as "-e", but both callers return or
// skip before reaching this with Build.
const char* VerbOption(Verb verb) {
  return verb == Verb::List ? "-l" : verb == Verb::Test ? "-t" : "-e";
}

// The options that go with one verb only, each refused with its reason elsewhere.
void CheckVerbOptions(const VerbOptions& verb, const SetupOptions& build) {
  // The check is made after parsing rather than inside the callback, so "--stub X -l" is refused
  // just as "-l --stub X" is.
  if (verb.verb != Verb::Build &&
      (build.stub || build.icon || !build.version.empty() || build.sign_command)) {
    Raise<EUsageError>(
        "--stub, --icon, --version-info and --sign go with building a setup, not "
        "with " +
        std::string(VerbOption(verb.verb)));
  }
  if (verb.verb != Verb::List && verb.digests) Raise<EUsageError>("--digests goes with -l");
  if (verb.verb != Verb::List && verb.tsv) Raise<EUsageError>("--tsv goes with -l");
  // -s, -q and -v are not refused for any verb: the build and all three verbs accept them.
  if (verb.verb != Verb::Extract && (verb.output_dir || verb.overwrite)) {
    Raise<EUsageError>("-d and --overwrite go with -e");
  }
}

// The number of names: two to build; one setup to read, -e also the names of files to write.
void CheckNameCount(Verb verb, std::size_t count) {
  // With no names at all the message is empty, so ToolMain prints only the usage line.
  if (verb == Verb::Build) {
    if (count == 0) Raise<EUsageError>("");
    if (count != 2) {
      Raise<EUsageError>("building a setup takes PAYLOAD_DIR and OUTPUT.exe, " +
                         std::to_string(count) + (count == 1 ? " name given" : " names given") +
                         "; -l, -t or -e read a built setup");
    }
    return;
  }
  // -e takes any number of extra names after SETUP.exe; -l and -t take exactly one.
  if (count == 0) Raise<EUsageError>(std::string(VerbOption(verb)) + " needs SETUP.exe");
  if (count > 1 && verb != Verb::Extract) {
    Raise<EUsageError>(std::string(VerbOption(verb)) + " reads one SETUP.exe, " +
                       std::to_string(count) + " names given");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain(kTool, argc, argv, [](const CommandLine& line) {
    SetupOptions options;
    VerbOptions verb;
    // kAnyNameCount because the right number of names depends on the verb, which is known only
    // once parsing ends.
    auto names = ParseArguments(kTool, line, kAnyNameCount,
                                [&](const std::string& option, const OptionValue& value) {
                                  if (option == "-v" || option == "--verbose") {
                                    options.verbose = true;
                                  } else if (auto chosen = VerbOf(option)) {
                                    // A second verb option raises even when it repeats the first
                                    // ("-l -l"), since verb is no longer Build.
                                    if (verb.verb != Verb::Build)
                                      Raise<EUsageError>("give one of -l, -t, -e");
                                    verb.verb = *chosen;
                                  } else if (option == "-d" || option == "--output-dir") {
                                    // value() consumes the attached text or the next word, and
                                    // raises a usage error at the end of the line. Paths take
                                    // .path so Windows characters survive.
                                    verb.output_dir = value().path;
                                  } else if (option == "--overwrite") {
                                    verb.overwrite = true;
                                  } else if (option == "-s" || option == "--silent" ||
                                             option == "-q" || option == "--quiet") {
                                    verb.silent = true;
                                  } else if (option == "--digests") {
                                    verb.digests = true;
                                  } else if (option == "--tsv") {
                                    verb.tsv = true;
                                  } else if (option == "--stub") {
                                    options.stub = value().path;
                                  } else if (option == "--icon") {
                                    options.icon = value().path;
                                  } else if (option == "--version-info") {
                                    // Version text and the sign command take .text, the UTF-8
                                    // form, since they are text rather than file names.
                                    AddVersionText(options, value().text);
                                  } else if (option == "--sign") {
                                    options.sign_command = SignCommand(value().text);
                                  } else {
                                    // Returning false makes ParseArguments treat the option as
                                    // unknown, which is wrong usage.
                                    return false;
                                  }
                                  return true;
                                });
    // No names means --help or --version was handled, so the exit status is 0.
    if (!names) return 0;
    // Option combinations are checked before the name count, so a misplaced option is reported
    // even when the names are also wrong.
    CheckVerbOptions(verb, options);
    CheckNameCount(verb.verb, names->size());
    if (verb.verb == Verb::List) {
      // The three verbs return their own exit status; only the build path below returns a fixed 0.
      return ListSetup(line.paths[(*names)[0]], {verb.digests, verb.tsv, verb.silent});
    }
    if (verb.verb == Verb::Test) return TestSetup(line.paths[(*names)[0]], verb.silent);
    if (verb.verb == Verb::Extract) {
      // The fields go in ExtractOptions' order: output directory, file names (filled just below),
      // overwrite, silent.
      ExtractOptions extract{verb.output_dir, {}, verb.overwrite, verb.silent};
      for (std::size_t i = 1; i < names->size(); ++i)
        extract.names.push_back(line.args[(*names)[i]]);
      return ExtractSetup(line.paths[(*names)[0]], extract);
    }
    // -s or -q also turns off the build's progress.
    options.quiet = verb.silent;
    options.payload = line.paths[(*names)[0]];
    options.output = line.paths[(*names)[1]];
    // BuildSetup receives a silent run of the same check as -t, to apply to a setup it has built.
    options.check = [](const std::filesystem::path& setup) { return TestSetup(setup, true); };
    // The build gives 0 once BuildSetup returns; whatever it raises reaches ToolMain, which turns
    // it into the exit status.
    BuildSetup(options);
    return 0;
  });
}
