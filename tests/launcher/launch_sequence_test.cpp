// The launch sequence's holds, seen from the moment the second stage is started: the working
// folder cannot be renamed or opened for deletion, Brannock.exe cannot be opened for writing,
// and the run lock cannot be taken by a second copy; and what the shell's answer means. A run
// started by the shell cannot see this reliably (the holds end right after the start), so the
// start is replaced here and looks while the launcher waits for it. The program carries the real
// payload, without an integrity record.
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
  bool file_writable = false;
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

bool OpenForWriting(const std::string& file) {
  HANDLE other = CreateFileA(file.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  CloseHandle(other);
  return true;
}

// What the replaced start answers: its result and the hInstApp it reports.
struct Answer {
  BOOL result;
  INT_PTR inst_app;
};
Answer g_answer;

// Looks, then answers as g_answer says, without a process handle (nothing is run).
BOOL WINAPI LookAndStart(LPSHELLEXECUTEINFOA start) {
  ++g_seen.starts;
  g_seen.folder = start->lpDirectory;
  g_seen.file = start->lpFile;
  g_seen.renamed = Rename(g_seen.folder);
  g_seen.opened_for_delete = OpenForDelete(g_seen.folder);
  g_seen.file_writable = OpenForWriting(g_seen.file);
  g_seen.run_lock_wait = RunLockWait();
  start->hInstApp = reinterpret_cast<HINSTANCE>(g_answer.inst_app);
  start->hProcess = nullptr;
  return g_answer.result;
}

std::string g_error;

// A start that succeeds, and the two ways the shell reports that it did not: FALSE, or TRUE with
// an hInstApp of 32 or less (an error code, here 2: file not found). Each run holds the folder,
// the run lock and Brannock.exe while it starts, and lets go of them afterwards.
TEST(LaunchInstaller, HoldsWhatItStartsUntilTheStartReturnsAndAFailedStartIsAnError) {
  // A temp folder of the test's own: under Wine every elevated run moves the working folder an
  // earlier run left aside (Wine cannot show that it is administrators-only).
  ScratchDir temp;
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", temp.Path().c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("TEMP", temp.Path().c_str()));
  struct Case {
    const char* label;
    Answer answer;
    bool started;
  };
  const Case cases[] = {
      {"started", {TRUE, 33}, true},
      {"the shell reports failure", {FALSE, 33}, false},
      {"TRUE with hInstApp 2", {TRUE, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_seen = Seen();
    g_answer = c.answer;
    g_error.clear();
    int exit_code = RunApplication([] {
      try {
        LaunchInstaller(LookAndStart);
      } catch (const Exception& error) {
        g_error = std::string(error.ClassName()) + ": " + error.Message().c_str();
      }
    });
    ASSERT_EQ(exit_code, 0);
    ASSERT_EQ(g_seen.starts, 1);
    EXPECT_EQ(g_error, c.started ? "" : "EInstallerError: Kann " + g_seen.file + " nicht starten");
    EXPECT_EQ(g_seen.file, g_seen.folder + "\\" + InstallerTargetName);
    EXPECT_FALSE(g_seen.renamed) << g_seen.folder << " was renamed while the second stage started";
    EXPECT_FALSE(g_seen.opened_for_delete) << g_seen.folder << " was opened for deletion";
    EXPECT_FALSE(g_seen.file_writable) << g_seen.file << " could be written while it was started";
    EXPECT_EQ(g_seen.run_lock_wait, static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second copy could take the run lock while the second stage started";

    // Once the run is over, all are free: the checks above can see a release.
    EXPECT_TRUE(Rename(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForDelete(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForWriting(g_seen.file)) << g_seen.file;
    EXPECT_EQ(RunLockWait(), static_cast<DWORD>(WAIT_OBJECT_0));
  }
}

}  // namespace
