// The launch sequence's holds, seen from the moment the second stage is started: the working
// folder cannot be renamed or opened for deletion, and the run lock cannot be taken by a second
// copy. A run started by the shell cannot see this reliably (the holds end right after the
// start), so the start is replaced here and looks while the launcher waits for it. The program
// carries the real payload, without an integrity record.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/launch_sequence.h"
#include "platform/exception.h"
#include "platform/startup.h"
#include "setup/setup_layout.h"
#include "test_support.h"

namespace {

const std::string kRunLockName = std::string("Local\\") + WorkFolderPrefix + InstallerTitle;

// What another process of the user would try on the working folder, as seen by a start.
struct Seen {
  int starts = 0;
  std::string folder;
  std::string file;
  bool renamed = false;
  bool opened_for_delete = false;
  DWORD run_lock_wait = WAIT_FAILED;
};
Seen g_seen;

bool Rename(const std::string& folder) {
  std::string moved = folder + ".moved";
  if (!MoveFileA(folder.c_str(), moved.c_str())) return false;
  MoveFileA(moved.c_str(), folder.c_str());
  return true;
}

bool OpenForDelete(const std::string& folder) {
  HANDLE other =
      CreateFileA(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  CloseHandle(other);
  return true;
}

// Takes the run lock as a second copy would, but without waiting, on a thread of its own (the
// launcher's own thread owns it, and a mutex lets its owner in again).
DWORD WINAPI TryRunLock(LPVOID result) {
  DWORD& wait = *static_cast<DWORD*>(result);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kRunLockName.c_str());
  if (!mutex) return 0;
  wait = WaitForSingleObject(mutex, 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}
DWORD RunLockWait() {
  DWORD wait = WAIT_FAILED;
  HANDLE thread = CreateThread(nullptr, 0, TryRunLock, &wait, 0, nullptr);
  if (!thread) return WAIT_FAILED;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return wait;
}

// Looks, then reports a started program without a process handle (nothing is run).
BOOL WINAPI LookAndStart(LPSHELLEXECUTEINFOA start) {
  ++g_seen.starts;
  g_seen.folder = start->lpDirectory;
  g_seen.file = start->lpFile;
  g_seen.renamed = Rename(g_seen.folder);
  g_seen.opened_for_delete = OpenForDelete(g_seen.folder);
  g_seen.run_lock_wait = RunLockWait();
  start->hInstApp = reinterpret_cast<HINSTANCE>(33);
  start->hProcess = nullptr;
  return TRUE;
}

std::string g_error;

TEST(LaunchInstaller, HoldsTheWorkingFolderAndTheRunLockUntilTheSecondStageIsStarted) {
  // A temp folder of the test's own: under Wine every elevated run moves the working folder an
  // earlier run left aside (Wine cannot show that it is administrators-only).
  ScratchDir temp;
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", temp.Path().c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("TEMP", temp.Path().c_str()));
  int exit_code = RunApplication([] {
    try {
      LaunchInstaller(LookAndStart);
    } catch (const Exception& error) {
      g_error = std::string(error.ClassName()) + ": " + error.Message().c_str();
    }
  });
  ASSERT_EQ(exit_code, 0);
  ASSERT_EQ(g_error, "");
  ASSERT_EQ(g_seen.starts, 1);
  EXPECT_EQ(g_seen.file, g_seen.folder + "\\" + InstallerTargetName);
  EXPECT_FALSE(g_seen.renamed) << g_seen.folder << " was renamed while the second stage started";
  EXPECT_FALSE(g_seen.opened_for_delete) << g_seen.folder << " was opened for deletion";
  EXPECT_EQ(g_seen.run_lock_wait, static_cast<DWORD>(WAIT_TIMEOUT))
      << "a second copy could take the run lock while the second stage started";

  // Once the run is over, both are free: the checks above can see a release.
  EXPECT_TRUE(Rename(g_seen.folder)) << g_seen.folder;
  EXPECT_TRUE(OpenForDelete(g_seen.folder)) << g_seen.folder;
  EXPECT_EQ(RunLockWait(), static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
