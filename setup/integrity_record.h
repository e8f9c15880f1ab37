// The integrity record in memory, and its bytes (layout: setup_layout.h). Shared by the stub,
// which reads it, and mksetup, which writes it. The digest is not computed here (record_digest.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "setup/setup_layout.h"

struct IntegrityEntry {
  std::uint32_t size = 0;
  std::array<std::uint8_t, IntegrityDigestSize> digest{};  // a RecordDigest
  bool operator==(const IntegrityEntry&) const = default;
};

struct IntegrityRecord {
  std::array<IntegrityEntry, PayloadTable.size()> rows;  // in table order
  IntegrityEntry installer;                              // the expanded second stage
};

using IntegrityRecordBytes = std::array<std::uint8_t, IntegrityRecordSize>;

IntegrityRecordBytes WriteIntegrityRecord(const IntegrityRecord& record);

// The header's fields after the magic, by offset (the layout in setup_layout.h): the version, the
// row count, two bytes of zeros.
inline constexpr std::size_t IntegrityVersionAt = 4, IntegrityRowCountAt = 5,
                             IntegrityPaddingAt = 6;

// Why bytes are no record of this version, in the order they are checked.
enum class IntegrityRecordFault {
  kNone,     // a record of this version
  kSize,     // not IntegrityRecordSize bytes
  kMagic,    // no IntegrityMagic
  kVersion,  // another version than IntegrityVersion (the byte at IntegrityVersionAt)
  kHeader,   // another row count, or padding that is not zero
};

// The one check of a record's size and header, for ReadIntegrityRecord and for a tool's message.
IntegrityRecordFault CheckIntegrityRecord(const std::uint8_t* bytes, std::size_t size);

// False when the bytes are no record of this version (CheckIntegrityRecord tells why). record is
// then not to be used.
bool ReadIntegrityRecord(const std::uint8_t* bytes, std::size_t size, IntegrityRecord& record);
