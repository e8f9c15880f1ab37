// The integrity record that mksetup puts into a setup (layout: setup/setup_layout.h): the size
// and digest (setup/record_digest.h) of every payload row as stored in the program, and of the
// second stage as the launcher will expand it.
//
// The rows are hashed as they are written into the setup, in the one pass that copies them: the
// record then describes exactly the bytes stored, whatever happens to the files meanwhile. The
// record's resource follows the rows in the program (named resource types come before numbered
// ones), so its bytes are known when the writer reaches it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "setup/integrity_record.h"
#include "setup/record_digest.h"
#include "setup_reader/memory_expansion.h"

class IntegrityBuilder {
 public:
  // files[row] names row `row` in messages.
  explicit IntegrityBuilder(std::vector<std::filesystem::path> files);

  // The next bytes of a row as stored, in order.
  void Add(std::size_t row, std::span<const std::uint8_t> bytes);
  // The second stage's expansion (the build's own check of it, with the launcher's decoder).
  void SetInstaller(const Expansion& expanded);

  // The record. Raises EToolError (tool_support/tool_main.h) naming the file when a row is too
  // large for the record or the hashing provider fails.
  IntegrityRecordBytes Record();

 private:
  std::vector<std::filesystem::path> files_;
  std::array<RecordHash, PayloadTable.size()> hashes_;
  std::array<std::uint64_t, PayloadTable.size()> sizes_{};
  IntegrityRecord record_;
};
