// A uxtheme.dll planted beside a setup program: user32 and comctl32 load the theme DLL by its name
// when the first window is made, after the program has started, so on a Windows without
// SetDefaultDllDirectories the program's own folder is searched first. This stand-in only leaves
// its marker (dll_marker.h) when loaded; it serves no theme calls, and is not meant to.
#include <windows.h>

#include "dll_marker.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMarker(self);
  return TRUE;
}
