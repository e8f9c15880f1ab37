// A stand-in for the kernel32 of a Windows that has GetTempPath2W, as a process running as SYSTEM
// sees it: the call gives the SystemTemp folder (exported as GetTempPath2W by system_temp_dll.def).
#include <windows.h>

extern "C" DWORD WINAPI SystemTempPath2(DWORD length, LPWSTR buffer) {
  static const wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp\\";
  constexpr DWORD kChars = sizeof kSystemTemp / sizeof kSystemTemp[0];  // the terminator too
  if (length < kChars) return kChars;
  lstrcpyW(buffer, kSystemTemp);
  return kChars - 1;
}
