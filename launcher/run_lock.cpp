#include "launcher/run_lock.h"

#include "platform/owned_handle.h"
#include "platform/res_strings.h"
#include "setup/setup_layout.h"

namespace {

// Waits with `wait` for `handle` (none: only for the time) until `deadline`, answering sent
// messages meanwhile. Returns WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitUntil(RunLockWaitCall wait, HANDLE handle, DWORD deadline) {
  for (;;) {
    auto left = static_cast<LONG>(deadline - GetTickCount());
    DWORD count = handle ? 1 : 0;
    DWORD result =
        wait(count, &handle, FALSE, left > 0 ? static_cast<DWORD>(left) : 0, QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + count) return result;
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // handles them
  }
}

// Whether the mark is there. Asked by making it: only the holder of the run lock asks or marks, so
// an event made here is nobody's and goes again at once. Another kind of object at its name (no
// event can be made) counts as a mark.
bool StageRuns() {
  OwnedHandle event(CreateEventA(nullptr, TRUE, FALSE, StageRunName().c_str()));
  return !event || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Ends the run as one that found the setup in use.
[[noreturn]] void RaiseRunning() {
  Raise<ESetupRunning>(LoadResString(SSetupRunning));
}

}  // namespace

AnsiString RunLockName() {
  return AnsiString("Local\\") + WorkFolderPrefix + InstallerTitle;
}
AnsiString StageRunName() {
  return RunLockName() + ".stage2";
}

RunLock::RunLock(DWORD wait, RunLockWaitCall wait_call) {
  DWORD deadline = GetTickCount() + wait;
  // No mutex at the name: another kind of object holds it (an event, say, of another program of
  // the user). It is asked for again until the deadline; a run without the lock never starts.
  for (;;) {
    mutex_.Reset(CreateMutexA(nullptr, FALSE, RunLockName().c_str()));
    if (mutex_) break;
    if (static_cast<LONG>(deadline - GetTickCount()) <= 0) RaiseRunning();
    WaitUntil(wait_call, nullptr, GetTickCount() + 100);
  }
  // WAIT_ABANDONED_0: a copy that died held it; it is ours now, and its files are written afresh.
  // A timeout, or a wait that fails, is another run in progress.
  DWORD taken = WaitUntil(wait_call, mutex_.Get(), deadline);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED_0) {
    mutex_.Reset();
    RaiseRunning();
  }
  // Looked for at least once, however short the wait.
  while (StageRuns()) {
    if (static_cast<LONG>(deadline - GetTickCount()) <= 0) {
      Release();
      RaiseRunning();
    }
    WaitUntil(wait_call, nullptr, GetTickCount() + 100);
  }
}

RunLock::~RunLock() {
  Release();
}

void RunLock::Release() {
  if (mutex_) ReleaseMutex(mutex_.Get());
  mutex_.Reset();
}

void MarkStageRun(HANDLE process) {
  OwnedHandle event(CreateEventA(nullptr, TRUE, FALSE, StageRunName().c_str()));
  if (!event) return;
  HANDLE remote = nullptr;
  DuplicateHandle(GetCurrentProcess(), event.Get(), process, &remote, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
}
