// Whether this process runs with administrator rights given by elevation.
#pragma once

#include <windows.h>

// The token's TokenElevation; when Windows cannot say, the careful answer: elevated.
bool TokenElevated();

// A piece of information of this process's token that is one DWORD (TokenElevation,
// TokenSessionId) into `value`; false when Windows cannot say.
bool TokenDword(TOKEN_INFORMATION_CLASS which, DWORD& value);
