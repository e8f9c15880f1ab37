// SHA-256 (FIPS 180-4) from the system: bcrypt on Windows (the stub and mksetup.exe), OpenSSL's
// libcrypto on the host. None of the hashing is our own code. The integrity record's digest is
// built on it (setup/record_digest.h).
//
// Feed the bytes with Update in as many pieces as convenient, then Finish once. A provider that
// cannot be had or fails on the way makes Finish return false; the digest is then not to be used.
//
// On Windows, bcrypt.dll is not imported: the first Sha256 loads it from the system folder only,
// and raises ESystemLibraryError when it cannot (bcrypt_library.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
