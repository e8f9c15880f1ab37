// What a planted DLL does when it is loaded, for the tests that plant one beside a program:
// leaves a marker file beside itself (<its file>.loaded) holding the path of the program that
// loaded it, one line per load.
#pragma once

#include <windows.h>

inline void LeaveMarker(HINSTANCE self) {
  wchar_t path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  lstrcatW(path, L".loaded");
  HANDLE marker = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return;
  char program[MAX_PATH + 2];
  DWORD program_length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  if (program_length < MAX_PATH) {
    program[program_length++] = '\r';
    program[program_length++] = '\n';
    DWORD written = 0;
    WriteFile(marker, program, program_length, &written, nullptr);
  }
  CloseHandle(marker);
}
