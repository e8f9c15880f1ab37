#include "setup/integrity_record.h"

#include <cstring>

#include "platform/little_endian.h"

namespace {

void PutEntry(std::uint8_t* at, const IntegrityEntry& entry) {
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
  IntegrityRecordBytes bytes{};
  std::memcpy(bytes.data(), IntegrityMagic, sizeof IntegrityMagic);
  bytes[4] = IntegrityVersion;
  bytes[5] = static_cast<std::uint8_t>(PayloadTable.size());
  std::uint8_t* at = bytes.data() + IntegrityHeaderSize;
  for (const IntegrityEntry& entry : record.rows) {
    PutEntry(at, entry);
    at += IntegrityEntrySize;
  }
  PutEntry(at, record.installer);
  return bytes;
}

bool ReadIntegrityRecord(const std::uint8_t* bytes, std::size_t size, IntegrityRecord& record) {
  if (size != IntegrityRecordSize || std::memcmp(bytes, IntegrityMagic, 4) != 0 ||
      bytes[4] != IntegrityVersion || bytes[5] != PayloadTable.size() || bytes[6] != 0 ||
      bytes[7] != 0) {
    return false;
  }
  const std::uint8_t* at = bytes + IntegrityHeaderSize;
  for (IntegrityEntry& entry : record.rows) {
    entry = GetEntry(at);
    at += IntegrityEntrySize;
  }
  record.installer = GetEntry(at);
  return true;
}
