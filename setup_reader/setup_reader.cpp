#include "setup_reader/setup_reader.h"

#include <algorithm>
#include <cstring>

#include "pe/version_resource.h"

namespace {

// The second stage's head, kept by the expansion, reaches past a program's headers.
static_assert(kExpansionHeadSize >= kProgramHeadSize);

bool SameDigest(const Sha256Digest& a, const Sha256Digest& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

IntegrityRecord ParseIntegrityRecord(std::span<const std::uint8_t> bytes) {
  IntegrityRecord record;
  if (ReadIntegrityRecord(bytes.data(), bytes.size(), record)) return record;
  // Why the launcher's reader refused it, for the message.
  if (bytes.size() != IntegrityRecordSize) {
    Raise<ESetupError>("integrity record: " + std::to_string(bytes.size()) + " bytes, not " +
                       std::to_string(IntegrityRecordSize));
  }
  if (std::memcmp(bytes.data(), IntegrityMagic, sizeof IntegrityMagic) != 0) {
    Raise<ESetupError>("integrity record: no \"BRIR\" header");
  }
  if (bytes[4] != IntegrityVersion) {
    Raise<ESetupError>("integrity record: version " + std::to_string(bytes[4]) +
                       ", this mksetup knows version " + std::to_string(IntegrityVersion));
  }
  Raise<ESetupError>("integrity record: damaged header");
}

std::string RowResourceName(std::size_t row) {
  std::string resource = PayloadTable[row].resource_name;
  for (char& c : resource) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return resource;
}

std::string RowName(std::size_t row) {
  return "row " + std::to_string(row + 1) + " (" + RowResourceName(row) + ", " +
         PayloadTable[row].file_name + ")";
}

SetupContents ReadSetup(std::span<const std::uint8_t> file) {
  SetupContents setup;
  try {
    setup.image = ReadPeImage(file);
  } catch (const EPeError& error) {
    Raise<ESetupError>("not a Brannock setup: " + error.Message());
  }
  const ResourceKey file_type = ResourceKey::Name(PayloadResourceType);
  const ResourceKey record_name = ResourceKey::Name(IntegrityRecordName);
  bool any_row = false;
  for (const Resource& resource : setup.image.resources) {
    if (resource.type == file_type) {
      for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
        if (resource.name == ResourceKey::Name(RowResourceName(row)) && !setup.rows[row]) {
          setup.rows[row] = resource.data;
          any_row = true;
        }
      }
    } else if (resource.type == ResourceKey::Id(IntegrityRecordType) &&
               resource.name == record_name && !setup.record) {
      setup.record = resource.data;
    } else if (resource.type == ResourceKey::Id(14)) {  // RT_GROUP_ICON
      setup.icon = true;
    } else if (resource.type == ResourceKey::Id(16) && setup.version.empty()) {  // RT_VERSION
      setup.version = VersionTexts(resource.data);
    }
  }
  if (!any_row) Raise<ESetupError>("not a Brannock setup: it carries no payload rows");
  return setup;
}

std::vector<std::string> CheckSetup(const SetupContents& setup,
                                    std::optional<Expansion>* expansion) {
  std::vector<std::string> problems;
  std::optional<IntegrityRecord> record;
  if (setup.record) {
    try {
      record = ParseIntegrityRecord(*setup.record);
    } catch (const ESetupError& error) {
      problems.push_back(error.Message());
    }
  }
  std::size_t installer = InstallerRow();
  std::optional<Expansion> expanded;
  if (setup.rows[installer]) expanded = ExpandInMemory(*setup.rows[installer]);
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (!setup.rows[row]) {
      problems.push_back(RowName(row) + ": missing");
      continue;
    }
    if (!record) continue;
    // A second stage that cannot be expanded is named once, for that (below).
    if (row == installer && !expanded->problem.empty()) continue;
    const IntegrityEntry& entry = record->rows[row];
    std::span<const std::uint8_t> data = *setup.rows[row];
    if (data.size() != entry.size) {
      problems.push_back(RowName(row) + ": " + std::to_string(data.size()) +
                         " bytes, the integrity record says " + std::to_string(entry.size));
    } else if (!SameDigest(DigestOf(data), entry.digest)) {
      problems.push_back(RowName(row) + ": SHA-256 differs from the integrity record");
    }
  }
  // The second stage: it must expand in full to a 32-bit Windows program (and, with a record, to
  // the recorded bytes).
  if (expanded) {
    std::string name = std::string(InstallerTargetName) + " (expanded from row " +
                       std::to_string(installer + 1) + ")";
    if (!expanded->problem.empty()) {
      problems.push_back(RowName(installer) + ": " + expanded->problem);
    } else if (record && (expanded->size != record->installer.size ||
                          !SameDigest(expanded->digest, record->installer.digest))) {
      problems.push_back(name + ": differs from the integrity record");
    } else if (std::string why = ProgramProblem(expanded->head); !why.empty()) {
      problems.push_back(name + ": not a 32-bit Windows program: " + why);
    }
    if (expansion) *expansion = std::move(expanded);
  }
  return problems;
}
