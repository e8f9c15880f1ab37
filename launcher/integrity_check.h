// The payload as the program carries it, and its check against the integrity record that mksetup
// put into the program.
//
// FindPayload finds each payload row's resource (type FILE) once: the launch sequence checks
// those bytes and writes the same ones. LoadIntegrityRecord finds the record (type RT_RCDATA,
// name INTEGRITY): false when there is none (a setup made from a resource script is not
// checked); a record that is malformed or of another version raises ESetupDamaged. A row or the
// record held in more than one language is refused as damaged as well, naming its file or
// INTEGRITY: which of them a lookup would take is the system's choice, and a reader of the
// setup may take another. CheckPayload compares every row (size and digest) with its entry
// before anything is written; the first that differs, or is missing, raises ESetupDamaged naming
// its file. All show as text SSetupDamaged, the file's name in it, in the error box.
#pragma once

#include <array>

#include "launcher/run_progress.h"
#include "platform/exception.h"
#include "platform/resource_stream.h"
#include "setup/integrity_record.h"

BRANNOCK_EXCEPTION_CLASS(ESetupDamaged, Exception);

using PayloadBytes = std::array<ResourceBytes, PayloadTable.size()>;

PayloadBytes FindPayload();
bool LoadIntegrityRecord(IntegrityRecord& record);
// Every byte hashed is reported to `progress`, in pieces of kProgressPiece.
void CheckPayload(const IntegrityRecord& record, const PayloadBytes& payload,
                  RunProgress& progress);

// Raises ESetupDamaged naming `what`.
[[noreturn]] void RaiseSetupDamaged(const char* what);
