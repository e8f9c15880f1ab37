#include "tool_support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "tool_support/tool_main.h"

bool NativeFile::Close() {
  if (!IsOpen()) return true;
#ifdef _WIN32
  bool closed = CloseHandle(handle_);
#else
  bool closed = close(handle_) == 0;
#endif
  handle_ = kNoNativeHandle;
  return closed;
}

std::string SystemErrorText() {
#ifdef _WIN32
  return "Windows error " + std::to_string(GetLastError());
#else
  return std::strerror(errno);
#endif
}

std::size_t ReadSome(NativeHandle file, std::uint8_t* buffer, std::size_t count,
                     const std::string& name) {
#ifdef _WIN32
  DWORD got = 0;
  if (!ReadFile(file, buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1 << 30)), &got,
                nullptr)) {
    Raise<EToolError>(name + ": cannot read: " + SystemErrorText());
  }
  return got;
#else
  for (;;) {
    ssize_t got = read(file, buffer, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Raise<EToolError>(name + ": cannot read: " + SystemErrorText());
  }
#endif
}

void WriteAll(NativeHandle file, std::span<const std::uint8_t> bytes, const std::string& name) {
  while (!bytes.empty()) {
#ifdef _WIN32
    DWORD put = 0;
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(file, bytes.data(), count, &put, nullptr) || put == 0) {
      Raise<EToolError>(name + ": cannot write: " + SystemErrorText());
    }
#else
    ssize_t put = write(file, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = ENOSPC;
    if (put <= 0) Raise<EToolError>(name + ": cannot write: " + SystemErrorText());
#endif
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

#ifdef _WIN32
namespace {

// A file's identity: its volume and its index there (what a hard link shares).
std::optional<std::tuple<DWORD, DWORD, DWORD>> FileIdentity(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return std::nullopt;
  return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace
#endif

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
#ifdef _WIN32
  // libstdc++'s equivalent() has no file index on Windows: a hard link would pass unseen.
  auto identity = FileIdentity(a);
  if (identity && identity == FileIdentity(b)) return true;
#else
  if (std::filesystem::equivalent(a, b, error)) return true;
#endif
  // Where the system gives no file identities, two existing paths are compared resolved.
  return std::filesystem::exists(a, error) && std::filesystem::exists(b, error) &&
         std::filesystem::weakly_canonical(a, error) ==
             std::filesystem::weakly_canonical(b, error) &&
         !error;
}

std::filesystem::path ToolPath() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  name.resize(length);
  return std::filesystem::path(name);
#else
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

std::filesystem::path ToolFolder() {
  return ToolPath().parent_path();
}
