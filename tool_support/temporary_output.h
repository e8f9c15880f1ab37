// The output of a host tool, written to a temporary file beside OUTPUT and put in OUTPUT's place
// only when complete: after a failure OUTPUT is as it was, and no temporary file is left. The one
// writer of the host tools' new files, and the one clean-up of a file on a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tool_support/files.h"

// How a tool's temporary file is made and committed.
struct TemporaryOutputKind {
  // A fixed name ".NAME<fixed_suffix>", made afresh, never followed: on POSIX a leftover of an
  // interrupted run, or a link put there, is removed (the link itself); on Windows, where the
  // system removes our own temporary however the run ends, anything at the name is left as it
  // is and the run fails naming it. Two runs on one OUTPUT at once are not supported. Or, when
  // null, a unique name ".NAME.XXXXXX" (POSIX only).
  const char* fixed_suffix = nullptr;
  // POSIX permissions given before the rename, less the umask: 0755 a program, 0666 data.
  unsigned permissions = 0666;
  // POSIX: the data reach the disk (fsync) before the rename. Windows always flushes.
  bool durable = false;
  // POSIX: SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file, then end the process
  // by the same signal. Two such outputs at a time (a setup, and the copy of its second stage
  // that a signing command works on). Windows (fixed names): the file is marked for
  // deletion on close until Commit, so the system removes it however the process ends (Ctrl-C).
  bool removed_on_signal = false;
  // Whether Commit replaces a file at OUTPUT. When false, a file that stands there (under any
  // name the file system takes for OUTPUT's: on Windows, or in a case-insensitive folder, one that
  // differs only in case) is left as it is and Commit raises EIoError "OUTPUT: already there".
  bool replace_existing = true;
};

class TemporaryOutput {
 public:
  // Raises EToolError "OUTPUT: ..." when OUTPUT is a folder or the file cannot be made.
  TemporaryOutput(const std::filesystem::path& target, const TemporaryOutputKind& kind);
  // Removes the temporary file unless Commit put it in OUTPUT's place.
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  NativeHandle Handle() const { return file_.Get(); }
  // The temporary file's name.
  const std::filesystem::path& Path() const { return path_; }
  void Write(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already written, at `offset` (a field known only at the end).
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Up to `count` bytes written before, from `offset`; 0 at the file's end.
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count);
  // Closes the file, complete, for a command that works on it by its name (Path()) and may put a
  // file of its own there (a signing tool). It is still removed at the end unless committed;
  // on Windows, while it is handed over, a killed process leaves it behind. Nothing is written
  // through the object any more.
  void HandOver();
  // Closes the file, gives it its permissions and renames it over OUTPUT (or, without
  // replace_existing, to OUTPUT where nothing stands; after HandOver: the file at the temporary
  // name, whatever the command put there).
  void Commit();

 private:
#ifdef _WIN32
  void MarkForDeletion(bool remove);
#endif

  std::filesystem::path target_;
  std::filesystem::path path_;
  TemporaryOutputKind kind_;
  NativeFile file_;
  bool committed_ = false;
#ifndef _WIN32
  int slot_ = -1;  // where the signal handler finds its name
#endif
};

#ifndef _WIN32
// For an output that another piece of code creates and writes under its final name (lzhexpand's,
// written by the expansion driver): SIGINT, SIGTERM, SIGHUP and SIGPIPE remove `path` when
// `in_progress()` says it is half written (it must be async-signal-safe), then end the process by
// the same signal, as for a TemporaryOutput. Takes the place of a TemporaryOutput's clean-up: one
// such file, and no TemporaryOutput removed on signals, at a time. Raises EToolError "PATH: name
// too long".
void RemoveOnSignal(const std::filesystem::path& path, bool (*in_progress)());
#endif
