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
#include "platform/strings.h"

// A fresh name in the folder of final_path: "~", 12 random hexadecimal digits, ".tmp".
AnsiString FreshNameBeside(const AnsiString& final_path);

// What makes a file the same file whatever its name: volume and file index.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};
// False when Windows cannot tell.
bool IdentityOf(HANDLE file, FileIdentity& identity);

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
