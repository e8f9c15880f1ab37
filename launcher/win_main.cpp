// The program's entry: Windows starts WinMain, the platform's start-up runs the launch sequence
// (exit code 0, or 1 after the error box of an uncaught exception). Linked into each program, not
// kept in the launcher's library, so that the linker never has to be told to look for it.
#include <windows.h>

#include "launcher/launch_sequence.h"
#include "platform/startup.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return RunApplication(LaunchInstaller);
}
