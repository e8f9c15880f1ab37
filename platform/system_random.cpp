/*
 * Fills a buffer from bcrypt's random generator in pieces that fit a ULONG. It uses the
 * system-preferred generator first, switches to an opened RNG provider on the first failure, and
 * raises when that fails too.
 */
#include "platform/system_random.h"

#include <limits>

#include "platform/bcrypt_library.h"

void SystemRandomBytes(void* data, std::size_t size) {
  const Bcrypt& bcrypt = LoadBcrypt();
  auto* bytes = static_cast<UCHAR*>(data);
  BCRYPT_ALG_HANDLE rng = nullptr;  // opened only where the system's generator is not offered
  while (size > 0) {
    ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                           : static_cast<ULONG>(size);
    NTSTATUS status =
        rng ? bcrypt.gen_random(rng, bytes, piece, 0)
            : bcrypt.gen_random(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Vista's bcrypt does not know BCRYPT_USE_SYSTEM_PREFERRED_RNG: its RNG provider, opened.
    if (status != 0 && !rng && bcrypt.open_algorithm(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0) == 0) {
      // Retries the same piece with the provider; bytes and size advance only after a piece
      // succeeds.
      continue;
    }
    if (status != 0) {
      // Closes the provider before raising, so its handle is not left open.
      if (rng) bcrypt.close_algorithm(rng, 0);
      RaiseCannotLoad("bcrypt.dll");
    }
    bytes += piece;
    size -= piece;
  }
  if (rng) bcrypt.close_algorithm(rng, 0);
}
