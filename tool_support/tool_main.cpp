#include "tool_support/tool_main.h"

#include <cstdio>
#include <exception>
#include <new>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>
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

int ToolMain(const ToolInfo& tool, int argc, char** argv,
             const std::function<int(const CommandLine&)>& body) {
  try {
    return body(ReadCommandLine(argc, argv));
  } catch (const EUsageError& error) {
    if (!error.Message().empty())
      std::fprintf(stderr, "%s: %s\n", tool.name, error.Message().c_str());
    std::fputs(tool.usage, stderr);
    return 2;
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

std::optional<std::vector<std::size_t>> ParseArguments(
    const ToolInfo& tool, const CommandLine& line, std::size_t name_count,
    const std::function<bool(const std::string& option, const OptionValue& value)>& option) {
  std::vector<std::size_t> names;
  bool options_end = false;
  for (std::size_t i = 0; i < line.args.size(); ++i) {
    const std::string& arg = line.args[i];
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      names.push_back(i);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help") {
      std::fputs(tool.usage, stdout);
      std::fputs(tool.help, stdout);
      return std::nullopt;
    } else if (arg == "--version") {
      std::printf("%s %s\n", tool.name, BRANNOCK_VERSION);
      return std::nullopt;
    } else {
      OptionValue value = [&]() -> std::size_t {
        if (i + 1 == line.args.size()) Raise<EUsageError>(arg + " needs a value");
        return ++i;
      };
      if (!option(arg, value)) Raise<EUsageError>("unknown option " + arg);
    }
  }
  if (names.size() != name_count) Raise<EUsageError>("");
  return names;
}

std::string Shown(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void Fail(const std::filesystem::path& path, const std::string& what) {
  Raise<EToolError>(Shown(path) + ": " + what);
}
