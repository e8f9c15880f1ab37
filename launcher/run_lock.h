// One run at a time for the working folder.
//
// The run lock is a named mutex, held for the whole run. The second stage's run is marked by a
// named event whose only handle, once the launcher has ended, is one put into the second
// stage's process (MarkStageRun): the name exists exactly as long as that process. Both names
// are in the session namespace: another session's user has a working folder of its own.
//
// A copy started while another holds the lock, or while a second stage it started still runs,
// waits a few seconds (a double double-click: the first copy's own run is short) and then ends
// with the box of text SSetupRunning (ESetupRunning, exit code 1) instead of
// waiting without end. A lock abandoned by a copy that died is taken over: its files are written
// afresh. A lock that cannot be had at all counts as one in use: any program of the user can stop
// a run that way, as by holding the mutex, but none can make a run go on without the lock. While
// it waits, the copy answers the messages other programs send to its window (the shell sends some
// to every window while the first copy starts the second stage).
#pragma once

#include <windows.h>

#include "platform/exception.h"
#include "platform/owned_handle.h"
#include "platform/strings.h"

BRANNOCK_EXCEPTION_CLASS(ESetupRunning, Exception);

// "Local\Inst-Brannock_Quernholt" and the same with ".stage2".
AnsiString RunLockName();
AnsiString StageRunName();

// How long a second copy waits for the lock and for the second stage's end, in milliseconds.
inline constexpr DWORD RunLockWait = 5000;

// How the lock waits for its mutex and for the time between looks, answering sent messages
// meanwhile (MsgWaitForMultipleObjects; tests pass one that fails).
using RunLockWaitCall = DWORD(WINAPI*)(DWORD count, const HANDLE* handles, BOOL all,
                                       DWORD milliseconds, DWORD wake_mask);

class RunLock {
 public:
  // Takes the lock within `wait` milliseconds, or raises ESetupRunning. A lock that cannot be
  // had at all (the name held by another kind of object, a wait that fails) is one in use: the
  // run never goes on without it.
  explicit RunLock(DWORD wait = RunLockWait, RunLockWaitCall wait_call = MsgWaitForMultipleObjects);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  void Release();

  OwnedHandle mutex_;  // held only once taken
};

// Marks the second stage's process as running until it ends.
void MarkStageRun(HANDLE process);
