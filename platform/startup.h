// Start-up of a Windows program built on our small framework.
//
// RunApplication is what WinMain calls: it hardens the DLL search (dll_search.h), takes the module
// handle, creates the application object with its window, runs the program's main sequence and
// turns an exception that nothing caught into the error box (error_report.h). It returns the
// process's exit code: 0 when the sequence returned, 1 after an uncaught exception (once the box is
// closed).
#pragma once

#include <windows.h>

#include "platform/dll_search.h"
#include "platform/main_instance.h"

// `set_default_dll_directories` is what HardenDllSearch is given (dll_search.h): programs pass
// nothing; a test build passes null to run as on a Windows without SetDefaultDllDirectories.
int RunApplication(
    void (*main_sequence)(),
    SetDefaultDllDirectoriesCall set_default_dll_directories = FindSetDefaultDllDirectories());
