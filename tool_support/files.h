// Files for the host tools, on Windows and POSIX alike: an owner of an open file, reads and
// writes that raise EToolError naming the file, and questions about paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// An open file of the system: a Windows handle or a POSIX descriptor.
#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline NativeHandle const kNoNativeHandle =
    reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1));
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoNativeHandle = -1;
#endif

// Owns an open file and closes it at its end at the latest.
class NativeFile {
 public:
  NativeFile() = default;
  explicit NativeFile(NativeHandle handle) : handle_(handle) {}
  ~NativeFile() { Close(); }
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;

  void Reset(NativeHandle handle) {
    Close();
    handle_ = handle;
  }
  NativeHandle Get() const { return handle_; }
  bool IsOpen() const { return handle_ != kNoNativeHandle; }
  // False when closing failed (the last writes may be lost).
  bool Close();

 private:
  NativeHandle handle_ = kNoNativeHandle;
};

// The last system error as text: "Windows error N", or strerror(errno).
std::string SystemErrorText();

// Up to `count` bytes of `file`; 0 only at its end. Raises EToolError "NAME: cannot read: ...".
std::size_t ReadSome(NativeHandle file, std::uint8_t* buffer, std::size_t count,
                     const std::string& name);

// All of `bytes` into `file`. Raises EToolError "NAME: cannot write: ...".
void WriteAll(NativeHandle file, std::span<const std::uint8_t> bytes, const std::string& name);

// Whether both paths name one existing file (the same path, a link, a hard link).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's file, and its folder.
std::filesystem::path ToolPath();
std::filesystem::path ToolFolder();
