// A planted bcrypt.dll, built as bcrypt.dll and put beside a setup program the way an attacker of
// the same user would put one into a Downloads folder: when a process loads it, it leaves a
// marker file beside itself (bcrypt.dll.loaded, holding the program's path) and then does the
// real bcrypt's work, so that a program that loads it runs on as if nothing had happened.
//
// The calls that SHA-256 and the random bits make are passed on to the system's bcrypt.dll, loaded
// by its full path in the system folder on first use (not from DllMain, where loading a library
// is not allowed). Exported under their plain names (linked with --kill-at).
#include <windows.h>

#include "dll_marker.h"

namespace {

using Status = LONG;

HMODULE RealBcrypt() {
  static HMODULE real = [] {
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH - 16);
    if (length == 0 || length >= MAX_PATH - 16) return HMODULE{};
    lstrcatW(path, L"\\bcrypt.dll");
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }();
  return real;
}

template <class Function>
Function Real(const char* name) {
  HMODULE real = RealBcrypt();
  return real ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(real, name)))
              : nullptr;
}

constexpr Status kNotFound = static_cast<Status>(0xC0000225);  // STATUS_NOT_FOUND

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMarker(self);
  return TRUE;
}

__declspec(dllexport) Status WINAPI
    BCryptOpenAlgorithmProvider(void** algorithm, LPCWSTR id, LPCWSTR implementation, ULONG flags) {
  auto real = Real<Status(WINAPI*)(void**, LPCWSTR, LPCWSTR, ULONG)>("BCryptOpenAlgorithmProvider");
  return real ? real(algorithm, id, implementation, flags) : kNotFound;
}

__declspec(dllexport) Status WINAPI BCryptCloseAlgorithmProvider(void* algorithm, ULONG flags) {
  auto real = Real<Status(WINAPI*)(void*, ULONG)>("BCryptCloseAlgorithmProvider");
  return real ? real(algorithm, flags) : kNotFound;
}

__declspec(dllexport) Status WINAPI
    BCryptCreateHash(void* algorithm, void** hash, UCHAR* object, ULONG object_size, UCHAR* secret,
                     ULONG secret_size, ULONG flags) {
  auto real =
      Real<Status(WINAPI*)(void*, void**, UCHAR*, ULONG, UCHAR*, ULONG, ULONG)>("BCryptCreateHash");
  return real ? real(algorithm, hash, object, object_size, secret, secret_size, flags) : kNotFound;
}

__declspec(dllexport) Status WINAPI
    BCryptHashData(void* hash, UCHAR* input, ULONG size, ULONG flags) {
  auto real = Real<Status(WINAPI*)(void*, UCHAR*, ULONG, ULONG)>("BCryptHashData");
  return real ? real(hash, input, size, flags) : kNotFound;
}

__declspec(dllexport) Status WINAPI
    BCryptFinishHash(void* hash, UCHAR* output, ULONG size, ULONG flags) {
  auto real = Real<Status(WINAPI*)(void*, UCHAR*, ULONG, ULONG)>("BCryptFinishHash");
  return real ? real(hash, output, size, flags) : kNotFound;
}

__declspec(dllexport) Status WINAPI BCryptDestroyHash(void* hash) {
  auto real = Real<Status(WINAPI*)(void*)>("BCryptDestroyHash");
  return real ? real(hash) : kNotFound;
}

__declspec(dllexport) Status WINAPI
    BCryptGenRandom(void* algorithm, UCHAR* buffer, ULONG size, ULONG flags) {
  auto real = Real<Status(WINAPI*)(void*, UCHAR*, ULONG, ULONG)>("BCryptGenRandom");
  return real ? real(algorithm, buffer, size, flags) : kNotFound;
}

}  // extern "C"
