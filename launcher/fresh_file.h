// Files written under a fresh name beside their final name, then moved onto it.
//
// The working folder has a fixed name that any process of the user can prepare in advance, and
// whatever stands at a final name in it may have been put there: a symbolic link or a hard link
// to a file elsewhere, which opening or truncating that name would write through. So every file
// is written under a fresh, unpredictable name created with CREATE_NEW (which refuses any name that
// is taken, a link included, dangling or not) and only then moved onto its final name with
// MOVEFILE_REPLACE_EXISTING, which replaces what stands there instead of writing through it.
// No fresh file stays behind when anything fails.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/file_io.h"
#include "platform/sha256.h"
#include "platform/strings.h"

// A fresh name in the folder of final_path: "~", 12 random hexadecimal digits, ".tmp".
AnsiString FreshNameBeside(const AnsiString& final_path);

// One file on its way to final_path. Created under a fresh name (EFCreateError naming final_path
// when that fails), written through the file layer (EWriteError when a write fails or falls
// short), and moved onto final_path by MoveToFinalName (EFCreateError naming final_path when the
// move fails). Destroyed before it was moved, it is closed and deleted.
class FreshFile {
 public:
  explicit FreshFile(AnsiString final_path);
  ~FreshFile();
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  void WriteBuffer(const void* data, std::uint32_t size);
  void MoveToFinalName();

 private:
  [[noreturn]] void RaiseCreateError() const;

  AnsiString final_path_;
  AnsiString fresh_path_;
  FileHandle handle_ = kNoFile;
  bool moved_ = false;
};

// A file that must not change between being written, checked and used: the second stage's
// compressed source and its expansion. Created under a fresh name like FreshFile, but held
// open from its creation until destroyed, sharing reads only, and with delete access of its
// own: while it is held, no other process can open it for writing, delete it or rename it
// (neither at its fresh name nor, after the move, at its final name). It is written, read,
// moved (SetFileInformationByHandle FileRenameInfo, replacing what stands at the final name)
// and, unless it was moved, deleted (FileDispositionInfo) through its handle only: its name is
// never looked up again. Raises EFCreateError naming final_path when it cannot be created or
// moved, EWriteError when a write fails or falls short.
class HeldFile {
 public:
  explicit HeldFile(AnsiString final_path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  HANDLE Handle() const { return handle_; }
  const AnsiString& FreshPath() const { return fresh_path_; }
  const AnsiString& FinalPath() const { return final_path_; }

  void WriteBuffer(const void* data, std::uint32_t size);
  void MoveToFinalName();
  // Closes the handle: kept at its final name once moved, deleted otherwise.
  void Close();

 private:
  AnsiString final_path_;
  AnsiString fresh_path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool moved_ = false;
};

// Size and SHA-256 of an open file's whole content, read through the handle from its start;
// false when reading or hashing fails.
bool DigestOf(HANDLE file, std::uint64_t& size, Sha256Digest& digest);

// The file at `path` opened for reading, sharing reads only, so that it can be neither changed,
// deleted nor renamed while the handle is open, when its whole content, read through that
// handle, has exactly `size` bytes and SHA-256 `digest`; INVALID_HANDLE_VALUE otherwise.
HANDLE OpenIfUnchanged(const AnsiString& path, std::uint64_t size, const Sha256Digest& digest);
