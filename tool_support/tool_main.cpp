#include "tool_support/tool_main.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>

#include "platform/dll_search.h"
#endif

namespace {

CommandLine ReadCommandLine([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  CommandLine line;
#ifdef _WIN32
  // Windows hands the arguments over as UTF-16; argv holds them in the ANSI code page.
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) Raise<EToolError>("cannot read the command line");
  for (int i = 1; i < count; ++i) {
    std::filesystem::path path(words[i]);
    std::u8string text = path.u8string();
    line.args.emplace_back(text.begin(), text.end());
    line.paths.push_back(path);
  }
  LocalFree(words);
#else
  line.args.assign(argv + 1, argv + argc);
  line.paths.assign(line.args.begin(), line.args.end());
#endif
  return line;
}

}  // namespace

namespace {
std::string g_argument0;
}  // namespace

const std::string& ToolArgument0() {
  return g_argument0;
}

int ToolMain(const ToolInfo& tool, int argc, char** argv,
             const std::function<int(const CommandLine&)>& body) {
#ifdef _WIN32
  // Before anything can load a DLL: mksetup.exe loads bcrypt.dll and may be run from a folder of
  // downloads, as the setup program is.
  HardenDllSearch();
#endif
  if (argc > 0 && argv[0] != nullptr) g_argument0 = argv[0];
  try {
    return body(ReadCommandLine(argc, argv));
  } catch (const EUsageError& error) {
    if (!error.Message().empty())
      std::fprintf(stderr, "%s: %s\n", tool.name, error.Message().c_str());
    std::fputs(tool.usage, stderr);
    return 2;
  } catch (const EIoError& error) {
    std::fprintf(stderr, "%s: %s\n", tool.name, error.Message().c_str());
    return tool.io_failure_status;
  } catch (const EToolError& error) {
    std::fprintf(stderr, "%s: %s\n", tool.name, error.Message().c_str());
  } catch (const Exception& error) {
    if (tool.bare_library_messages) {
      std::fprintf(stderr, "%s\n", error.Message().c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", tool.name, error.Message().c_str());
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", tool.name);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", tool.name, error.what());
  }
  return 1;
}

namespace {

// The part of an argument from `offset` (a position in its UTF-8 text just after an ASCII '=' or
// option letter), as text and as a path. On Windows the path is cut from the UTF-16 word at the
// same place: everything before the cut is ASCII, so it is as many UTF-16 units as bytes.
OptionArgument Tail(const CommandLine& line, std::size_t index, std::size_t offset) {
  OptionArgument tail{line.args[index].substr(offset), {}};
  const auto& native = line.paths[index].native();
  tail.path = std::filesystem::path(native.substr(std::min(offset, native.size())));
  return tail;
}

}  // namespace

std::optional<std::vector<std::size_t>> ParseArguments(
    const ToolInfo& tool, const CommandLine& line, std::size_t name_count,
    const std::function<bool(const std::string& option, const OptionValue& value)>& option) {
  std::vector<std::size_t> names;
  bool options_end = false;
  bool help = false, version = false;
  // Offers one option to the tool. `attached` is the value given in the same word ("--opt=V",
  // "-dV"), if any; without one, value() takes the next word.
  auto offer = [&](const std::string& name, std::size_t& i,
                   std::optional<OptionArgument> attached) -> bool {
    bool used = false;
    OptionValue value = [&]() -> OptionArgument {
      used = true;
      if (attached) return *attached;
      if (i + 1 == line.args.size()) Raise<EUsageError>(name + " needs a value");
      ++i;
      return {line.args[i], line.paths[i]};
    };
    if (!option(name, value)) Raise<EUsageError>("unknown option " + name);
    return used;
  };
  for (std::size_t i = 0; i < line.args.size(); ++i) {
    const std::string& arg = line.args[i];
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      names.push_back(i);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg.rfind("--", 0) == 0) {
      // --name, or --name=value.
      std::size_t equals = arg.find('=');
      std::string name = arg.substr(0, equals);
      if (name == "--help" || name == "--version") {
        if (equals != std::string::npos) Raise<EUsageError>(name + " takes no value");
        (name == "--help" ? help : version) = true;
        continue;
      }
      std::optional<OptionArgument> attached;
      if (equals != std::string::npos) attached = Tail(line, i, equals + 1);
      if (!offer(name, i, attached) && attached) Raise<EUsageError>(name + " takes no value");
    } else {
      // One or more short options in one word ("-es"); the first that takes a value takes the
      // rest of the word ("-dDIR") or, at the word's end, the next word ("-d DIR").
      for (std::size_t at = 1; at < arg.size(); ++at) {
        std::string name = {'-', arg[at]};
        if (name == "-h") {
          help = true;
          continue;
        }
        std::optional<OptionArgument> attached;
        if (at + 1 < arg.size()) attached = Tail(line, i, at + 1);
        if (offer(name, i, attached) && attached) break;
      }
    }
  }
  if (help) {
    std::fputs(tool.usage, stdout);
    std::fputs(tool.help, stdout);
    return std::nullopt;
  }
  if (version) {
    std::printf("%s %s\n", tool.name, BRANNOCK_VERSION);
    return std::nullopt;
  }
  if (name_count != kAnyNameCount && names.size() != name_count) Raise<EUsageError>("");
  return names;
}

std::string Shown(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void Fail(const std::filesystem::path& path, const std::string& what) {
  for (const char* io : {"cannot open", "cannot read", "cannot write", "cannot create",
                         "cannot replace", "cannot set permissions", "cannot be read"}) {
    if (what.rfind(io, 0) == 0) FailIo(path, what);
  }
  Raise<EToolError>(Shown(path) + ": " + what);
}

void FailIo(const std::filesystem::path& path, const std::string& what) {
  Raise<EIoError>(Shown(path) + ": " + what);
}
