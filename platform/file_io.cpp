/*
 * Gives the file layer two bodies, Win32 handle calls or POSIX descriptor calls, chosen by _WIN32
 * at compile time. The public File* functions only forward to the table g_hooks points at, which
 * starts at kSystemHooks and is swapped by SetFileHooks. On POSIX each open takes an exclusive
 * flock in place of Windows's unshared opens, and no handle is ever descriptor 0.
 */
#include "platform/file_io.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>

#include "platform/code_page.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace {

#ifdef _WIN32

// A FileHandle holds the HANDLE's bits; a failed CreateFileA gives INVALID_HANDLE_VALUE, which
// reads as -1, the header's negative failed open.
HANDLE AsHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

FileHandle OpenRead(const char* path) {
  return reinterpret_cast<FileHandle>(
      CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle Create(const char* path) {
  return reinterpret_cast<FileHandle>(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// DELETE access is what lets Move rename this open handle through FileRenameInfo.
FileHandle CreateNew(const char* path) {
  return reinterpret_cast<FileHandle>(CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE,
                                                  FILE_SHARE_READ, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Windows renames through the handle, so the `from` name is not used.
bool Move(FileHandle file, const char*, const char* to) {
  WideString name = ToWide(to);
  if (name.empty()) return false;
  // FILE_RENAME_INFO already holds one WCHAR of FileName, so this zero-filled buffer keeps spare
  // zero bytes after the name; for "C:\a" FileNameLength is 8.
  std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(WCHAR);
  AnsiString buffer(bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(WCHAR));
  return SetFileInformationByHandle(AsHandle(file), FileRenameInfo, info,
                                    static_cast<DWORD>(bytes)) != 0;
}

// A synchronous ReadFile at the end of the file succeeds with 0 bytes done, which is returned as
// 0.
std::int32_t Read(FileHandle file, void* buffer, std::uint32_t count) {
  DWORD done = 0;
  if (!ReadFile(AsHandle(file), buffer, count, &done, nullptr)) return -1;
  return static_cast<std::int32_t>(done);
}

std::int32_t Write(FileHandle file, const void* data, std::uint32_t count) {
  DWORD done = 0;
  if (!WriteFile(AsHandle(file), data, count, &done, nullptr)) return -1;
  return static_cast<std::int32_t>(done);
}

void Flush(FileHandle file) {
  FlushFileBuffers(AsHandle(file));
}
void Close(FileHandle file) {
  CloseHandle(AsHandle(file));
}
void Remove(const char* path) {
  DeleteFileA(path);
}

#else

// A descriptor never becomes handle 0 ("no file"): descriptor 0 is moved up.
FileHandle FromDescriptor(int fd) {
  if (fd != 0) return fd;
  // The lowest free descriptor from 3 up, close-on-exec; it shares the open file and so keeps its
  // flock. If duplication fails, -1 is returned after 0 is closed.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Windows opens these files without sharing; the nearest POSIX equivalent is an exclusive
// advisory lock, which keeps two of our own processes off the same file.
FileHandle OpenLocked(const char* path, int flags) {
  // The mode matters only with O_CREAT and is narrowed by the umask.
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat info;
  // Opening a directory read-only succeeds on POSIX, so it is refused here; LOCK_NB makes a file
  // locked elsewhere fail at once instead of waiting.
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return FromDescriptor(fd);
}

FileHandle OpenRead(const char* path) {
  return OpenLocked(path, O_RDONLY);
}

FileHandle Create(const char* path) {
  // Truncate only once the lock is held, so a file in use elsewhere keeps its content.
  FileHandle file = OpenLocked(path, O_RDWR | O_CREAT);
  if (file >= 0 && ftruncate(static_cast<int>(file), 0) != 0) {
    close(static_cast<int>(file));
    return -1;
  }
  return file;
}

// O_EXCL refuses any existing name, a symbolic link included, dangling or not.
FileHandle CreateNew(const char* path) {
  return OpenLocked(path, O_RDWR | O_CREAT | O_EXCL);
}

// rename() replaces a link standing at `to` and never writes through it.
bool Move(FileHandle, const char* from, const char* to) {
  return rename(from, to) == 0;
}

std::int32_t Read(FileHandle file, void* buffer, std::uint32_t count) {
  ssize_t done;
  // Retries only when a signal interrupts; a short read is returned as it is, and 0 means the end
  // of the file.
  do {
    done = read(static_cast<int>(file), buffer, count);
  } while (done < 0 && errno == EINTR);
  return done < 0 ? -1 : static_cast<std::int32_t>(done);
}

std::int32_t Write(FileHandle file, const void* data, std::uint32_t count) {
  const char* bytes = static_cast<const char*>(data);
  std::uint32_t total = 0;
  // Keeps writing until all count bytes are done, retrying on EINTR; a write of 0 ends the loop
  // and the short total is returned.
  while (total < count) {
    ssize_t done = write(static_cast<int>(file), bytes + total, count - total);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return -1;
    if (done == 0) break;
    total += static_cast<std::uint32_t>(done);
  }
  return static_cast<std::int32_t>(total);
}

void Flush(FileHandle file) {
  fsync(static_cast<int>(file));
}
void Close(FileHandle file) {
  close(static_cast<int>(file));
}
void Remove(const char* path) {
  unlink(path);
}

#endif

// Aggregate order must match FileHooks's fields: open_read, create, read, write, flush, close,
// remove, create_new, move.
constexpr FileHooks kSystemHooks{OpenRead, Create, Read,      Write, Flush,
                                 Close,    Remove, CreateNew, Move};
const FileHooks* g_hooks = &kSystemHooks;

}  // namespace

FileHandle FileOpenRead(const char* path) {
  return g_hooks->open_read(path);
}
FileHandle FileCreate(const char* path) {
  return g_hooks->create(path);
}
std::int32_t FileRead(FileHandle file, void* buffer, std::uint32_t count) {
  return g_hooks->read(file, buffer, count);
}
std::int32_t FileWrite(FileHandle file, const void* data, std::uint32_t count) {
  return g_hooks->write(file, data, count);
}
void FileFlush(FileHandle file) {
  g_hooks->flush(file);
}
void FileClose(FileHandle file) {
  g_hooks->close(file);
}
void FileDelete(const char* path) {
  g_hooks->remove(path);
}

FileHandle FileCreateNew(const char* path) {
  return g_hooks->create_new(path);
}
bool FileMove(FileHandle file, const char* from, const char* to) {
  return g_hooks->move(file, from, to);
}

// Only the pointer is kept, so a test's table must outlive every call made while it is set.
void SetFileHooks(const FileHooks* hooks) {
  g_hooks = hooks ? hooks : &kSystemHooks;
}
const FileHooks& SystemFileHooks() {
  return kSystemHooks;
}
