// SHA-256 (FIPS 180-4) from the system: bcrypt on Windows (the stub and mksetup.exe), OpenSSL's
// libcrypto on the host. None of the hashing is our own code. On Windows also the system's random
// bits, from the same bcrypt.dll. The integrity record's digest is built on it
// (setup/record_digest.h).
//
// Feed the bytes with Update in as many pieces as convenient, then Finish once. A provider that
// cannot be had or fails on the way makes Finish return false; the digest is then not to be used.
//
// On Windows, bcrypt.dll is not imported: the first Sha256 or SystemRandomBytes loads it from the
// system folder only (never from beside the program), and raises ESystemLibraryError when it
// cannot: "Kann die Systembibliothek bcrypt.dll nicht laden" when the program's string table has
// that text (SSystemLibraryError, the setup program), else "cannot load bcrypt.dll from the system
// folder".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/exception.h"

#ifdef _WIN32
BRANNOCK_EXCEPTION_CLASS(ESystemLibraryError, Exception);

// Fills `data` with bytes from the system's preferred random generator (BCryptGenRandom with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG; on Vista, which lacks that flag, bcrypt's RNG provider).
// Raises ESystemLibraryError, as above, when bcrypt.dll cannot be loaded or its generator fails:
// there is no weaker fallback.
void SystemRandomBytes(void* data, std::size_t size);
#endif

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t size);
  bool Finish(Sha256Digest& digest);

 private:
  void* state_ = nullptr;  // the provider's hash object
  bool failed_ = false;
};
