#include "launcher/integrity_check.h"

#include <windows.h>

#include "platform/res_strings.h"
#include "platform/sha256.h"
#include "platform/startup.h"

namespace {

// The bytes of a resource of the running program; false when it has none of that name.
bool FindResourceBytes(const char* type, const char* name, const std::uint8_t*& bytes,
                       std::uint32_t& size) {
  HRSRC found = FindResourceA(MainInstance(), name, type);
  if (!found) return false;
  HGLOBAL loaded = LoadResource(MainInstance(), found);
  size = SizeofResource(MainInstance(), found);
  bytes = static_cast<const std::uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  return bytes != nullptr || size == 0;
}

}  // namespace

void RaiseSetupDamaged(const char* what) {
  Raise<ESetupDamaged>(FormatText(LoadResString(SSetupDamaged), {what}));
}

bool LoadIntegrityRecord(IntegrityRecord& record) {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t size = 0;
  if (!FindResourceBytes(MAKEINTRESOURCEA(IntegrityRecordType), IntegrityRecordName, bytes, size)) {
    return false;
  }
  if (!bytes || !ReadIntegrityRecord(bytes, size, record)) RaiseSetupDamaged(IntegrityRecordName);
  return true;
}

void CheckPayload(const IntegrityRecord& record) {
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    IntegrityEntry actual;
    if (!FindResourceBytes(PayloadResourceType, PayloadTable[row].resource_name, bytes, size) ||
        !Sha256Of(bytes, size, actual.digest)) {
      RaiseSetupDamaged(PayloadTable[row].file_name);
    }
    actual.size = size;
    if (!(actual == record.rows[row])) RaiseSetupDamaged(PayloadTable[row].file_name);
  }
}
