#include "tool_support/shell_command.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace {

constexpr char kFileVariable[] = "BRANNOCK_COMMAND_FILE";

// The command as the shell gets it: each "%1" the quoted variable, "%%" one "%".
std::string Expanded(const std::string& command) {
#ifdef _WIN32
  const std::string file = std::string("\"%") + kFileVariable + "%\"";
#else
  const std::string file = std::string("\"$") + kFileVariable + "\"";
#endif
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '1') {
      out += file;
      ++i;
    } else if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += command[i];
    }
  }
  return out;
}

#ifdef _WIN32
std::wstring Utf8ToWide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}
#endif

}  // namespace

bool NamesCommandFile(const std::string& command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != '%') continue;
    if (command[i + 1] == '1') return true;
    ++i;  // "%%"
  }
  return false;
}

std::string RunOnFile(const std::string& command, const std::filesystem::path& file) {
  std::fflush(nullptr);
#ifdef _WIN32
  // cmd.exe /c strips the first and the last quote of a line that begins with one: the line is
  // given inside a pair of its own, so that a quoted program path stays whole.
  std::wstring line = L"\"" + Utf8ToWide(Expanded(command)) + L"\"";
  std::wstring variable = Utf8ToWide(kFileVariable);
  if (_wputenv_s(variable.c_str(), file.c_str()) != 0) return "could not be started";
  int status = _wsystem(line.c_str());
  _wputenv_s(variable.c_str(), L"");
  if (status == -1) return "could not be started";
  if (status != 0) return "exited with " + std::to_string(status);
  return "";
#else
  if (setenv(kFileVariable, file.c_str(), 1) != 0) return "could not be started";
  int status = std::system(Expanded(command).c_str());
  unsetenv(kFileVariable);
  if (status == -1) return "could not be started";
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "could not be started (exit 127)";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "exited with " + std::to_string(WEXITSTATUS(status));
  }
  return "";
#endif
}
