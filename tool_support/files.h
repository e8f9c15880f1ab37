// Files for the host tools, on Windows and POSIX alike: an owner of an open file, the one input
// reader (InputFile), reads and writes that raise EToolError naming the file, and questions about
// paths. The one writer of a new file is temporary_output.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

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
  NativeFile(NativeFile&& other) noexcept : handle_(other.handle_) {
    other.handle_ = kNoNativeHandle;
  }
  NativeFile& operator=(NativeFile&& other) noexcept {
    if (this != &other) {
      Reset(other.handle_);
      other.handle_ = kNoNativeHandle;
    }
    return *this;
  }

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

// How OpenToRead opens a file.
struct ReadOpening {
  // POSIX: false opens without blocking, so that a pipe put at the name does not wait for a
  // writer; true for a tool that reads a stream given by name.
  bool wait_for_writer = false;
  // Windows: the file is read from its start to its end (a hint for the system's cache), not at
  // positions.
  bool sequential = true;
};

// Opens `path` for reading, to be read through the handle from then on: on Windows shared with
// readers only (nothing writes it while it is open), on POSIX closed on exec. Raises EIoError
// (tool_main.h) "PATH: cannot open: " and the system's reason.
NativeFile OpenToRead(const std::filesystem::path& path, ReadOpening how);

// Up to `count` bytes of `file`; 0 only at its end. Raises EToolError "NAME: cannot read: ...".
std::size_t ReadSome(NativeHandle file, std::uint8_t* buffer, std::size_t count,
                     const std::string& name);

// All of `bytes` into `file`. Raises EToolError "NAME: cannot write: ...".
void WriteAll(NativeHandle file, std::span<const std::uint8_t> bytes, const std::string& name);

// A file a tool reads, opened once and read through its handle: a plain file (whose size is known
// when it is opened, and which must not change while it is read), or, where the tool allows it,
// standard input or a pipe, read to its end. Every failure raises EToolError naming the file.
class InputFile {
 public:
  enum class Kind {
    kPlainFile,  // a pipe or a device is refused: it could block or never end
    kAnyStream,  // a pipe or a terminal too (opened blocking; read to its end)
  };
  // Refuses a missing file ("cannot open: " and the system's reason, or "is a dangling link"), a
  // folder ("is a folder") and, for kPlainFile, anything else that is not a plain file ("is not a
  // plain file").
  InputFile(const std::filesystem::path& path, Kind kind);
  // Standard input, as "standard input" in messages.
  static InputFile StandardInput();
  InputFile(InputFile&&) = default;

  const std::string& Name() const { return name_; }
  bool IsPlainFile() const { return plain_; }
  // A plain file's size when it was opened (0 for a stream).
  std::uint64_t Size() const { return size_; }

  // Up to `count` bytes; 0 only at the end of the file.
  std::size_t Read(std::uint8_t* buffer, std::size_t count);
  // `count` bytes, fewer only where the file ends first: how many were read.
  std::size_t ReadFull(std::uint8_t* buffer, std::size_t count);
  // A plain file: exactly Size() bytes, then ExpectEnd. A stream: to its end, but no more than
  // `limit` + 1 bytes (the caller refuses a stream longer than `limit`).
  std::vector<std::uint8_t> ReadAll(std::uint64_t limit);
  // A plain file read to Size(): raises "changed while being read" when more bytes follow, or
  // when its size or its time of last change differ from those found at the opening.
  void ExpectEnd();

 private:
  InputFile(NativeHandle handle, std::string name);
  // What tells a change: size, time of last write and time of last change of status.
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t written = 0, changed = 0, written_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp StampNow();

  NativeFile file_;
  std::string name_;
  bool plain_ = false;
  std::uint64_t size_ = 0;
  Stamp opened_;
};

// Whether both paths name one existing file (the same path, a link, a hard link).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's file, and its folder. On Linux from /proc/self/exe; where /proc is not
// mounted, from the program's first argument (ToolPathFromArgument).
std::filesystem::path ToolPath();
#ifndef _WIN32
// The program's file from argv[0] as it was started: a path (holding a '/') as it stands, made
// absolute; a bare name as the shell found it, in the first of `path_variable`'s folders that
// holds an executable file of that name. Empty when none does.
std::filesystem::path ToolPathFromArgument(const std::string& argument0, const char* path_variable);
#endif
// argv[0], as ToolMain was given it (tool_main.h).
const std::string& ToolArgument0();
std::filesystem::path ToolFolder();
