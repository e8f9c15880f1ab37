// The launch sequence: the whole of one run of BrannockSetup.exe.
//
// Makes the working folder under the user's temp folder, refuses it when it is a link and holds
// it open, writes the seven payload files of PayloadTable into it from the program's resources,
// expands the second-stage installer Brannock.ex_ into Brannock.exe and, only when that
// expansion succeeded and Brannock.exe is the file it wrote, asks the shell to start it in the
// working folder, without waiting. Every file goes in under a fresh name and is then moved onto
// its own (fresh_file.h). Reads no command line and passes nothing on.
// A refused folder or an extraction failure is not caught here: it ends the run through the
// error box (exit code 1). A failed expansion is silent: nothing is started and the run ends with
// exit code 0, so a stale or planted Brannock.exe in the folder is never started in place of the
// one just carried.
#pragma once

#include "setup/setup_layout.h"

void LaunchInstaller();
