// Where the program's DLLs come from. A program that runs with administrator rights from a
// folder others can write to (a Downloads folder) must never load a DLL from its own folder.
//
// HardenDllSearch runs first at start-up, before any window or library call that could load a
// DLL late. Where kernel32 has SetDefaultDllDirectories (Windows 8 and later, 7 and Vista with
// KB2533623), every later DLL search is limited to the system folder. Where it does not, the
// search keeps the program's folder first, and the other well-known way is taken: the current
// folder is taken out of the search (SetDllDirectoryW with an empty text) and every DLL that the
// program's imports load late is loaded now by its full path in the system folder
// (kLateLoadedDlls): a later load by name then finds the one already loaded and searches nowhere.
// Loaded libraries are kept for the life of the process.
#pragma once

#include <windows.h>

using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);

// kernel32's SetDefaultDllDirectories, looked up at run time; null where this Windows lacks it.
SetDefaultDllDirectoriesCall FindSetDefaultDllDirectories();

// Hardens the search with `set_default_dll_directories` when there is one, else by preloading
// (above). Returns true when the search is limited to the system folder, false after preloading.
// Programs pass nothing; a test build passes null to take the way of a Windows without the call.
bool HardenDllSearch(
    SetDefaultDllDirectoriesCall set_default_dll_directories = FindSetDefaultDllDirectories());

// What the last HardenDllSearch returned; false before it has run.
bool DllSearchLimitedToSystem();

// A system DLL loaded from the system folder only, never from beside the program: with
// LOAD_LIBRARY_SEARCH_SYSTEM32, or by its full path in the system folder on a Windows that does
// not know the flag (its own imports then also come from the system folder first). Null when it
// cannot be loaded there.
HMODULE LoadSystemLibrary(const wchar_t* name);

// The function `name` of a DLL already loaded (from the system folder), as a pointer of type
// Call; null when the module is null or lacks the function.
template <typename Call>
Call LoadedFunction(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
