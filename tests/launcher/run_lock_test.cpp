// The run lock's decision: taken when free or abandoned by a copy that died, refused with
// ESetupRunning after the wait when another run holds the mutex, a second stage's run is marked
// or another kind of object holds the mutex's name, and let go again in every case. Another run
// is played by a thread of this program (a mutex lets its owning thread in again, so the lock is
// always tried from another thread than its holder's).
#include "launcher/run_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "expect_raises.h"

namespace {

constexpr char kRunning[] = "Das Setup wird bereits ausgef\xfchrt.";  // in the ANSI code page
constexpr DWORD kShortWait = 300;

// What a second thread gets when it tries the run lock's mutex without waiting.
DWORD TryMutexFromAnotherThread() {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, RunLockName().c_str());
    if (!mutex) return;
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
  }).join();
  return result;
}

// Another run: a thread that takes the mutex and keeps it until Stop, then lets it go, or ends
// without letting it go (abandons it) when `abandon`. Its handle of the mutex is closed at the
// end of the test, not before: an abandoned mutex stays so only while a handle keeps it, and
// none may stay past the test (the name would be taken for every later one).
class OtherRun {
 public:
  explicit OtherRun(bool abandon) {
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, taken, abandon] {
      mutex_ = CreateMutexA(nullptr, FALSE, RunLockName().c_str());
      if (mutex_) WaitForSingleObject(mutex_, INFINITE);
      SetEvent(taken);
      if (abandon) return;  // the owner thread is gone without letting it go
      WaitForSingleObject(stop_, INFINITE);
      ReleaseMutex(mutex_);
    });
    WaitForSingleObject(taken, INFINITE);
    CloseHandle(taken);
    if (abandon) Stop();
  }
  ~OtherRun() {
    Stop();
    if (mutex_) CloseHandle(mutex_);
  }
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
  }

 private:
  HANDLE stop_;
  HANDLE mutex_ = nullptr;
  std::thread thread_;
};

TEST(RunLock, IsTakenWhenFreeAndLetGoAtTheEnd) {
  {
    RunLock run(kShortWait);
    EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(RunLock, TakesOverALockAbandonedByACopyThatDied) {
  OtherRun died(/*abandon=*/true);
  {
    RunLock run(kShortWait);
    EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(RunLock, RefusesWhileAnotherRunHoldsIt) {
  OtherRun running(/*abandon=*/false);
  ExpectRaises<ESetupRunning>([] { RunLock run(kShortWait); }, kRunning);
  running.Stop();
  EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(RunLock, RefusesWhileASecondStageRunsAndLetsTheMutexGo) {
  HANDLE stage = CreateEventA(nullptr, TRUE, FALSE, StageRunName().c_str());
  ASSERT_NE(stage, nullptr);
  ExpectRaises<ESetupRunning>([] { RunLock run(kShortWait); }, kRunning);
  EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(stage);  // the second stage has ended
  RunLock run(kShortWait);
}

// Another kind of object at the lock's name makes the mutex impossible to have: that is a lock in
// use, never a run without one. Once the name is free again, the lock is taken as usual.
TEST(RunLock, RefusesWhileAnotherKindOfObjectHoldsItsName) {
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, RunLockName().c_str());
  ASSERT_NE(squatter, nullptr);
  ASSERT_EQ(CreateMutexA(nullptr, FALSE, RunLockName().c_str()), nullptr)
      << "a mutex can be made beside an event of the same name";
  ExpectRaises<ESetupRunning>([] { RunLock run(kShortWait); }, kRunning);
  CloseHandle(squatter);
  RunLock run(kShortWait);
  EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Another kind of object at the second stage's name (a mutex, a semaphore: no event can be made
// there) counts as a second stage running, as the mark does: the run is refused after its wait,
// and the run lock's mutex is let go again.
TEST(RunLock, RefusesWhileAnotherKindOfObjectHoldsTheSecondStagesName) {
  struct Case {
    const char* label;
    HANDLE (*make)(const char* name);
  };
  const Case cases[] = {
      {"a mutex", [](const char* name) { return CreateMutexA(nullptr, FALSE, name); }},
      {"a semaphore", [](const char* name) { return CreateSemaphoreA(nullptr, 1, 1, name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HANDLE squatter = c.make(StageRunName().c_str());
    ASSERT_NE(squatter, nullptr);
    ExpectRaises<ESetupRunning>([] { RunLock run(kShortWait); }, kRunning);
    EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the run lock stayed taken after the refusal";
    CloseHandle(squatter);
  }
  RunLock run(kShortWait);  // the name free again: taken as usual
}

// A wait for the mutex that fails (WAIT_FAILED) is no lock taken: the run is refused, whether
// another run holds the lock or not, and holds nothing afterwards. The failure comes from the
// wait given to the lock; its waits for the time alone go on as usual.
DWORD WINAPI FailsOnHandles(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds,
                            DWORD wake_mask) {
  if (count == 0) return MsgWaitForMultipleObjects(count, handles, all, milliseconds, wake_mask);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

TEST(RunLock, AWaitThatFailsIsNoLockTaken) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "another run holds the lock" : "the lock is free");
    {
      OtherRun running(/*abandon=*/false);
      if (!held) running.Stop();
      ExpectRaises<ESetupRunning>([] { RunLock run(kShortWait, FailsOnHandles); }, kRunning);
    }
    EXPECT_EQ(TryMutexFromAnotherThread(), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the run lock stayed taken after the refusal";
  }
}

// The wait of a copy that finds the lock held is the few seconds the box is promised after, not
// a wait without end: with the wait the program uses, the box comes within 30 s.
TEST(RunLock, AHeldLockEndsInTheBoxWithinAFewSeconds) {
  OtherRun running(/*abandon=*/false);
  DWORD start = GetTickCount();
  ExpectRaises<ESetupRunning>([] { RunLock run; }, kRunning);
  DWORD waited = GetTickCount() - start;
  EXPECT_LT(waited, 30000u) << "the box came after " << waited << " ms";
}

// The mark lives as long as the process it was put into, not as long as the launcher.
TEST(MarkStageRun, TheMarkEndsWithTheProcess) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  char command[] = "cmd.exe /c exit";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             nullptr, &startup, &process));
  MarkStageRun(process.hProcess);
  HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, StageRunName().c_str());
  EXPECT_NE(seen, nullptr) << "no mark while the process lives";
  if (seen) CloseHandle(seen);
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  seen = OpenEventA(SYNCHRONIZE, FALSE, StageRunName().c_str());
  EXPECT_EQ(seen, nullptr) << "the mark outlived the process";
  if (seen) CloseHandle(seen);
}

}  // namespace
