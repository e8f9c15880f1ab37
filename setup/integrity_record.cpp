#include "setup/integrity_record.h"

#include <cstring>

namespace {

void PutEntry(std::uint8_t* at, const IntegrityEntry& entry) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(entry.size >> (8 * i));
  std::memcpy(at + 4, entry.digest.data(), Sha256Size);
}

IntegrityEntry GetEntry(const std::uint8_t* at) {
  IntegrityEntry entry;
  entry.size = at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
  std::memcpy(entry.digest.data(), at + 4, Sha256Size);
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
