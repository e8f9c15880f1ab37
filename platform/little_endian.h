// Little-endian numbers in bytes, whatever the host's byte order: the LZH header's fields, the
// PE headers and resources, the .ico file's directory.
//
// The plain functions read and write at a pointer the caller has checked; LittleEndianReader
// reads at offsets into a span of untrusted bytes and raises E(message) for any read that would
// go past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/exception.h"

constexpr std::uint16_t ReadLittleEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
constexpr std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
constexpr void WriteLittleEndian16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
constexpr void WriteLittleEndian32(std::uint8_t* bytes, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void AppendLittleEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void AppendLittleEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  AppendLittleEndian16(out, static_cast<std::uint16_t>(value));
  AppendLittleEndian16(out, static_cast<std::uint16_t>(value >> 16));
}

// Bounds-checked reads at 64-bit offsets (so that offset + size cannot wrap) into `bytes`.
template <class E>
class LittleEndianReader {
 public:
  LittleEndianReader(std::span<const std::uint8_t> bytes, const char* past_end_message)
      : bytes_(bytes), past_end_(past_end_message) {}

  std::size_t Size() const { return bytes_.size(); }
  bool Holds(std::uint64_t at, std::uint64_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }

  std::uint16_t Get16(std::uint64_t at) const { return ReadLittleEndian16(At(at, 2)); }
  std::uint32_t Get32(std::uint64_t at) const { return ReadLittleEndian32(At(at, 4)); }
  std::span<const std::uint8_t> Bytes(std::uint64_t at, std::uint64_t count) const {
    return {At(at, count), static_cast<std::size_t>(count)};
  }

 private:
  const std::uint8_t* At(std::uint64_t at, std::uint64_t count) const {
    if (!Holds(at, count)) Raise<E>(past_end_);
    return bytes_.data() + at;
  }

  std::span<const std::uint8_t> bytes_;
  const char* past_end_;
};
