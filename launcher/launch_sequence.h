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

#include "launcher/run_progress.h"
#include "platform/exception.h"
#include "setup/setup_layout.h"

// The second stage could not be expanded or started.
BRANNOCK_EXCEPTION_CLASS(EInstallerError, Exception);

void LaunchInstaller();

// How the second stage is started, replaceable (tests: they see what it is asked with, what the
// launcher holds at that moment, and what a failed start gives).
//
// The shell is never asked. Its "open" of a program resolves the program class through HKCR,
// which lays the user's own HKCU\Software\Classes over the machine's, so a process of the user
// could name a program of its own to be run with our rights. And it elevates: a run without
// elevation (a compatibility layer such as RunAsInvoker, set for the setup by a process of the
// user) would have the consent prompt raised for a second stage that asks for administrator
// rights, and run it elevated from the user's own folder, where any process of the user can put
// a DLL beside it. `process` (CreateProcessW) starts the file itself, with this process's token:
// elevated only when this run is, and then from a folder only administrators can change (see
// work_folder.h). A second stage that asks for elevation cannot be started by a run without it
// (ERROR_ELEVATION_REQUIRED): the start's box. Its full path in UTF-16, a command line of just
// that path in quotes, the working folder as its current folder, no handles inherited. It is
// created suspended and runs only once it holds the working folder: a start that cannot be given
// that hold is ended again and reported as failed. `hold` puts the folder's handle into the
// started process (DuplicateHandle; tests see when it comes and make it fail).
struct StageStart {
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
