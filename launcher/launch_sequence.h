// The launch sequence: the whole of one run of BrannockSetup.exe. It reads no command line and
// passes nothing on. In this order:
//
// 1. The run lock (run_lock.h): while another run or the second stage it started is in progress,
//    the box after a wait of a few seconds.
// 2. Each payload row is found once and checked against the program's integrity record, when it
//    has one; a row or the record held in more than one language is refused (integrity_check.h).
// 3. The working folder under the user's temp folder is made or opened, refused when it is a
//    link, and held open from then on (work_folder.h); every path below is built from the held
//    folder's resolved path.
// 4. The seven payload files of PayloadTable are written into it from the bytes checked in 2,
//    each under a fresh name and then moved onto its own (fresh_file.h).
// 5. Brannock.ex_ is expanded into Brannock.exe. Both are held open from their creation and read
//    and written through their handles only; the expansion is hashed as it is written and checked.
// 6. Brannock.exe is opened again, checked byte for byte against the expansion and held until the
//    start has returned; it is started in the working folder without waiting (see StageStart),
//    and the started process is given a handle of the working folder (no delete sharing), so the
//    folder cannot be renamed or replaced while it runs.
//
// Once the run has taken a second, its progress through 2, 4 and 5 shows on the taskbar button;
// it is cleared before the start (run_progress.h).
//
// Every failure ends the run through the error box (exit code 1): a damaged setup, a refused
// folder, a file that cannot be written, an expansion that fails, a Brannock.exe that cannot be
// replaced, a start that fails. A stale or planted Brannock.exe is never started.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include "launcher/run_progress.h"
#include "platform/exception.h"
#include "setup/setup_layout.h"

// The second stage could not be expanded or started.
BRANNOCK_EXCEPTION_CLASS(EInstallerError, Exception);

void LaunchInstaller();

// How the second stage is started, replaceable (tests: they see which way is taken for which
// token and what the launcher holds at that moment; Wine runs every program elevated and starts
// programs directly, whatever the shell's associations say).
//
// Not elevated, the shell "opens" the program with empty parameters (`shell`), as users and
// callers know it. Elevated, the shell is not asked: its "open" of a program resolves the
// program class through HKCR, which lays the user's own HKCU\Software\Classes over the
// machine's, so a process of the user could name a program of its own to be run with our rights.
// `process` (CreateProcessW) starts the file itself: its full path in UTF-16, a command line of
// just that path in quotes, the working folder as its current folder, no handles inherited. It is
// created suspended and runs only once it holds the working folder: a start that cannot be given
// that hold is ended again and reported as failed. `hold` puts the folder's handle into the
// started process (DuplicateHandle; tests see when it comes and make it fail).
struct StageStart {
  bool (*elevated)();
  BOOL(WINAPI* shell)(LPSHELLEXECUTEINFOA start);
  BOOL(WINAPI* process)
  (LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
   BOOL inherit_handles, DWORD flags, LPVOID environment, LPCWSTR current_folder,
   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started);
  BOOL(WINAPI* hold)
  (HANDLE from_process, HANDLE handle, HANDLE to_process, LPHANDLE copy, DWORD access, BOOL inherit,
   DWORD options) = DuplicateHandle;
};
// `display` and `clock` are where the run's progress goes and its time comes from (run_progress.h):
// by default the application window's taskbar button and GetTickCount.
void LaunchInstaller(const StageStart& start, ProgressDisplay* display = nullptr,
                     RunProgress::Clock clock = GetTickCount);
