/*
 * Opens a setup once, checks that it is a plain file of plausible size, and serves reads at
 * absolute offsets through the one handle, with no shared file position, looping until each
 * requested span is filled.
 */
#include "tools/mksetup/setup_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

// A setup is at most 1000 MiB plus its signature; anything far larger is not one of ours.
constexpr std::uint64_t kMaxSetupSize = std::uint64_t{1100} << 20;

}  // namespace

SetupFile::SetupFile(const fs::path& path) : path_(path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    FailIo(path,
           fs::is_symlink(fs::symlink_status(path, error)) ? "is a dangling link" : "no such file");
  }
  if (!fs::is_regular_file(status)) Fail(path, "is not a plain file");
  // Read at positions; without blocking, so that a pipe put at the name since the look above
  // does not wait for a writer.
  file_ = OpenToRead(path, {.sequential = false});
#ifdef _WIN32
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file_.Get(), &size)) Fail(path, "cannot read: " + SystemErrorText());
  size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
  struct stat info;
  if (fstat(file_.Get(), &info) != 0) Fail(path, "cannot read: " + SystemErrorText());
  // Checked again on the opened descriptor, because the status check above looked at the name, and
  // something else may have been put there before opening.
  if (!S_ISREG(info.st_mode)) Fail(path, "is not a plain file");
  size_ = static_cast<std::uint64_t>(info.st_size);
#endif
  if (size_ > kMaxSetupSize) Fail(path, "not a Brannock setup: far too large for one");
}

void SetupFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (!out.empty()) {
#ifdef _WIN32
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so each call asks for at most 1 GiB and the loop reads the
    // rest.
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1 << 30));
    if (!ReadFile(file_.Get(), out.data(), count, &got, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
      Fail(path_, "cannot read: " + SystemErrorText());
    }
#else
    ssize_t got = pread(file_.Get(), out.data(), out.size(), static_cast<off_t>(offset));
    // A read interrupted by a signal is retried at the same offset.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(path_, "cannot read: " + SystemErrorText());
#endif
    // Zero bytes before the span is full, which includes Windows' end-of-file error, means the
    // file shrank below the size taken at opening.
    if (got == 0) Fail(path_, "changed while being read (it is shorter now)");
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
}
