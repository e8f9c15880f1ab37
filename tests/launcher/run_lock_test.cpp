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
// without letting it go (abandons it) when `abandon`.
class OtherRun {
 public:
  explicit OtherRun(bool abandon) {
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, taken, abandon] {
      HANDLE mutex = CreateMutexA(nullptr, FALSE, RunLockName().c_str());
      if (mutex) WaitForSingleObject(mutex, INFINITE);
      SetEvent(taken);
      if (abandon) return;  // the mutex handle stays open; the owner thread is gone
      WaitForSingleObject(stop_, INFINITE);
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    });
    WaitForSingleObject(taken, INFINITE);
    CloseHandle(taken);
    if (abandon) Stop();
  }
  ~OtherRun() { Stop(); }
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
