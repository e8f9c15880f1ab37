#include "tool_support/temporary_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

// Commit's failure where OUTPUT is not to be replaced and a file came to stand there.
constexpr char kAlreadyThere[] =
    "already there (put there while the file was written); left as it is";

#ifndef _WIN32
// The temporary files removed on signals: a build's setup and a copy of its second stage handed
// to a signing command live at the same time. Fixed buffers, since the handler may only call
// async-signal-safe functions.
struct SignalSlot {
  char name[4096];
  volatile std::sig_atomic_t live;
};
SignalSlot g_slots[2];
// When set, asked first whether the file of slot 0 is there to be removed (RemoveOnSignal).
bool (*volatile g_in_progress)() = nullptr;

extern "C" void RemoveTemporaryAndDie(int signal_number) {
  bool (*in_progress)() = g_in_progress;
  for (std::size_t slot = 0; slot < std::size(g_slots); ++slot) {
    if (!g_slots[slot].live) continue;
    if (slot == 0 && in_progress != nullptr && !in_progress()) continue;
    unlink(g_slots[slot].name);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void InstallCleanupHandlers() {
  for (int signal_number : kCleanupSignals) std::signal(signal_number, RemoveTemporaryAndDie);
}

// Holds back the signals above while it lives: one that arrives meanwhile is delivered at the
// end, once the temporary files and their slots agree again.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kCleanupSignals) sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};
#endif

}  // namespace

#ifndef _WIN32
namespace {

// Takes a free slot for `name` (signals held by the caller); -1 when every slot is taken.
int TakeSlot(const std::string& name) {
  for (std::size_t slot = 0; slot < std::size(g_slots); ++slot) {
    if (g_slots[slot].live) continue;
    std::memcpy(g_slots[slot].name, name.c_str(), name.size() + 1);
    if (slot == 0) g_in_progress = nullptr;
    return static_cast<int>(slot);
  }
  return -1;
}

}  // namespace
#endif

TemporaryOutput::TemporaryOutput(const fs::path& target, const TemporaryOutputKind& kind)
    : target_(target), kind_(kind) {
  std::error_code error;
  if (fs::is_directory(target, error)) Fail(target, "is a folder");
  if (kind.fixed_suffix != nullptr) {
    path_ = target;
    path_.replace_filename(fs::path(u8".") += target.filename() += kind.fixed_suffix);
#ifdef _WIN32
    // Made fresh (CREATE_NEW), no file already there opened: nothing is written through a link
    // or a second name planted there. A name taken is left as it is and refused: a link cannot
    // be told from what it points to everywhere (Wine shows a Unix link as its target, and
    // deleting it deletes the target), and the system removes our own temporary however its
    // run ends (MarkForDeletion).
    file_.Reset(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.IsOpen() &&
        (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
      Fail(path_,
           "is in the way (left by an interrupted run, or put there); remove it and run "
           "again");
    }
    if (!file_.IsOpen()) {
      Fail(target, "cannot create: " + SystemErrorText());
    }
    // Until Commit the system deletes it when it is closed, however the process ends (Ctrl-C,
    // a crash, TerminateProcess).
    if (kind.removed_on_signal) MarkForDeletion(true);
#else
    std::string name = path_.string();
    if (kind.removed_on_signal) {
      if (name.size() >= sizeof g_slots[0].name) Fail(target, "name too long");
      InstallCleanupHandlers();
    }
    {
      // A signal between the creation and the flag would leave the file behind.
      SignalsHeld held;
      if (kind.removed_on_signal && (slot_ = TakeSlot(name)) < 0) {
        Fail(target, "cannot create: too many temporary files at once");
      }
      unlink(path_.c_str());
      file_.Reset(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file_.IsOpen() && slot_ >= 0) g_slots[slot_].live = 1;
    }
    if (!file_.IsOpen()) {
      Fail(target, "cannot create: " + SystemErrorText());
    }
#endif
    return;
  }
#ifdef _WIN32
  Fail(target, "cannot create: no unique temporary names here");
#else
  if (kind.removed_on_signal) {
    InstallCleanupHandlers();
  }
  std::string pattern =
      (fs::path(target).replace_filename(fs::path(".") += target.filename()) += ".XXXXXX").string();
  char name[sizeof g_slots[0].name];
  if (pattern.size() >= sizeof name) Fail(target, "name too long");
  std::memcpy(name, pattern.c_str(), pattern.size() + 1);
  int error_number = 0;
  {
    // A signal between the creation and the flag would leave the file behind.
    SignalsHeld held;
    file_.Reset(mkstemp(name));
    error_number = errno;
    if (file_.IsOpen() && kind.removed_on_signal) {
      slot_ = TakeSlot(name);
      if (slot_ >= 0) g_slots[slot_].live = 1;
    }
  }
  if (!file_.IsOpen()) Fail(target, std::string("cannot create: ") + std::strerror(error_number));
  path_ = name;
  if (kind.removed_on_signal && slot_ < 0) Fail(target, "cannot create: too many temporary files");
#endif
}

TemporaryOutput::~TemporaryOutput() {
  file_.Close();  // before the removal, which Windows refuses for an open file
  if (committed_ || path_.empty()) return;
#ifdef _WIN32
  std::error_code error;
  fs::remove(path_, error);
#else
  SignalsHeld held;
  unlink(path_.c_str());
  if (slot_ >= 0) g_slots[slot_].live = 0;
#endif
}

void TemporaryOutput::Write(std::span<const std::uint8_t> bytes) {
  WriteAll(file_.Get(), bytes, Shown(target_));
}

#ifdef _WIN32
namespace {

// Runs `transfer` (a ReadFile or WriteFile at the file pointer) at `offset`, the file pointer
// put back after it: the file's sequential writes go on where they were.
template <class Transfer>
bool AtOffset(HANDLE file, std::uint64_t offset, Transfer transfer) {
  LARGE_INTEGER to, end;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, {}, &end, FILE_CURRENT) &&
         SetFilePointerEx(file, to, nullptr, FILE_BEGIN) && transfer() &&
         SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
}

}  // namespace
#endif

void TemporaryOutput::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
  DWORD put = 0;
  if (!AtOffset(file_.Get(), offset, [&] {
        return WriteFile(file_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                         nullptr) &&
               put == bytes.size();
      })) {
    Fail(target_, "cannot write: " + SystemErrorText());
  }
#else
  if (pwrite(file_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(bytes.size())) {
    Fail(target_, "cannot write: " + SystemErrorText());
  }
#endif
}

std::size_t TemporaryOutput::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
#ifdef _WIN32
  DWORD got = 0;
  if (!AtOffset(file_.Get(), offset, [&] {
        return ReadFile(file_.Get(), buffer,
                        static_cast<DWORD>(std::min<std::size_t>(count, 1 << 30)), &got, nullptr);
      })) {
    Fail(target_, "cannot read: " + SystemErrorText());
  }
  return got;
#else
  for (;;) {
    ssize_t got = pread(file_.Get(), buffer, count, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Fail(target_, "cannot read: " + SystemErrorText());
  }
#endif
}

void TemporaryOutput::HandOver() {
#ifdef _WIN32
  bool flushed = FlushFileBuffers(file_.Get());
  // Closed now, the file must stay for the command that works on it.
  if (kind_.removed_on_signal && kind_.fixed_suffix != nullptr) MarkForDeletion(false);
  if (!file_.Close() || !flushed) Fail(target_, "cannot write: " + SystemErrorText());
#else
  if (!file_.Close()) Fail(target_, "cannot write: " + SystemErrorText());
#endif
}

void TemporaryOutput::Commit() {
#ifdef _WIN32
  if (file_.IsOpen()) {
    bool flushed = FlushFileBuffers(file_.Get());
    if (kind_.removed_on_signal && kind_.fixed_suffix != nullptr) MarkForDeletion(false);
    if (!file_.Close() || !flushed) Fail(target_, "cannot write: " + SystemErrorText());
  }
  DWORD replace = kind_.replace_existing ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(path_.c_str(), target_.c_str(), replace | MOVEFILE_WRITE_THROUGH)) {
    if (!kind_.replace_existing &&
        (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)) {
      FailIo(target_, kAlreadyThere);
    }
    Fail(target_, "cannot replace: " + SystemErrorText());
  }
#else
  mode_t mask = umask(0);
  umask(mask);
  mode_t mode = kind_.permissions & ~mask;
  if (file_.IsOpen()) {
    if (fchmod(file_.Get(), mode) != 0) {
      Fail(target_, "cannot set permissions: " + SystemErrorText());
    }
    if (kind_.durable && fsync(file_.Get()) != 0) {
      Fail(target_, "cannot write: " + SystemErrorText());
    }
    if (!file_.Close()) Fail(target_, "cannot write: " + SystemErrorText());
  } else if (chmod(path_.c_str(), mode) != 0) {
    // Handed over to a command, which may have put a file of its own at the name.
    Fail(target_, "cannot set permissions: " + SystemErrorText());
  }
  SignalsHeld held;
  if (!kind_.replace_existing) {
    // Renamed only where no name stands: renameat2's RENAME_NOREPLACE, or where the file system
    // has no such rename, a second link made to the file (which fails on a name taken) and the
    // temporary name removed.
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
      bool unsupported = errno == EINVAL || errno == ENOSYS;
      if (!unsupported || link(path_.c_str(), target_.c_str()) != 0) {
        if (errno == EEXIST) FailIo(target_, kAlreadyThere);
        Fail(target_, "cannot replace: " + SystemErrorText());
      }
      unlink(path_.c_str());
    }
  } else if (rename(path_.c_str(), target_.c_str()) != 0) {
    Fail(target_, "cannot replace: " + SystemErrorText());
  }
  if (slot_ >= 0) g_slots[slot_].live = 0;
#endif
  committed_ = true;
}

#ifdef _WIN32
void TemporaryOutput::MarkForDeletion(bool remove) {
  FILE_DISPOSITION_INFO disposition{remove};
  if (!SetFileInformationByHandle(file_.Get(), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    Fail(target_, "cannot write: " + SystemErrorText());
  }
}
#endif

#ifndef _WIN32
void RemoveOnSignal(const fs::path& path, bool (*in_progress)()) {
  std::string name = path.string();
  if (name.size() >= sizeof g_slots[0].name) Fail(path, "name too long");
  SignalsHeld held;
  std::memcpy(g_slots[0].name, name.c_str(), name.size() + 1);
  g_in_progress = in_progress;
  g_slots[0].live = 1;
  InstallCleanupHandlers();
}
#endif
