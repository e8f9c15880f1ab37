// bcrypt.dll, the system's provider of SHA-256 (sha256.h) and random bits (system_random.h) on
// Windows, loaded on first use from the system folder only.
//
// bcrypt.dll is not one of the DLLs Windows always takes from the system folder (KnownDLLs):
// imported by the program, it would be bound before any of our code runs, from the program's own
// folder first. So it is not imported: LoadBcrypt loads it from the system folder (never from
// beside the program) and takes the calls below from it, once. When it cannot, it raises
// ESystemLibraryError: with text SSystemLibraryError naming bcrypt.dll when the program's string
// table has it (the setup program), else "cannot load bcrypt.dll from the system folder".
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include "platform/exception.h"

BRANNOCK_EXCEPTION_CLASS(ESystemLibraryError, Exception);

struct Bcrypt {
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm;
  decltype(&BCryptCloseAlgorithmProvider) close_algorithm;
  decltype(&BCryptCreateHash) create_hash;
  decltype(&BCryptHashData) hash_data;
  decltype(&BCryptFinishHash) finish_hash;
  decltype(&BCryptDestroyHash) destroy_hash;
  decltype(&BCryptGenRandom) gen_random;
};

// Loaded once, by the first call: the programs that hash run on one thread.
const Bcrypt& LoadBcrypt();

// Raises ESystemLibraryError for the library `name`, as above.
[[noreturn]] void RaiseCannotLoad(const char* name);
