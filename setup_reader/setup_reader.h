// Reading a built setup back without running it: its payload rows, its integrity record, its
// version text, icon and signature, and the checks of `mksetup --test`. mksetup's list, test and
// extract verbs stand on it. The pieces it reads with live beside their formats: the PE image and
// the version resource in pe/, the second stage's expansion in expander/memory_expansion.h, the
// record's bytes in setup/integrity_record.h, digests in platform/digest_text.h.
//
// Takes: any bytes (every offset, size and count is checked before use). Guarantees: ReadSetup
// returns what it found or raises ESetupError with a one-line reason; the checks return one line
// per problem and never raise for damaged contents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expander/memory_expansion.h"
#include "pe/pe_image.h"
#include "platform/digest_text.h"
#include "platform/exception.h"
#include "platform/sha256.h"
#include "setup/integrity_record.h"
#include "setup/setup_layout.h"

BRANNOCK_EXCEPTION_CLASS(ESetupError, Exception);

// --- the integrity record -----------------------------------------------------------------------

// The record as setup/integrity_record.h reads it (the launcher's own reader). Raises ESetupError
// with the reason when the bytes are not a record this tool knows.
IntegrityRecord ParseIntegrityRecord(std::span<const std::uint8_t> bytes);

// --- a setup ------------------------------------------------------------------------------------

struct SetupContents {
  PeImage image;
  // The payload rows, in table order; nullopt where the row is missing.
  std::array<std::optional<std::span<const std::uint8_t>>, PayloadTable.size()> rows;
  std::optional<std::span<const std::uint8_t>> record;  // the integrity record's bytes
  bool icon = false;
  std::vector<std::pair<std::string, std::string>> version;  // the version texts, in order
};

// Raises ESetupError ("not a Brannock setup: ...") for anything that is not a PE32 program
// carrying at least one payload row.
SetupContents ReadSetup(std::span<const std::uint8_t> file);

// "TEST6", as the resource directory stores a row's name.
std::string RowResourceName(std::size_t row);
// "row 6 (TEST6, Brannock.ex_)", the way every message names a row.
std::string RowName(std::size_t row);

// Everything `mksetup --test` checks, one line per problem; empty when the setup checks out.
// `expansion` receives the second stage's expansion when the row is there.
std::vector<std::string> CheckSetup(const SetupContents& setup,
                                    std::optional<Expansion>* expansion = nullptr);
