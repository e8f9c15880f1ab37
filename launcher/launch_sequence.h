// The launch sequence: the whole of one run of BrannockSetup.exe.
//
// Finds each payload row once and checks it against the program's integrity record (when it has
// one; a row or the record held in more than one language is refused), ends with the box when
// another run or its second stage is in progress (after a wait of a few seconds), makes the working
// folder under the user's temp folder, refuses it when it is a link and holds it open, writes the
// seven payload files of PayloadTable into it from the bytes it checked (every path built from the
// held folder's resolved path), expands the second-stage installer Brannock.ex_ into Brannock.exe
// and starts it in the working folder, without waiting (see StageStart). The started process is
// given a handle of the working folder (no delete sharing), so the folder cannot be renamed or
// replaced while it runs. Every file goes in under a fresh name and is then moved onto its own
// (fresh_file.h); Brannock.ex_ and its expansion are held open from their creation, read and
// written through their handles only, and Brannock.exe is held from its check until the start
// has returned: it is started only when it is, byte for byte, the expansion that was checked.
// Its progress shows on the taskbar button once the run has taken a second, and is cleared before
// the start (run_progress.h). Reads no command line and passes nothing on. Every failure ends the
// run through the error box (exit code 1): a damaged setup, a refused folder, a file that cannot be
// written, an expansion that fails, a Brannock.exe that cannot be replaced, a start that fails. A
// stale or planted Brannock.exe is never started.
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
// that hold is ended again and reported as failed.
struct StageStart {
  bool (*elevated)();
  BOOL(WINAPI* shell)(LPSHELLEXECUTEINFOA start);
  BOOL(WINAPI* process)
  (LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
   BOOL inherit_handles, DWORD flags, LPVOID environment, LPCWSTR current_folder,
   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started);
};
// `display` and `clock` are where the run's progress goes and its time comes from (run_progress.h):
// by default the application window's taskbar button and GetTickCount.
void LaunchInstaller(const StageStart& start, ProgressDisplay* display = nullptr,
                     RunProgress::Clock clock = GetTickCount);
