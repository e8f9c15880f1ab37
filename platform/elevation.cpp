/*
 * Reads one-DWORD facts of this process's token; TokenElevated counts an unreadable token as
 * elevated.
 */
#include "platform/elevation.h"

bool TokenDword(TOKEN_INFORMATION_CLASS which, DWORD& value) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // Only a DWORD-sized buffer is offered, so a class whose information is larger fails here.
  BOOL known = GetTokenInformation(token, which, &value, sizeof value, &size);
  CloseHandle(token);
  return known;
}

bool TokenElevated() {
  DWORD elevated = 0;  // TOKEN_ELEVATION's one member
  return !TokenDword(TokenElevation, elevated) || elevated != 0;
}
