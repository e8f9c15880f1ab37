#include "platform/digest_text.h"

Sha256Digest DigestOf(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  if (!Sha256Of(bytes.data(), bytes.size(), digest)) Raise<EDigestError>("SHA-256 failed");
  return digest;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}
