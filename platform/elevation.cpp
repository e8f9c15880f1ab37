#include "platform/elevation.h"

#include <windows.h>

#include "platform/owned_handle.h"

bool TokenElevated() {
  HANDLE opened;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return true;
  OwnedHandle token(opened);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL known =
      GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size);
  return !known || elevation.TokenIsElevated != 0;
}
