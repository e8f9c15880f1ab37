/*
 * Computes SHA-256 incrementally, choosing at compile time between Windows CNG (bcrypt) and
 * OpenSSL's EVP interface. Each backend keeps its handles in a private State behind a unique_ptr,
 * so the header shows no platform types. A caller builds a DigestSha256, calls Add any number of
 * times, then calls Finish once. Of does those three steps for a single buffer, and Hex turns a
 * digest into text. Any provider failure becomes std::runtime_error.
 */
#include "setup_reader/sha256.h"

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
//
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#ifdef _WIN32
struct DigestSha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

DigestSha256::DigestSha256() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    // The hash handle was never created on this path, so only the provider is closed. The
    // destructor does not run for a constructor that throws, so this is the only cleanup.
    if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    throw std::runtime_error("SHA-256 is not available (bcrypt)");
  }
}

DigestSha256::~DigestSha256() {
  BCryptDestroyHash(state_->hash);
  BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void DigestSha256::Add(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // BCryptHashData takes a ULONG length, so large spans are fed in slices of at most 1 GiB (1 <<
    // 30). For example, a 3 GiB span takes three calls.
    ULONG count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // The cast only satisfies the API's non-const input parameter; the bytes are read, not
    // written.
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), count, 0))) {
      throw std::runtime_error("SHA-256 failed (bcrypt)");
    }
    bytes = bytes.subspan(count);
  }
}

Sha256Digest DigestSha256::Finish() {
  Sha256Digest digest{};
  // digest.size() is 32, the SHA-256 output length that BCryptFinishHash must be given exactly.
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0))) {
    throw std::runtime_error("SHA-256 failed (bcrypt)");
  }
  return digest;
}
#else
struct DigestSha256::State {
  EVP_MD_CTX* context = nullptr;
};

DigestSha256::DigestSha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this one call covers both a failed allocation and a failed
    // init.
    EVP_MD_CTX_free(state_->context);
    throw std::runtime_error("SHA-256 is not available (libcrypto)");
  }
}

DigestSha256::~DigestSha256() {
  EVP_MD_CTX_free(state_->context);
}

void DigestSha256::Add(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed (libcrypto)");
  }
}

Sha256Digest DigestSha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // The length check rejects any output that does not fill the 32-byte digest exactly.
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &size) != 1 || size != digest.size()) {
    throw std::runtime_error("SHA-256 failed (libcrypto)");
  }
  return digest;
}
#endif

Sha256Digest DigestSha256::Of(std::span<const std::uint8_t> bytes) {
  DigestSha256 hash;
  hash.Add(bytes);
  return hash.Finish();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    // Each byte gives two digits, high nibble first: 0xA5 becomes "a5". An empty span gives an
    // empty string.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}
