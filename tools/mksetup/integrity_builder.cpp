#include "tools/mksetup/integrity_builder.h"

#include <fstream>
#include <limits>
#include <string>

#include "platform/sha256.h"
#include "setup/integrity_record.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const fs::path& path, const std::string& what) {
  std::u8string shown = path.u8string();
  Raise<EIntegrityBuildError>(std::string(shown.begin(), shown.end()) + ": " + what);
}

IntegrityEntry Finish(Sha256& hash, std::uint64_t size, const fs::path& path) {
  if (size > std::numeric_limits<std::uint32_t>::max()) Fail(path, "too large for the record");
  IntegrityEntry entry;
  entry.size = static_cast<std::uint32_t>(size);
  if (!hash.Finish(entry.digest)) Fail(path, "cannot be hashed (SHA-256)");
  return entry;
}

IntegrityEntry EntryOfBytes(std::span<const std::uint8_t> bytes, const fs::path& path) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Finish(hash, bytes.size(), path);
}

IntegrityEntry EntryOfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  std::uint64_t size = 0;
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    hash.Update(block.data(), static_cast<std::size_t>(in.gcount()));
    size += static_cast<std::uint64_t>(in.gcount());
  }
  if (in.bad() || !in.eof()) Fail(path, "cannot be read");
  return Finish(hash, size, path);
}

// The second stage as the launcher expands it from its compressed bytes (from path).
IntegrityEntry EntryOfExpansion(const Expansion& expanded, const fs::path& path) {
  if (expanded.size > std::numeric_limits<std::uint32_t>::max()) {
    Fail(path, "too large for the record");
  }
  IntegrityEntry entry;
  entry.size = static_cast<std::uint32_t>(expanded.size);
  entry.digest = expanded.digest;
  return entry;
}

}  // namespace

std::vector<std::uint8_t> BuildIntegrityRecord(const std::vector<fs::path>& files,
                                               std::span<const std::uint8_t> installer,
                                               const Expansion& expanded) {
  IntegrityRecord record;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (row == InstallerRow()) {
      record.rows[row] = EntryOfBytes(installer, files[row]);
      record.installer = EntryOfExpansion(expanded, files[row]);
    } else {
      record.rows[row] = EntryOfFile(files[row]);
    }
  }
  IntegrityRecordBytes bytes = WriteIntegrityRecord(record);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}
