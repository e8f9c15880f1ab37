// Random bits from the system, for names another process must not foresee (Windows only).
#pragma once

#include <cstddef>

// Fills `data` with bytes from the system's preferred random generator (BCryptGenRandom with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG; on Vista, which lacks that flag, bcrypt's RNG provider), with
// bcrypt.dll loaded from the system folder (bcrypt_library.h). Raises ESystemLibraryError when
// bcrypt.dll cannot be loaded or its generator fails: there is no weaker fallback.
void SystemRandomBytes(void* data, std::size_t size);
