/*
 * Accumulates a running digest and byte count per payload row from the stored bytes fed to Add,
 * takes the second stage's expanded size and digest from SetInstaller, and in Record finishes each
 * row's hash and serializes the whole record.
 */
#include "tools/mksetup/integrity_builder.h"

#include <limits>
#include <string>
#include <utility>

#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

std::uint32_t RecordedSize(std::uint64_t size, const fs::path& path) {
  // The record keeps sizes in 32 bits: 4294967296 bytes or more stops the build naming the file
  // instead of wrapping to 0.
  if (size > std::numeric_limits<std::uint32_t>::max()) Fail(path, "too large for the record");
  return static_cast<std::uint32_t>(size);
}

}  // namespace

IntegrityBuilder::IntegrityBuilder(std::vector<fs::path> files) : files_(std::move(files)) {}

void IntegrityBuilder::Add(std::size_t row, std::span<const std::uint8_t> bytes) {
  hashes_[row].Update(bytes.data(), bytes.size());
  sizes_[row] += bytes.size();
}

void IntegrityBuilder::SetInstaller(const Expansion& expanded) {
  const fs::path& path = files_[InstallerRow()];
  record_.installer.size = RecordedSize(expanded.size, path);
  record_.installer.digest = expanded.digest;
}

IntegrityRecordBytes IntegrityBuilder::Record() {
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    record_.rows[row].size = RecordedSize(sizes_[row], files_[row]);
    if (!hashes_[row].Finish(record_.rows[row].digest)) {
      Fail(files_[row], std::string("cannot be hashed (") + RecordDigestName + ")");
    }
  }
  return WriteIntegrityRecord(record_);
}
