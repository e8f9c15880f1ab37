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

// False when the bytes are no record of this version: another size, magic, version or row
// count, or padding that is not zero. record is then not to be used.
bool ReadIntegrityRecord(const std::uint8_t* bytes, std::size_t size, IntegrityRecord& record);
