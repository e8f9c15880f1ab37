// Whether the program protects its working folder under Wine as well (work_folder.h): linked into
// each program rather than kept in the launcher's library, so that a test build can differ from
// the shipped stub in this one decision and in nothing else. The shipped stub, and every program
// built without BRANNOCK_PROTECT_UNDER_WINE, runs under Wine as a run without elevation; on
// Windows the value changes nothing.
#include "launcher/work_folder.h"

#ifndef BRANNOCK_PROTECT_UNDER_WINE
#define BRANNOCK_PROTECT_UNDER_WINE 0
#endif

extern const bool kProtectUnderWine = BRANNOCK_PROTECT_UNDER_WINE != 0;
