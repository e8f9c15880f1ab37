// Files written under a fresh name beside their final name, then moved onto it.
//
// The working folder has a fixed name that any process of the user can prepare in advance, and
// whatever stands at a final name in it may have been put there: a symbolic link or a hard link
// to a file elsewhere, which opening or truncating that name would write through. So every file
// is written under a fresh, unpredictable name created as a new file only (which refuses any name
// that is taken, a link included, dangling or not) and only then moved onto its final name,
// replacing what stands there instead of writing through it. No fresh file stays behind when
// anything fails.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/file_io.h"
#include "platform/strings.h"
#include "setup/record_digest.h"

// One file on its way to final_path, held open from its creation until it is closed or
// destroyed; its fresh name, in final_path's folder, is "~", 12 random hexadecimal digits, ".tmp".
// Created through the file layer (FileCreateNew: a new file only, with delete access, sharing reads
// only), so while it is held no other process can open it for writing, delete it or rename it, at
// its fresh name or, after the move, at its final one. Written through the file layer, moved
// through its handle (FileMove, replacing what stands at final_path) and, unless it was moved,
// deleted through its handle (FileDispositionInfo): its name is never looked up again. Raises
// EFCreateError naming final_path when it cannot be created or moved, EWriteError when a write
// fails or falls short. The payload rows are closed once moved; the second stage's source and its
// expansion stay held while they are read and checked.
class FreshFile {
 public:
  explicit FreshFile(AnsiString final_path);
  ~FreshFile();
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  HANDLE Handle() const { return reinterpret_cast<HANDLE>(handle_); }
  const AnsiString& FreshPath() const { return fresh_path_; }
  const AnsiString& FinalPath() const { return final_path_; }

  void WriteBuffer(const void* data, std::uint32_t size);
  void MoveToFinalName();
  // Closes the handle: kept at its final name once moved, deleted otherwise.
  void Close();

 private:
  [[noreturn]] void RaiseCreateError() const;

  AnsiString final_path_;
  AnsiString fresh_path_;
  FileHandle handle_ = kNoFile;  // the file layer's; closed only by Close (and the destructor)
  bool moved_ = false;
};

// The file at `path` opened for reading, sharing reads only, so that it can be neither changed,
// deleted nor renamed while the handle is open, when its whole content, read through that
// handle, has exactly `size` bytes and the record's digest `digest`; INVALID_HANDLE_VALUE
// otherwise (also when reading or hashing fails).
HANDLE OpenIfUnchanged(const AnsiString& path, std::uint64_t size, const RecordDigest& digest);
