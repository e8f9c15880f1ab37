// SHA-256 for the setup reader: OpenSSL's libcrypto on the host, the system's bcrypt in the
// Windows build (mksetup.exe). Fed in pieces of any size; a provider's failure raises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

using Sha256Digest = std::array<std::uint8_t, 32>;

class DigestSha256 {
 public:
  DigestSha256();
  ~DigestSha256();
  DigestSha256(const DigestSha256&) = delete;
  DigestSha256& operator=(const DigestSha256&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  // The digest of everything added; the object is not used afterwards.
  Sha256Digest Finish();

  static Sha256Digest Of(std::span<const std::uint8_t> bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, as sha256sum prints it.
std::string Hex(std::span<const std::uint8_t> bytes);
