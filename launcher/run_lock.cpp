#include "launcher/run_lock.h"

#include "platform/res_strings.h"
#include "setup/setup_layout.h"

namespace {

// Waits for `handle` (none: only for the time) until `deadline`, answering sent messages
// meanwhile. Returns WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitUntil(HANDLE handle, DWORD deadline) {
  for (;;) {
    auto left = static_cast<LONG>(deadline - GetTickCount());
    DWORD count = handle ? 1 : 0;
    DWORD result = MsgWaitForMultipleObjects(
        count, &handle, FALSE, left > 0 ? static_cast<DWORD>(left) : 0, QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + count) return result;
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // handles them
  }
}

bool StageRuns() {
  HANDLE running = OpenEventA(SYNCHRONIZE, FALSE, StageRunName().c_str());
  if (!running) return false;
  CloseHandle(running);
  return true;
}

}  // namespace

AnsiString RunLockName() {
  return AnsiString("Local\\") + WorkFolderPrefix + InstallerTitle;
}
AnsiString StageRunName() {
  return RunLockName() + ".stage2";
}

RunLock::RunLock(DWORD wait) {
  DWORD deadline = GetTickCount() + wait;
  mutex_ = CreateMutexA(nullptr, FALSE, RunLockName().c_str());
  if (mutex_) {
    // WAIT_ABANDONED_0: a copy that died held it; it is ours now, and its files are written afresh.
    DWORD taken = WaitUntil(mutex_, deadline);
    if (taken == WAIT_FAILED) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
    } else if (taken == WAIT_TIMEOUT) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
      Raise<ESetupRunning>(LoadResString(SSetupRunning));
    }
  }
  // Looked for at least once, however short the wait.
  while (StageRuns()) {
    if (static_cast<LONG>(deadline - GetTickCount()) <= 0) {
      Release();
      Raise<ESetupRunning>(LoadResString(SSetupRunning));
    }
    WaitUntil(nullptr, GetTickCount() + 100);
  }
}

RunLock::~RunLock() {
  Release();
}

void RunLock::Release() {
  if (!mutex_) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
  mutex_ = nullptr;
}

void MarkStageRun(HANDLE process) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, StageRunName().c_str());
  if (!event) return;
  HANDLE remote = nullptr;
  DuplicateHandle(GetCurrentProcess(), event, process, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(event);
}
