// Reading a built setup back without running it: its payload rows, its integrity record, its
// version text, icon and signature, and the checks of `mksetup --test`. mksetup's list, test and
// extract verbs stand on it. The pieces it reads with live beside their formats: the PE image and
// the version resource in pe/, the second stage's expansion beside this file (memory_expansion.h),
// the record's bytes in setup/integrity_record.h and its digest in setup/record_digest.h, digests
// as text in platform/digest_text.h.
//
// A setup may be as large as mksetup builds (1000 MiB) and is never held in memory: ReadSetup
// reads the PE headers, the resource tree, the integrity record and the version text at their
// places in the file; ScanSetup reads each row once, in chunks, hashing it and (row 6) expanding
// it in the same pass. What it holds at a time: one chunk, the expansion driver's two blocks, the
// decoder's window and tables.
//
// Takes: any bytes (every offset, size and count is checked before use). Guarantees: ReadSetup
// returns what it found or raises ESetupError with a one-line reason; the checks return one line
// per problem and never raise for damaged contents (only for a file that cannot be read).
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
#include "platform/digest_text.h"
#include "platform/exception.h"
#include "setup/integrity_record.h"
#include "setup/record_digest.h"
#include "setup/setup_layout.h"
#include "setup_reader/memory_expansion.h"

BRANNOCK_EXCEPTION_CLASS(ESetupError, Exception);

// --- the integrity record -----------------------------------------------------------------------

// The record as setup/integrity_record.h reads it (the launcher's own reader). Raises ESetupError
// with the reason ("integrity record: ...") when the bytes are not a record this tool knows.
IntegrityRecord ParseIntegrityRecord(std::span<const std::uint8_t> bytes);

// --- a setup ------------------------------------------------------------------------------------

// A setup's bytes: a file read at positions (mksetup's verbs), or bytes in memory.
using SetupSource = PeFileReader;

class MemorySetup : public SetupSource {
 public:
  explicit MemorySetup(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Where a resource's bytes lie in the setup's file.
struct FilePlace {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

struct SetupContents {
  PeImage image;       // headers and resource tree (no bytes: see ReadPeImage)
  std::uint64_t size;  // of the file
  // The payload rows, in table order; nullopt where the row is missing.
  std::array<std::optional<FilePlace>, PayloadTable.size()> rows;
  bool has_record = false;
  std::optional<FilePlace> record_place;  // where the record lies, when there is one
  std::optional<IntegrityRecord> record;  // when there is one and it could be read
  std::string record_problem;  // "integrity record: ..." when there is one that cannot be read
  bool icon = false;
  std::vector<std::pair<std::string, std::string>> version;  // the version texts, in order
};

// Raises ESetupError with one line: "not a Brannock setup: ..." for a file that is no setup of
// ours (not a PE32 program, or one carrying no payload row); "damaged Brannock setup: ..." for
// one that is, but was cut short or has bytes appended, or carries a row or the integrity record
// in more than one language (Windows would pick one of them, and which one cannot be told).
SetupContents ReadSetup(const SetupSource& file);

// "TEST6", as the resource directory stores a row's name.
std::string RowResourceName(std::size_t row);
// "row 6 (TEST6, Brannock.ex_)", the way every message names a row.
std::string RowName(std::size_t row);

// A row's bytes, read in chunks of at most 1 MiB.
class RowReader {
 public:
  RowReader(const SetupSource& file, FilePlace place);
  // The next chunk; empty at the row's end. Valid until the next call.
  std::span<const std::uint8_t> Next();

 private:
  const SetupSource& file_;
  FilePlace place_;
  std::uint64_t done_ = 0;
  std::vector<std::uint8_t> chunk_;
};

// What one pass over a setup's rows found.
struct SetupScan {
  std::array<std::optional<RecordDigest>, PayloadTable.size()> digests;  // of each row there
  std::optional<Expansion> expansion;   // of the second stage, when its row is there
  std::uint32_t checksum_recorded = 0;  // the PE checksum in the headers (0: none)
  std::uint32_t checksum = 0;           // the PE checksum of the file's bytes
  // The PE checksum the file would have with a record made from its rows as they are (their
  // sizes and digests, and those of the expansion): equal to the recorded one when the record,
  // not a row, is what changed since the setup was built. 0 when it cannot be told (no readable
  // record, a second stage that does not expand, a record that shares bytes with a row).
  std::uint32_t checksum_with_record_of_rows = 0;
};

// Where ScanSetup hands the bytes it reads: row (0..6) and a block of its bytes, in order; the
// row number PayloadTable.size() stands for the expanded second stage.
using RowBlocks = std::function<void(std::size_t row, std::span<const std::uint8_t> bytes)>;

// Reads every row once, in chunks: hashes it, expands the second stage in the same pass, and
// hands the bytes to `out` (when given). The rest of the file is read once for the PE checksum,
// which covers every byte but its own field. Raises ESetupError when the file cannot be read.
SetupScan ScanSetup(const SetupSource& file, const SetupContents& setup, const RowBlocks& out = {});

// What can be told without reading the rows: the record that cannot be read, missing rows, a row
// whose size is not the recorded one. One line per problem.
std::vector<std::string> LayoutProblems(const SetupContents& setup);

// Everything `mksetup --test` checks, one line per problem, in row order; empty when the setup
// checks out. A PE checksum that differs from the file's bytes names the program part (all but
// the rows) when every row matches the record. A row whose bytes differ from the record is named
// for that first; what the decoder found in the second stage follows. Where the rows differ from
// the record but agree with the PE checksum (the record's own bytes changed), the record is named
// as damaged instead, in one line.
std::vector<std::string> ScanProblems(const SetupContents& setup, const SetupScan& scan);

// Whether the row's bytes (or, for PayloadTable.size(), the expanded second stage) differ from
// what the integrity record says: false without a record or a scan of that row.
bool DiffersFromRecord(const SetupContents& setup, const SetupScan& scan, std::size_t row);
