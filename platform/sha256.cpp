/*
 * Computes SHA-256 through the platform's provider: a bcrypt hash object on Windows, an OpenSSL
 * digest context elsewhere, either one kept in state_ as an untyped pointer. The constructor makes
 * the object, Update feeds it bytes and Finish writes the 32-byte digest. failed_ records any
 * failure; once it is set, every later Update is skipped and Finish returns false. Finish sets
 * failed_ itself, so a second Finish also returns false.
 */
#include "platform/sha256.h"

#ifdef _WIN32
#include "platform/bcrypt_library.h"
#else
#include <openssl/evp.h>
#endif

#include <limits>

#ifdef _WIN32

// BCRYPT_HASH_REUSABLE_FLAG is not needed: each object hashes one message.
Sha256::Sha256() {
  const Bcrypt& bcrypt = LoadBcrypt();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A non-zero NTSTATUS is a failure; state_ stays null, so the destructor has nothing to destroy.
  if (bcrypt.open_algorithm(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    failed_ = true;
    return;
  }
  // The hash object keeps the provider it was made from: the provider's handle is closed with it.
  if (bcrypt.create_hash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    bcrypt.close_algorithm(algorithm, 0);
    failed_ = true;
    return;
  }
  bcrypt.close_algorithm(algorithm, 0);
  state_ = hash;
}

Sha256::~Sha256() {
  if (state_) LoadBcrypt().destroy_hash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::Update(const void* data, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (!failed_ && size > 0) {
    // Pieces of at most ULONG's maximum: a size of 2^32 + 5 bytes goes as 2^32 − 1 bytes, then 6.
    ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                           : static_cast<ULONG>(size);
    failed_ = LoadBcrypt().hash_data(static_cast<BCRYPT_HASH_HANDLE>(state_), bytes, piece, 0) != 0;
    bytes += piece;
    size -= piece;
  }
}

bool Sha256::Finish(Sha256Digest& digest) {
  if (failed_) return false;
  failed_ = true;  // once only
  return LoadBcrypt().finish_hash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest.data(),
                                  static_cast<ULONG>(digest.size()), 0) == 0;
}

#else

Sha256::Sha256() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // A context that was made but could not be initialised is freed here, so state_ stays null.
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    failed_ = true;
    return;
  }
  state_ = context;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

void Sha256::Update(const void* data, std::size_t size) {
  if (!failed_ && size > 0) {
    failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1;
  }
}

bool Sha256::Finish(Sha256Digest& digest) {
  if (failed_) return false;
  failed_ = true;  // once only
  unsigned int length = 0;
  // Success also needs the written length to equal the digest array's 32 bytes.
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest.data(), &length) == 1 &&
         length == digest.size();
}

#endif
