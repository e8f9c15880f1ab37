// Reading a built setup back without running it: its payload rows, its integrity record, its
// version text, icon and signature, and the second stage expanded in memory with the installer's
// own decoder. mksetup's list, test and extract verbs stand on it, and so do the build's checks
// of a second stage (a setup that would start nothing is refused before it is written).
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

#include "pe/pe_image.h"
#include "platform/exception.h"
#include "platform/sha256.h"
#include "setup/integrity_record.h"
#include "setup/setup_layout.h"

BRANNOCK_EXCEPTION_CLASS(ESetupError, Exception);

// --- the second stage ---------------------------------------------------------------------------

// Why the file that begins with `head` is not a 32-bit Windows program (PE32, i386, a program and
// not a DLL); empty when it is one. `head` needs to reach past the PE headers (the first 4 KiB
// do for any linker's output).
std::string ProgramProblem(std::span<const std::uint8_t> head);

inline constexpr std::size_t kProgramHeadSize = 4096;

// An "!HZL" file expanded in memory, block by block.
struct Expansion {
  std::string problem;             // empty: it expanded in full to `size` bytes
  std::uint64_t size = 0;          // the size its header announces
  Sha256Digest digest{};           // of the expanded bytes (when there is no problem)
  std::vector<std::uint8_t> head;  // the first kProgramHeadSize bytes, for ProgramProblem
};

// Expands `compressed` as the launcher does, handing the expanded bytes to `out` in blocks (when
// given). "In full" means: a "!HZL" header with a size the driver accepts, and a stream that
// yields all of that size without the decoder running past the end of the file (a truncated
// file decodes into zeros there, which the launcher would write and start).
Expansion ExpandInMemory(std::span<const std::uint8_t> compressed,
                         const std::function<void(std::span<const std::uint8_t>)>& out = {});

// --- the integrity record -----------------------------------------------------------------------

// The record as setup/integrity_record.h reads it (the launcher's own reader). Raises ESetupError
// with the reason when the bytes are not a record this tool knows.
IntegrityRecord ParseIntegrityRecord(std::span<const std::uint8_t> bytes);

// --- SHA-256 ------------------------------------------------------------------------------------

// The digest of the bytes (platform/sha256.h); raises ESetupError when the provider fails.
Sha256Digest DigestOf(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, as sha256sum prints it.
std::string Hex(std::span<const std::uint8_t> bytes);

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

// The row of the compressed second stage (Brannock.ex_).
std::size_t InstallerRow();

// Everything `mksetup --test` checks, one line per problem; empty when the setup checks out.
// `expansion` receives the second stage's expansion when the row is there.
std::vector<std::string> CheckSetup(const SetupContents& setup,
                                    std::optional<Expansion>* expansion = nullptr);
