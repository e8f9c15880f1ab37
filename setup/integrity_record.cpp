/*
 * Writes and parses the fixed-size integrity record. It holds a header of magic, version, a row
 * count equal to PayloadTable's size and two zero padding bytes, then one entry per payload row
 * and a last entry for the installer. Each entry is a 32-bit little-endian size followed by the
 * digest bytes. Reading first passes FaultOf, so entries are read only from a buffer of exactly
 * IntegrityRecordSize bytes with a matching header.
 */
#include "setup/integrity_record.h"

#include <cstring>

#include "platform/little_endian.h"

namespace {

void PutEntry(std::uint8_t* at, const IntegrityEntry& entry) {
  // Four bytes of size, then the digest; the caller moves on by IntegrityEntrySize.
  WriteLittleEndian32(at, entry.size);
  std::memcpy(at + 4, entry.digest.data(), IntegrityDigestSize);
}

IntegrityEntry GetEntry(const std::uint8_t* at) {
  IntegrityEntry entry;
  entry.size = ReadLittleEndian32(at);
  std::memcpy(entry.digest.data(), at + 4, IntegrityDigestSize);
  return entry;
}

}  // namespace

IntegrityRecordBytes WriteIntegrityRecord(const IntegrityRecord& record) {
  // Zero-initialised, so the padding bytes that are never written stay 0, as FaultOf requires.
  IntegrityRecordBytes bytes{};
  std::memcpy(bytes.data(), IntegrityMagic, sizeof IntegrityMagic);
  bytes[IntegrityVersionAt] = IntegrityVersion;
  // The count comes from PayloadTable rather than from record.rows; the reader compares against
  // the same table.
  bytes[IntegrityRowCountAt] = static_cast<std::uint8_t>(PayloadTable.size());
  std::uint8_t* at = bytes.data() + IntegrityHeaderSize;
  for (const IntegrityEntry& entry : record.rows) {
    PutEntry(at, entry);
    at += IntegrityEntrySize;
  }
  PutEntry(at, record.installer);
  return bytes;
}

namespace {

// The one check of the size and the header. Inlined into ReadIntegrityRecord, the stub's only
// reader of a record, which is then as small as it is with the test written out there.
__attribute__((always_inline)) inline IntegrityRecordFault FaultOf(const std::uint8_t* bytes,
                                                                   std::size_t size) {
  // Checks run in order and the first mismatch wins: a record of the wrong size reports kSize even
  // when its magic is also wrong.
  if (size != IntegrityRecordSize) return IntegrityRecordFault::kSize;
  if (std::memcmp(bytes, IntegrityMagic, sizeof IntegrityMagic) != 0) {
    return IntegrityRecordFault::kMagic;
  }
  if (bytes[IntegrityVersionAt] != IntegrityVersion) return IntegrityRecordFault::kVersion;
  if (bytes[IntegrityRowCountAt] != PayloadTable.size() || bytes[IntegrityPaddingAt] != 0 ||
      bytes[IntegrityPaddingAt + 1] != 0) {
    return IntegrityRecordFault::kHeader;
  }
  return IntegrityRecordFault::kNone;
}

}  // namespace

IntegrityRecordFault CheckIntegrityRecord(const std::uint8_t* bytes, std::size_t size) {
  return FaultOf(bytes, size);
}

bool ReadIntegrityRecord(const std::uint8_t* bytes, std::size_t size, IntegrityRecord& record) {
  // On false, record is left untouched, because entries are written only after the check.
  if (FaultOf(bytes, size) != IntegrityRecordFault::kNone) return false;
  const std::uint8_t* at = bytes + IntegrityHeaderSize;
  for (IntegrityEntry& entry : record.rows) {
    entry = GetEntry(at);
    at += IntegrityEntrySize;
  }
  // The installer's entry follows the last row's.
  record.installer = GetEntry(at);
  return true;
}
