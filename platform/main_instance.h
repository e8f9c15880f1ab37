// The running executable's module handle: where the program's own resources (its string table,
// its payload) are looked up.
#pragma once

#include <windows.h>

// GetModuleHandleA with no name: the handle of the program that runs.
HINSTANCE MainInstance();
