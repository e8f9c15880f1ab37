#include "setup_reader/setup_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pe/pe_layout.h"
#include "pe/version_resource.h"
#include "platform/ascii_case.h"
#include "platform/little_endian.h"

namespace {

// The message for a record of `size` bytes, which is not the size of one.
[[noreturn]] void RaiseRecordSize(std::uint64_t size) {
  Raise<ESetupError>("integrity record: " + std::to_string(size) + " bytes, not " +
                     std::to_string(IntegrityRecordSize));
}

}  // namespace

IntegrityRecord ParseIntegrityRecord(std::span<const std::uint8_t> bytes) {
  IntegrityRecord record;
  if (ReadIntegrityRecord(bytes.data(), bytes.size(), record)) return record;
  // Why the launcher's reader refused it, for the message.
  switch (CheckIntegrityRecord(bytes.data(), bytes.size())) {
    case IntegrityRecordFault::kSize:
      RaiseRecordSize(bytes.size());
    case IntegrityRecordFault::kMagic:
      Raise<ESetupError>("integrity record: no \"BRIR\" header");
    case IntegrityRecordFault::kVersion:
      Raise<ESetupError>("integrity record: version " + std::to_string(bytes[IntegrityVersionAt]) +
                         ", this mksetup knows version " + std::to_string(IntegrityVersion));
    default:
      Raise<ESetupError>("integrity record: damaged header");
  }
}

std::string RowResourceName(std::size_t row) {
  return AsciiUpper(std::string(PayloadTable[row].resource_name));
}

std::string RowName(std::size_t row) {
  return "row " + std::to_string(row + 1) + " (" + RowResourceName(row) + ", " +
         PayloadTable[row].file_name + ")";
}

void MemorySetup::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    Raise<ESetupError>("read past the end of the setup");
  }
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

namespace {

// Larger than any record or version resource of ours: such a resource is not read at all.
constexpr std::uint32_t kSmallResourceLimit = 64 * 1024;
// Rows are read in chunks of this size.
constexpr std::size_t kChunkSize = 1 << 20;

std::vector<std::uint8_t> ReadPlace(const SetupSource& file, const FilePlace& place) {
  std::vector<std::uint8_t> bytes(place.size);
  file.ReadAt(place.offset, bytes);
  return bytes;
}

// The size of the file that the PE headers describe: the end of the last section's raw data, or
// of the certificate table after it. nullopt when the headers cannot be read that far.
std::optional<std::uint64_t> DescribedSize(const SetupSource& file) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kHeadersWithin)));
  file.ReadAt(0, head);
  LittleEndianReader<ESetupError> bytes(head, "truncated");
  try {
    if (bytes.Size() < kMzHeaderSize || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
    std::uint32_t pe = bytes.Get32(kPeOffsetField);
    if (bytes.Get32(pe) != kPeSignature) return std::nullopt;
    std::uint32_t sections = bytes.Get16(pe + kCoffSections);
    std::uint32_t optional_size = bytes.Get16(pe + kCoffOptionalSize);
    std::uint64_t opt = std::uint64_t{pe} + kCoffSize;
    // PE32, with a directory of certificates.
    if (bytes.Get16(opt + kOptMagic) != kMagicPe32 ||
        optional_size < kOptDirectories + kDirectorySize * (kDirCertificates + 1)) {
      return std::nullopt;
    }
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; i < sections; ++i) {
      std::uint64_t at = opt + optional_size + kSectionHeaderSize * std::uint64_t{i};
      std::uint64_t raw_size = bytes.Get32(at + kSectionRawSize);
      std::uint64_t raw_offset = bytes.Get32(at + kSectionRawOffset);
      if (raw_size != 0) end = std::max(end, raw_offset + raw_size);
    }
    std::uint64_t cert_offset = bytes.Get32(DirectoryField(opt, kDirCertificates));
    std::uint64_t cert_size = bytes.Get32(DirectoryField(opt, kDirCertificates) + 4);
    if (cert_size != 0 && cert_offset >= end) end = cert_offset + cert_size;
    return end;
  } catch (const ESetupError&) {
    return std::nullopt;
  }
}

// The file as its headers describe it: cut at that size, or with zeros where it was cut short.
class DescribedSetup : public SetupSource {
 public:
  DescribedSetup(const SetupSource& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::fill(out.begin(), out.end(), 0);
    if (offset >= file_.Size()) return;
    std::uint64_t have = std::min<std::uint64_t>(out.size(), file_.Size() - offset);
    file_.ReadAt(offset, out.first(static_cast<std::size_t>(have)));
  }

 private:
  const SetupSource& file_;
  std::uint64_t size_;
};

bool IsRow(const PeImage& image) {
  for (const Resource& resource : image.resources) {
    if (!resource.type.IsName(PayloadResourceType)) continue;
    for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
      if (resource.name.IsName(RowResourceName(row))) return true;
    }
  }
  return false;
}

// A PE program that ReadPeImage refused: one cut short (inside its headers, or before the end its
// headers describe), one of ours with bytes appended (its headers, read as they describe the
// file, show payload rows), or no setup of ours.
[[noreturn]] void RefuseProgram(const SetupSource& file, const EPeError& error) {
  std::optional<std::uint64_t> described = DescribedSize(file);
  const std::string size = std::to_string(file.Size());
  const std::string why = error.Message().c_str();
  if (!described) {
    std::uint8_t mz[2] = {0, 0};
    if (file.Size() >= 2) file.ReadAt(0, mz);
    if (mz[0] == 'M' && mz[1] == 'Z' && why.find("truncated") != std::string::npos) {
      Raise<ESetupError>("truncated: the file ends inside its program headers, after " + size +
                         " bytes (" + why + "); fetch or copy it again");
    }
  } else if (*described != file.Size()) {
    bool ours = false;
    try {
      ours = IsRow(ReadPeImage(DescribedSetup(file, *described)));
    } catch (const EPeError&) {
    }
    if (*described > file.Size()) {
      std::string what = "truncated (the file has " + size + " bytes, its headers describe " +
                         std::to_string(*described) + ")";
      Raise<ESetupError>(ours ? "damaged Brannock setup: " + what : what);
    }
    if (ours) {
      Raise<ESetupError>("damaged Brannock setup: " + std::to_string(file.Size() - *described) +
                         " bytes appended after its end (its headers describe " +
                         std::to_string(*described) + " bytes)");
    }
  }
  Raise<ESetupError>("not a Brannock setup: " + why);
}

std::string Language(std::uint16_t language) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", language);
  return text;
}

// The one resource `what` names, or nullopt; raises for one there in several languages.
std::optional<FilePlace> OnlyOne(const std::vector<const Resource*>& found,
                                 const std::string& what) {
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    std::string languages;
    for (const Resource* resource : found) {
      languages += (languages.empty() ? "" : ", ") + Language(resource->language);
    }
    Raise<ESetupError>("damaged Brannock setup: " + what + " is there in " +
                       std::to_string(found.size()) + " languages (" + languages +
                       "); which one Windows would use cannot be told");
  }
  return FilePlace{found[0]->file_offset, found[0]->file_size};
}

}  // namespace

SetupContents ReadSetup(const SetupSource& file) {
  SetupContents setup;
  setup.size = file.Size();
  try {
    setup.image = ReadPeImage(file);
  } catch (const EPeError& error) {
    RefuseProgram(file, error);
  }
  std::array<std::vector<const Resource*>, PayloadTable.size()> rows;
  std::vector<const Resource*> records;
  const Resource* version = nullptr;
  for (const Resource& resource : setup.image.resources) {
    if (resource.type.IsName(PayloadResourceType)) {
      for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
        if (resource.name.IsName(RowResourceName(row))) rows[row].push_back(&resource);
      }
    } else if (resource.type == ResourceKey::Id(IntegrityRecordType) &&
               resource.name.IsName(IntegrityRecordName)) {
      records.push_back(&resource);
    } else if (resource.type == ResourceKey::Id(ResourceTypeGroupIcon)) {
      setup.icon = true;
    } else if (resource.type == ResourceKey::Id(ResourceTypeVersion) && !version) {
      version = &resource;
    }
  }
  bool any_row = false;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    setup.rows[row] = OnlyOne(rows[row], RowName(row));
    any_row = any_row || setup.rows[row];
  }
  if (!any_row) Raise<ESetupError>("not a Brannock setup: it carries no payload rows");
  if (std::optional<FilePlace> record = OnlyOne(records, "the integrity record")) {
    setup.has_record = true;
    setup.record_place = record;
    try {
      if (record->size > kSmallResourceLimit) RaiseRecordSize(record->size);
      setup.record = ParseIntegrityRecord(ReadPlace(file, *record));
    } catch (const ESetupError& error) {
      setup.record_problem = error.Message();
    }
  }
  if (version && version->file_size <= kSmallResourceLimit) {
    setup.version = VersionTexts(ReadPlace(file, {version->file_offset, version->file_size}));
  }
  return setup;
}

RowReader::RowReader(const SetupSource& file, FilePlace place)
    : file_(file), place_(place), chunk_(std::min<std::size_t>(kChunkSize, place.size)) {}

std::span<const std::uint8_t> RowReader::Next() {
  if (done_ == place_.size) return {};
  std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), place_.size - done_));
  std::span<std::uint8_t> bytes(chunk_.data(), take);
  file_.ReadAt(place_.offset + done_, bytes);
  done_ += take;
  return bytes;
}

namespace {

// The PE checksum over the parts of the file that are not rows: the headers and the code, the
// other resources, the integrity record, a signature. Reads [from, to) in chunks, with the
// checksum field as zeros.
void AddGap(const SetupSource& file, std::uint64_t field, std::uint64_t from, std::uint64_t to,
            std::vector<std::uint8_t>& buffer, PeChecksum& checksum) {
  while (from < to) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, to - from)));
    file.ReadAt(from, buffer);
    for (std::uint64_t at = std::max(from, field); at < std::min(field + 4, from + buffer.size());
         ++at) {
      buffer[static_cast<std::size_t>(at - from)] = 0;
    }
    checksum.AddAt(from, buffer);
    from += buffer.size();
  }
}

}  // namespace

SetupScan ScanSetup(const SetupSource& file, const SetupContents& setup, const RowBlocks& out) {
  SetupScan scan;
  const std::size_t installer = InstallerRow();
  const std::uint64_t field = ChecksumOffset(setup.image);
  std::uint8_t recorded[4];
  file.ReadAt(field, recorded);
  scan.checksum_recorded = ReadLittleEndian32(recorded);

  // The rows in file order, each read once for its digest, the expansion and the checksum; the
  // bytes between them are read for the checksum alone. Rows that share bytes (a file not made
  // by mksetup) are left out of the checksum, which then reads the whole file once more.
  std::vector<std::size_t> order;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (setup.rows[row]) order.push_back(row);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return setup.rows[a]->offset < setup.rows[b]->offset;
  });
  bool apart = true;
  std::uint64_t done = 0;
  for (std::size_t row : order) {
    const FilePlace& place = *setup.rows[row];
    if (place.offset < done || (place.offset < field + 4 && place.offset + place.size > field)) {
      apart = false;
    }
    done = std::max(done, place.offset + place.size);
  }

  // The record's bytes are added on their own at the end, so that the checksum can be had with
  // them and with a record made from the rows as they are (SetupScan's
  // checksum_with_record_of_rows). Only where the record stands apart from the rows and the
  // checksum field; otherwise it is read as part of the gaps.
  std::optional<FilePlace> record;
  if (apart && setup.record_place) {
    const FilePlace& place = *setup.record_place;
    bool alone = place.offset + place.size <= file.Size() &&
                 (place.offset >= field + 4 || place.offset + place.size <= field);
    for (std::size_t row : order) {
      const FilePlace& other = *setup.rows[row];
      if (place.offset < other.offset + other.size && other.offset < place.offset + place.size) {
        alone = false;
      }
    }
    if (alone) record = place;
  }
  PeChecksum checksum;
  std::vector<std::uint8_t> gap;
  auto add_gap = [&](std::uint64_t from, std::uint64_t to) {
    if (!record) return AddGap(file, field, from, to, gap, checksum);
    AddGap(file, field, from, std::min(to, record->offset), gap, checksum);
    AddGap(file, field, std::max(from, record->offset + record->size), to, gap, checksum);
  };
  done = 0;
  for (std::size_t row : order) {
    const FilePlace& place = *setup.rows[row];
    if (apart) add_gap(done, place.offset);
    RowReader reader(file, place);
    RecordHash hash;
    std::uint64_t at = place.offset;
    // Each chunk is hashed and handed out as it is read; the decoder reads row 6 through the
    // same chunks, so every byte is read once.
    ChunkSource next = [&]() -> std::span<const std::uint8_t> {
      std::span<const std::uint8_t> bytes = reader.Next();
      hash.Update(bytes.data(), bytes.size());
      if (apart) checksum.AddAt(at, bytes);
      at += bytes.size();
      if (out && !bytes.empty()) out(row, bytes);
      return bytes;
    };
    if (row == installer) {
      ByteBlocks expanded;
      if (out)
        expanded = [&](std::span<const std::uint8_t> bytes) { out(PayloadTable.size(), bytes); };
      scan.expansion = ExpandChunks(next, expanded);
    }
    while (!next().empty()) {
    }
    RecordDigest digest;
    if (!hash.Finish(digest)) Raise<ESetupError>(std::string(RecordDigestName) + " failed");
    scan.digests[row] = digest;
    done = place.offset + place.size;
  }
  if (apart) {
    add_gap(done, file.Size());
  } else {
    AddGap(file, field, 0, file.Size(), gap, checksum);
  }
  if (!record) {
    scan.checksum = checksum.Finish(file.Size());
    return scan;
  }
  PeChecksum with_record = checksum;
  with_record.AddAt(record->offset, ReadPlace(file, *record));
  scan.checksum = with_record.Finish(file.Size());
  // The record the rows as they are would have: every row there, the second stage expanded.
  bool complete = scan.expansion && scan.expansion->problem.empty() && setup.record;
  IntegrityRecord of_rows;
  for (std::size_t row = 0; complete && row < PayloadTable.size(); ++row) {
    if (!setup.rows[row]) {
      complete = false;
      break;
    }
    of_rows.rows[row] = {setup.rows[row]->size, *scan.digests[row]};
  }
  if (complete && record->size == IntegrityRecordSize) {
    of_rows.installer = {static_cast<std::uint32_t>(scan.expansion->size), scan.expansion->digest};
    PeChecksum with_record_of_rows = checksum;
    with_record_of_rows.AddAt(record->offset, WriteIntegrityRecord(of_rows));
    scan.checksum_with_record_of_rows = with_record_of_rows.Finish(file.Size());
  }
  return scan;
}

namespace {

// A row's problems that its size alone shows.
std::optional<std::string> SizeProblem(const SetupContents& setup, std::size_t row) {
  if (!setup.rows[row]) return RowName(row) + ": missing";
  if (setup.record && setup.rows[row]->size != setup.record->rows[row].size) {
    return RowName(row) + ": " + std::to_string(setup.rows[row]->size) +
           " bytes, the integrity record says " + std::to_string(setup.record->rows[row].size);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> LayoutProblems(const SetupContents& setup) {
  std::vector<std::string> problems;
  if (!setup.record_problem.empty()) problems.push_back(setup.record_problem);
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (auto problem = SizeProblem(setup, row)) problems.push_back(*problem);
  }
  return problems;
}

bool DiffersFromRecord(const SetupContents& setup, const SetupScan& scan, std::size_t row) {
  const std::optional<IntegrityRecord>& record = setup.record;
  if (!record) return false;
  if (row == PayloadTable.size()) {
    const std::optional<Expansion>& expanded = scan.expansion;
    return expanded && expanded->problem.empty() &&
           (expanded->size != record->installer.size ||
            expanded->digest != record->installer.digest);
  }
  return setup.rows[row] && scan.digests[row] &&
         (setup.rows[row]->size != record->rows[row].size ||
          *scan.digests[row] != record->rows[row].digest);
}

namespace {

// "Brannock.exe (expanded from row 6)", the way messages name the expanded second stage.
std::string ExpandedName() {
  return std::string(InstallerTargetName) + " (expanded from row " +
         std::to_string(InstallerRow() + 1) + ")";
}

// The one line for a record whose own bytes changed: the rows differ from it, but a record made
// from them gives the PE checksum the headers carry. Empty when that is not what the scan shows.
std::string RecordDamage(const SetupContents& setup, const SetupScan& scan) {
  if (scan.checksum_recorded == 0 || scan.checksum == scan.checksum_recorded ||
      scan.checksum_with_record_of_rows != scan.checksum_recorded) {
    return "";
  }
  std::string entries;
  std::size_t count = 0;
  for (std::size_t row = 0; row <= PayloadTable.size(); ++row) {
    if (!DiffersFromRecord(setup, scan, row)) continue;
    entries += (entries.empty() ? "" : ", ") +
               (row == PayloadTable.size() ? ExpandedName() : RowName(row));
    ++count;
  }
  if (count == 0) return "";
  return "integrity record: damaged: its " + std::string(count == 1 ? "entry" : "entries") +
         " for " + entries + (count == 1 ? " differs" : " differ") +
         " from what the setup holds, and the setup's PE checksum shows that the record changed, "
         "not the " +
         (count == 1 ? "row" : "rows");
}

}  // namespace

std::vector<std::string> ScanProblems(const SetupContents& setup, const SetupScan& scan) {
  if (std::string damage = RecordDamage(setup, scan); !damage.empty()) return {damage};
  std::vector<std::string> problems;
  if (!setup.record_problem.empty()) problems.push_back(setup.record_problem);
  const std::size_t installer = InstallerRow();
  const std::optional<IntegrityRecord>& record = setup.record;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (auto problem = SizeProblem(setup, row)) {
      problems.push_back(*problem);
    } else if (DiffersFromRecord(setup, scan, row)) {
      problems.push_back(RowName(row) + ": " + RecordDigestName +
                         " differs from the integrity record");
    }
    if (row == installer && scan.expansion && !scan.expansion->problem.empty()) {
      problems.push_back(RowName(row) + ": " + scan.expansion->problem);
    }
  }
  // The second stage: it must expand in full to a 32-bit Windows program (and, with a record, to
  // the recorded bytes).
  const std::optional<Expansion>& expanded = scan.expansion;
  if (expanded && expanded->problem.empty()) {
    if (DiffersFromRecord(setup, scan, PayloadTable.size())) {
      problems.push_back(ExpandedName() + ": differs from the integrity record");
    } else if (std::string why = ProgramProblem(expanded->head); !why.empty()) {
      problems.push_back(ExpandedName() + ": not a 32-bit Windows program: " + why);
    }
  }
  // The rest of the file, by the PE checksum, where nothing above explains a difference: when
  // every row matches the record, it lies outside the rows.
  if (problems.empty() && scan.checksum_recorded != 0 && scan.checksum != scan.checksum_recorded) {
    char figures[80];
    std::snprintf(figures, sizeof figures, "its PE checksum is 0x%08X, its bytes give 0x%08X",
                  static_cast<unsigned>(scan.checksum_recorded),
                  static_cast<unsigned>(scan.checksum));
    if (!record) {
      problems.push_back(std::string("the setup is damaged: ") + figures);
    } else {
      problems.push_back(
          std::string("the program part of the setup is damaged (its headers, code or "
                      "resources outside the payload rows: manifest, version texts, icon, "
                      "integrity record, signature): ") +
          figures);
    }
  }
  return problems;
}
