#include "platform/dll_search.h"

namespace {

// The DLLs that the system DLLs we import load by name after start-up, which a Windows without
// SetDefaultDllDirectories looks for beside the program first. Each is loaded here by its full
// path in the system folder; one that this Windows lacks is not asked for by its system DLLs
// either, and fails here harmlessly. Where each comes from:
// - uxtheme, dwmapi: user32 and comctl32 6 (the manifest's) load the theme DLL when the first
//   window is made (under Wine too: uxtheme at the application window); dwmapi is the window
//   manager's DLL, which the theme DLL uses.
// - ntmarta: advapi32's GetSecurityInfo and SetSecurityInfo (the working folder's owner and
//   DACL) are carried out in it.
// - cryptbase, cryptsp: advapi32's random and crypto functions are carried out there (its
//   SystemFunction036/040/041 and Crypt* forward there); bcryptprimitives: bcrypt's algorithm
//   providers from Windows 7 on, loaded by bcrypt when SHA-256 or the random generator is first
//   used.
// - apphelp, version, userenv, profapi, propsys, sspicli: the application-compatibility check
//   when a program is started, and what shell32's ShellExecuteEx and the lookups of the temp and
//   profile folders load on Vista and 7. Published DLL-planting reports on installers for those
//   versions name them, and other installers preload the same set for the same reason.
constexpr const wchar_t* kLateLoadedDlls[] = {
    L"uxtheme.dll", L"dwmapi.dll",           L"ntmarta.dll", L"cryptbase.dll",
    L"cryptsp.dll", L"bcryptprimitives.dll", L"apphelp.dll", L"version.dll",
    L"userenv.dll", L"profapi.dll",          L"propsys.dll", L"sspicli.dll"};

bool g_search_limited = false;

HMODULE LoadByFullSystemPath(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length + 1 + lstrlenW(name) >= MAX_PATH) return nullptr;
  path[length] = L'\\';
  lstrcpyW(path + length + 1, name);
  // A full path: the loader looks at that file only, and for the DLL's own imports in its folder
  // first.
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

SetDefaultDllDirectoriesCall FindSetDefaultDllDirectories() {
  return LoadedFunction<SetDefaultDllDirectoriesCall>(GetModuleHandleA("kernel32.dll"),
                                                      "SetDefaultDllDirectories");
}

bool HardenDllSearch(SetDefaultDllDirectoriesCall set_default_dll_directories) {
  if (set_default_dll_directories &&
      set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE) {
    return g_search_limited = true;
  }
  g_search_limited = false;
  SetDllDirectoryW(L"");
  for (const wchar_t* name : kLateLoadedDlls) LoadByFullSystemPath(name);
  return false;
}

bool DllSearchLimitedToSystem() {
  return g_search_limited;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // A Windows that does not know the flag yet (Vista, 7 without its update).
  return LoadByFullSystemPath(name);
}
