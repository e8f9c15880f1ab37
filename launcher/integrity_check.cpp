/*
 * Finds the payload rows and the integrity record among the program's resources, each held in only
 * one language, and compares each row's size and digest with the record. FindPayload and
 * LoadIntegrityRecord supply what CheckPayload compares; every mismatch raises ESetupDamaged
 * naming the row's file or the record.
 */
#include "launcher/integrity_check.h"

#include <windows.h>

#include "platform/main_instance.h"
#include "platform/res_strings.h"
#include "setup/record_digest.h"

namespace {

// The resource, found once; `what` names it as damaged when it is held in more than one
// language.
ResourceBytes FindInOneLanguage(const char* type, const char* name, const char* what) {
  // A resource held in more than one language is refused before it is looked up.
  if (ResourceLanguageCount(MainInstance(), name, type) > 1) RaiseSetupDamaged(what);
  return FindResourceBytes(MainInstance(), name, type);
}

}  // namespace

void RaiseSetupDamaged(const char* what) {
  Raise<ESetupDamaged>(FormatText(LoadResString(SSetupDamaged), {what}));
}

PayloadBytes FindPayload() {
  PayloadBytes payload;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    payload[row] = FindInOneLanguage(PayloadResourceType, PayloadTable[row].resource_name,
                                     PayloadTable[row].file_name);
  }
  return payload;
}

bool LoadIntegrityRecord(IntegrityRecord& record) {
  ResourceBytes bytes = FindInOneLanguage(MAKEINTRESOURCEA(IntegrityRecordType),
                                          IntegrityRecordName, IntegrityRecordName);
  // A missing record returns false rather than raising; a record that is found but has no memory
  // or does not parse raises.
  if (!bytes.found) return false;
  if (!bytes.memory || !ReadIntegrityRecord(bytes.memory, bytes.size, record)) {
    RaiseSetupDamaged(IntegrityRecordName);
  }
  return true;
}

void CheckPayload(const IntegrityRecord& record, const PayloadBytes& payload,
                  RunProgress& progress) {
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    const ResourceBytes& bytes = payload[row];
    if (!bytes.found) RaiseSetupDamaged(PayloadTable[row].file_name);
    RecordHash hash;
    InPieces(bytes.memory, bytes.size, kProgressPiece,
             [&](const std::uint8_t* piece, std::uint32_t size) {
               hash.Update(piece, size);
               progress.Advance(size);
             });
    IntegrityEntry actual;
    actual.size = bytes.size;
    // The row's size and digest together must equal the record's row; a failing hash counts as
    // damage too.
    if (!hash.Finish(actual.digest) || !(actual == record.rows[row])) {
      RaiseSetupDamaged(PayloadTable[row].file_name);
    }
  }
}
