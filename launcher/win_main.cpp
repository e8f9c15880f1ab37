// The program's entry: Windows starts WinMain, the platform's start-up runs the launch sequence
// (exit code 0, or 1 after the error box of an uncaught exception). Linked into each program, not
// kept in the launcher's library, so that the linker never has to be told to look for it.
#include <windows.h>

#include "launcher/launch_sequence.h"
#include "platform/startup.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
#ifdef BRANNOCK_TEST_WITHOUT_SET_DEFAULT_DLL_DIRECTORIES
  // A test build only (tests/launcher): runs as on a Windows whose kernel32 lacks
  // SetDefaultDllDirectories, so that the other way of hardening the DLL search is taken.
  return RunApplication(LaunchInstaller, nullptr);
#else
  return RunApplication(LaunchInstaller);
#endif
}
