// The check of the payload against the integrity record that mksetup put into the program.
//
// LoadIntegrityRecord finds the record (type RT_RCDATA, name INTEGRITY) in the running program:
// false when there is none (a setup made from a resource script is not checked); a record that
// is malformed or of another version raises ESetupDamaged. CheckPayload compares every payload
// row's resource (size and SHA-256) with its entry before anything is written; the first that
// differs, or is missing, raises ESetupDamaged naming its file. Both show as "Das Setup ist
// beschädigt (%s). Bitte laden Sie es erneut herunter." in the error box.
#pragma once

#include "platform/exception.h"
#include "setup/integrity_record.h"

BRANNOCK_EXCEPTION_CLASS(ESetupDamaged, Exception);

bool LoadIntegrityRecord(IntegrityRecord& record);
void CheckPayload(const IntegrityRecord& record);

// Raises ESetupDamaged naming `what`.
[[noreturn]] void RaiseSetupDamaged(const char* what);
