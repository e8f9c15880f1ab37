// The launch sequence: the whole of one run of BrannockSetup.exe.
//
// Finds each payload row once and checks it against the program's integrity record (when it has
// one; a row or the record held in more than one language is refused), ends with the box when
// another run or its second stage is in progress (after a wait of a few seconds), makes the working
// folder under the user's temp folder, refuses it when it is a link and holds it open, writes the
// seven payload files of PayloadTable into it from the bytes it checked (every path built from the
// held folder's resolved path), expands the second-stage installer Brannock.ex_ into Brannock.exe
// and asks the shell to start it in the working folder, without waiting. Every file goes in under a
// fresh name and is then moved onto its own (fresh_file.h); Brannock.ex_ and its expansion are held
// open from their creation, read and written through their handles only, and Brannock.exe is
// started only when it is, byte for byte, the expansion that was checked. Reads no command line and
// passes nothing on. Every failure ends the run through the error box (exit code 1): a damaged
// setup, a refused folder, a file that cannot be written, an expansion that fails, a Brannock.exe
// that cannot be replaced, a start that fails. A stale or planted Brannock.exe is never started.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include "platform/exception.h"
#include "setup/setup_layout.h"

// The second stage could not be expanded or started.
BRANNOCK_EXCEPTION_CLASS(EInstallerError, Exception);

void LaunchInstaller();

// The same run, with the second stage started by `start` instead of ShellExecuteExA (tests: it
// sees what the launcher holds at that moment).
using StageStart = BOOL(WINAPI*)(LPSHELLEXECUTEINFOA start);
void LaunchInstaller(StageStart start);
