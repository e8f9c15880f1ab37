/*
 * Opens, checks and reads the tools' input files, and also finds the running tool's own path.
 * ReadSome and WriteAll wrap the system's read and write calls and raise EIoError with the file's
 * name when they fail. InputFile checks what a path names both before and after opening it. For a
 * plain file, it records a Stamp (size, last-write and change times) at opening; ReadAll and
 * ExpectEnd later compare against that Stamp to tell an unchanged file from one that grew, shrank
 * or was rewritten in place. Streams are read until their end or until one byte past a caller's
 * limit.
 */
#include "tool_support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tool_support/tool_main.h"

// A file that is not open counts as closed. The handle is reset even when closing fails, so a
// later Close never closes it a second time.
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

// Reads errno or the last Windows error, so it must be called right after the failing call, before
// anything else can overwrite them.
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
  // ReadFile takes a DWORD count, so the count is capped at 1 GiB and the cast cannot wrap. The
  // shorter read that results is fine because callers loop.
  if (!ReadFile(file, buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1 << 30)), &got,
                nullptr)) {
    Raise<EIoError>(name + ": cannot read: " + SystemErrorText());
  }
  return got;
#else
  // A read interrupted by a signal is retried. A return of 0 means the end of the file.
  for (;;) {
    ssize_t got = read(file, buffer, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Raise<EIoError>(name + ": cannot read: " + SystemErrorText());
  }
#endif
}

void WriteAll(NativeHandle file, std::span<const std::uint8_t> bytes, const std::string& name) {
  while (!bytes.empty()) {
#ifdef _WIN32
    DWORD put = 0;
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    // A write that reports no bytes is raised as an error, because the loop would otherwise never
    // advance.
    if (!WriteFile(file, bytes.data(), count, &put, nullptr) || put == 0) {
      Raise<EIoError>(name + ": cannot write: " + SystemErrorText());
    }
#else
    ssize_t put = write(file, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // write may return 0 without setting errno, so ENOSPC is set first to keep the message from
    // naming a stale error.
    if (put == 0) errno = ENOSPC;
    if (put <= 0) Raise<EIoError>(name + ": cannot write: " + SystemErrorText());
#endif
    // Partial writes loop on the rest. For example, 10 bytes of which 4 are written leaves 6 for
    // the next pass.
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

NativeFile OpenToRead(const std::filesystem::path& path, ReadOpening how) {
#ifdef _WIN32
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (how.sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  NativeFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              flags, nullptr));
#else
  // Without wait_for_writer, opening a FIFO would block until some process opens it for writing,
  // so O_NONBLOCK is added. O_CLOEXEC keeps child processes from inheriting the descriptor.
  NativeFile file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | (how.wait_for_writer ? 0 : O_NONBLOCK)));
#endif
  if (!file.IsOpen()) Fail(path, "cannot open: " + SystemErrorText());
  return file;
}

InputFile::InputFile(NativeHandle handle, std::string name)
    : file_(handle), name_(std::move(name)) {}

InputFile::InputFile(const std::filesystem::path& path, Kind kind) : name_(Shown(path)) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  bool exists = fs::exists(status);
  // status follows links, so a link to nothing reads as missing. Only symlink_status tells that
  // case apart from a truly missing path.
  if (!exists && fs::is_symlink(fs::symlink_status(path, error))) Fail(path, "is a dangling link");
  if (fs::is_directory(status)) Fail(path, "is a folder");
  // kAnyStream lets pipes and devices through, but folders are refused for either kind.
  if (kind == Kind::kPlainFile && exists && !fs::is_regular_file(status)) {
    Fail(path, "is not a plain file");
  }
  // A missing file is told by the opening: "cannot open: No such file or directory".
  // A plain file is opened without blocking: a pipe put at the name since the look above would
  // otherwise wait for a writer.
  file_ = OpenToRead(path, {.wait_for_writer = kind == Kind::kAnyStream});
#ifdef _WIN32
  plain_ = GetFileType(file_.Get()) == FILE_TYPE_DISK;
#else
  // The path may have been replaced between the checks above and the open, so the opened
  // descriptor itself is checked again.
  struct stat info;
  if (fstat(file_.Get(), &info) != 0) Fail(path, "cannot read: " + SystemErrorText());
  if (S_ISDIR(info.st_mode)) Fail(path, "is a folder");
  plain_ = S_ISREG(info.st_mode);
#endif
  if (kind == Kind::kPlainFile && !plain_) Fail(path, "is not a plain file");
  if (plain_) {
    // opened_ is the reference that ExpectEnd compares against, and size_ fixes how many bytes
    // ReadAll expects from a plain file.
    opened_ = StampNow();
    size_ = opened_.size;
  }
}

InputFile InputFile::StandardInput() {
#ifdef _WIN32
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                       &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Raise<EIoError>("standard input: cannot read: " + SystemErrorText());
  }
  InputFile input(copy, "standard input");
  input.plain_ = GetFileType(copy) == FILE_TYPE_DISK;
#else
  // A copy of the descriptor, so that closing the input leaves descriptor 0 alone.
  InputFile input(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0), "standard input");
  // fcntl returns -1 on failure, which leaves the file not open.
  if (!input.file_.IsOpen()) Raise<EIoError>("standard input: cannot read: " + SystemErrorText());
  struct stat info;
  if (fstat(input.file_.Get(), &info) != 0) {
    Raise<EIoError>("standard input: cannot read: " + SystemErrorText());
  }
  if (S_ISDIR(info.st_mode)) Raise<EToolError>("standard input: is a folder");
  // A file given as standard input may have been read from already: it is read as a stream.
  input.plain_ = false;
#endif
  return input;
}

// On POSIX both times are kept to the nanosecond. Setting the write time explicitly also moves the
// change time, so either difference is seen.
InputFile::Stamp InputFile::StampNow() {
  Stamp stamp;
#ifdef _WIN32
  LARGE_INTEGER size;
  FILE_BASIC_INFO times;
  if (!GetFileSizeEx(file_.Get(), &size) ||
      !GetFileInformationByHandleEx(file_.Get(), FileBasicInfo, &times, sizeof times)) {
    Raise<EIoError>(name_ + ": cannot read: " + SystemErrorText());
  }
  stamp.size = static_cast<std::uint64_t>(size.QuadPart);
  stamp.written = times.LastWriteTime.QuadPart;
  stamp.changed = times.ChangeTime.QuadPart;
#else
  struct stat info;
  if (fstat(file_.Get(), &info) != 0)
    Raise<EIoError>(name_ + ": cannot read: " + SystemErrorText());
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.written = info.st_mtim.tv_sec;
  stamp.written_ns = info.st_mtim.tv_nsec;
  stamp.changed = info.st_ctim.tv_sec;
  stamp.changed_ns = info.st_ctim.tv_nsec;
#endif
  return stamp;
}

std::size_t InputFile::Read(std::uint8_t* buffer, std::size_t count) {
  return ReadSome(file_.Get(), buffer, count, name_);
}

// Keeps reading until count bytes arrive, so it returns fewer only at the end of the file.
std::size_t InputFile::ReadFull(std::uint8_t* buffer, std::size_t count) {
  std::size_t have = 0;
  while (have < count) {
    std::size_t got = Read(buffer + have, count - have);
    if (got == 0) break;
    have += got;
  }
  return have;
}

std::vector<std::uint8_t> InputFile::ReadAll(std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  if (plain_) {
    // A short read means the file was cut short. Growth or a same-size rewrite is caught
    // afterwards by ExpectEnd.
    bytes.resize(static_cast<std::size_t>(size_));
    if (ReadFull(bytes.data(), bytes.size()) != bytes.size()) {
      Raise<EToolError>(name_ + ": changed while being read");
    }
    ExpectEnd();
    return bytes;
  }
  // Grows geometrically, but never past one byte more than the limit.
  std::size_t used = 0;
  // Reading one byte more than the limit lets the caller see that a stream is over it without
  // having to read the stream to its end.
  std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, SIZE_MAX));
  for (;;) {
    // When less than 64 KiB is free, the buffer grows to used plus the larger of used and 1 MiB,
    // capped at most. With limit 10 and a 100-byte pipe, most is 11, the buffer becomes 11 bytes,
    // and one read fills it, ending the loop with 11 bytes.
    if (bytes.size() - used < (1 << 16) && bytes.size() < most) {
      bytes.resize(std::min(used + std::max<std::size_t>(used, 1 << 20), most));
    }
    std::size_t got = Read(bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    used += got;
    if (used == most) break;
  }
  bytes.resize(used);
  return bytes;
}

void InputFile::ExpectEnd() {
  std::uint8_t extra;
  // The file is unchanged only if the read past the expected end yields nothing and the stamp
  // still matches the one taken at opening.
  if (Read(&extra, 1) != 0 || !(StampNow() == opened_)) {
    Raise<EToolError>(name_ + ": changed while being read");
  }
}

#ifdef _WIN32
namespace {

// A file's identity: its volume and its index there (what a hard link shares).
std::optional<std::tuple<DWORD, DWORD, DWORD>> FileIdentity(const std::filesystem::path& path) {
  // Only attributes are requested, with every kind of sharing allowed, so files already open
  // elsewhere can be inspected. Backup semantics lets folders open as well.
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
  // With an error code, equivalent returns false instead of throwing, for example when a path is
  // missing.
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
  // 32768 wide characters fits the longest extended-length Windows path.
  std::wstring name(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  name.resize(length);
  return std::filesystem::path(name);
#else
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without /proc (a container or a system that does not mount it): from how it was started.
  if (error || path.empty()) path = ToolPathFromArgument(ToolArgument0(), std::getenv("PATH"));
  return path;
#endif
}

#ifndef _WIN32
std::filesystem::path ToolPathFromArgument(const std::string& argument0,
                                           const char* path_variable) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (argument0.empty()) return {};
  // A name containing a slash was taken from the current folder: "bin/mksetup" run from ROOT gives
  // ROOT/bin/mksetup.
  if (argument0.find('/') != std::string::npos) return fs::absolute(argument0, error);
  // A bare name was looked up in PATH by the shell: the first folder holding such a program.
  std::string folders = path_variable ? path_variable : "";
  // The test uses <= so that a trailing colon still yields a final empty entry. For example,
  // "/a::/b" tries "/a", "." and "/b" in turn.
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    // An empty entry is the current folder.
    fs::path folder = end == at ? fs::path(".") : fs::path(folders.substr(at, end - at));
    fs::path candidate = folder / argument0;
    // A file that exists but is not executable is passed over, just as the shell would skip it.
    if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate, error);
    }
    at = end + 1;
  }
  return {};
}
#endif

std::filesystem::path ToolFolder() {
  // This is empty when ToolPath could not find the tool.
  return ToolPath().parent_path();
}
