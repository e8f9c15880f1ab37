#include "setup_reader/setup_reader.h"

#include <algorithm>
#include <cstring>

#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "platform/little_endian.h"

namespace {

// Reads at offsets the caller has checked.
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ReadLittleEndian32(bytes.data() + at);
}

std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ReadLittleEndian16(bytes.data() + at);
}

// Bytes the decoder may fetch past the end of a complete stream: its bit reader tops up at most
// 16 bits ahead of the last bit it uses (lzhpack's files need one byte past their end). A
// truncated file makes it fetch one more for every missing byte.
constexpr std::uint64_t kReadAheadSlack = 2;

// Raised by the source once the decoder has run past the slack: the rest of the stream is
// missing, and decoding the zeros that would stand for it could take minutes for nothing.
struct StreamEnded {};

// The compressed bytes for the decoder, a chunk at a time.
struct ChunkedSource {
  const ChunkSource& next;
  const std::uint8_t* at = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint64_t past_end = 0;

  std::uint8_t Fetch() {
    if (at != end) [[likely]]
      return *at++;
    return Refill();
  }
  std::uint8_t Refill() {
    if (NextChunk()) return *at++;
    if (++past_end > kReadAheadSlack) throw StreamEnded{};
    return 0;
  }
  bool NextChunk() {
    std::span<const std::uint8_t> chunk = next();
    if (chunk.empty()) return false;
    at = chunk.data();
    end = at + chunk.size();
    return true;
  }
  // The container's header; false when the bytes end before it does.
  bool Header(std::uint8_t (&header)[HeaderSize]) {
    for (std::uint8_t& byte : header) {
      if (at == end && !NextChunk()) return false;
      byte = *at++;
    }
    return true;
  }
};

// Keeps the first `size` bytes (the decoder may emit up to one match more): hashes them, keeps
// the head, and hands them on in blocks.
struct DigestSink {
  std::uint64_t wanted;
  Sha256& hash;
  std::vector<std::uint8_t>& head;
  const ByteBlocks& out;
  std::vector<std::uint8_t> block;
  std::uint64_t seen = 0;

  void Put(std::uint8_t byte) {
    if (seen == wanted) return;
    ++seen;
    block.push_back(byte);
    if (block.size() == block.capacity()) Flush();
  }
  void Flush() {
    if (head.size() < kProgramHeadSize) {
      std::size_t take = std::min(kProgramHeadSize - head.size(), block.size());
      head.insert(head.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    hash.Update(block.data(), block.size());
    if (out) out(block);
    block.clear();
  }
};

// UTF-16 (as stored in resources) to UTF-8.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One node of a version resource: length, value length, type, key (UTF-16, terminated), then the
// value and the children, each on a 4-byte boundary from the resource's start.
struct VersionNode {
  std::u16string key;
  std::span<const std::uint8_t> value;  // text values: UTF-16 with their terminator
  std::vector<std::span<const std::uint8_t>> children;
};

std::optional<VersionNode> ParseVersionNode(std::span<const std::uint8_t> data, std::size_t base) {
  if (data.size() < 6) return std::nullopt;
  std::size_t length = Get16(data, 0), value_length = Get16(data, 2), type = Get16(data, 4);
  if (length < 6 || length > data.size()) return std::nullopt;
  data = data.first(length);
  VersionNode node;
  std::size_t at = 6;
  for (;;) {
    if (at + 2 > data.size()) return std::nullopt;
    char16_t c = Get16(data, at);
    at += 2;
    if (c == 0) break;
    node.key += c;
  }
  auto align = [&](std::size_t offset) { return offset + ((4 - (base + offset) % 4) % 4); };
  at = align(at);
  std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
  if (at > data.size() || value_bytes > data.size() - at) return std::nullopt;
  node.value = data.subspan(at, value_bytes);
  at = align(at + value_bytes);
  while (at + 6 <= data.size()) {
    std::size_t child_length = Get16(data, at);
    if (child_length < 6 || child_length > data.size() - at) return std::nullopt;
    node.children.push_back(data.subspan(at, child_length));
    at = align(at + child_length);
  }
  return node;
}

// The texts of StringFileInfo's first table; nothing for a resource that cannot be read.
std::vector<std::pair<std::string, std::string>> VersionTexts(std::span<const std::uint8_t> data) {
  std::vector<std::pair<std::string, std::string>> texts;
  auto root = ParseVersionNode(data, 0);
  if (!root) return texts;
  auto offset = [&](std::span<const std::uint8_t> part) {
    return static_cast<std::size_t>(part.data() - data.data());
  };
  for (auto child : root->children) {
    auto info = ParseVersionNode(child, offset(child));
    if (!info || info->key != u"StringFileInfo" || info->children.empty()) continue;
    auto table = ParseVersionNode(info->children[0], offset(info->children[0]));
    if (!table) continue;
    for (auto entry : table->children) {
      auto text = ParseVersionNode(entry, offset(entry));
      if (!text) continue;
      std::u16string value;
      for (std::size_t i = 0; i + 1 < text->value.size(); i += 2) {
        char16_t c = Get16(text->value, i);
        if (c == 0) break;
        value += c;
      }
      texts.emplace_back(Utf8(text->key), Utf8(value));
    }
  }
  return texts;
}

bool SameDigest(const Sha256Digest& a, const Sha256Digest& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string ProgramProblem(std::span<const std::uint8_t> head) {
  if (head.empty()) return "it is empty";
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return "no MZ header";
  std::uint32_t pe = Get32(head, 0x3C);
  if (pe > head.size() || head.size() - pe < 24 + 2) {
    return "no PE header within its first " + std::to_string(head.size()) + " bytes";
  }
  if (std::memcmp(head.data() + pe, "PE\0\0", 4) != 0) return "no PE header (an MS-DOS program)";
  std::uint16_t machine = Get16(head, pe + 4);
  std::uint16_t characteristics = Get16(head, pe + 22);
  std::uint16_t magic = Get16(head, pe + 24);
  if (magic == 0x20B) return "a 64-bit program (PE32+)";
  if (magic != 0x10B) return "not PE32 (optional header magic " + std::to_string(magic) + ")";
  if (machine != 0x14C) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", machine);
    return std::string("built for another processor (machine ") + text + ", not i386)";
  }
  if (characteristics & 0x2000) return "a DLL, not a program";
  if (!(characteristics & 0x0002)) return "not marked as executable (a linker's partial output)";
  return "";
}

Expansion ExpandChunks(const ChunkSource& compressed, const ByteBlocks& out) {
  Expansion result;
  ChunkedSource source{compressed};
  std::uint8_t header[HeaderSize];
  if (!source.Header(header) || ReadLittleEndian32(header) != LZHSignature) {
    result.problem = "not a compressed file (no \"!HZL\" header)";
    return result;
  }
  std::int32_t size = static_cast<std::int32_t>(ReadLittleEndian32(header + 4));
  if (size < 0) {
    result.problem = "damaged: its header announces a negative size";
    return result;
  }
  result.size = static_cast<std::uint64_t>(size);
  Sha256 hash;
  DigestSink sink{result.size, hash, result.head, out, {}};
  sink.block.reserve(1 << 16);
  try {
    UnpackWith(size, source, sink);
  } catch (const StreamEnded&) {
    result.problem = "truncated: its stream ends before the " + std::to_string(result.size) +
                     " bytes its header announces";
    return result;
  } catch (const Exception& error) {
    result.problem = "cannot be expanded: " + error.Message();
    return result;
  }
  sink.Flush();
  if (!hash.Finish(result.digest)) result.problem = "cannot be hashed (SHA-256 failed)";
  return result;
}

Expansion ExpandInMemory(std::span<const std::uint8_t> compressed, const ByteBlocks& out) {
  bool given = false;
  return ExpandChunks(
      [&]() -> std::span<const std::uint8_t> {
        if (given) return {};
        given = true;
        return compressed;
      },
      out);
}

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

Sha256Digest DigestOf(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  if (!Sha256Of(bytes.data(), bytes.size(), digest)) Raise<ESetupError>("SHA-256 failed");
  return digest;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string RowResourceName(std::size_t row) {
  std::string resource = PayloadTable[row].resource_name;
  for (char& c : resource) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return resource;
}

std::size_t InstallerRow() {
  std::size_t row = 0;
  while (PayloadTable[row].file_name != std::string_view(InstallerSourceName)) ++row;
  return row;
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
      static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), 65536)));
  file.ReadAt(0, head);
  LittleEndianReader<ESetupError> bytes(head, "truncated");
  try {
    if (bytes.Size() < 64 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
    std::uint32_t pe = bytes.Get32(0x3C);
    if (bytes.Get32(pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
    std::uint32_t sections = bytes.Get16(pe + 6);
    std::uint32_t optional_size = bytes.Get16(pe + 20);
    std::uint64_t opt = std::uint64_t{pe} + 24;
    if (bytes.Get16(opt) != 0x10B || optional_size < 96 + 8 * 5) return std::nullopt;
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; i < sections; ++i) {
      std::uint64_t at = opt + optional_size + 40 * std::uint64_t{i};
      std::uint64_t raw_size = bytes.Get32(at + 16), raw_offset = bytes.Get32(at + 20);
      if (raw_size != 0) end = std::max(end, raw_offset + raw_size);
    }
    std::uint64_t cert_offset = bytes.Get32(opt + 96 + 8 * 4);
    std::uint64_t cert_size = bytes.Get32(opt + 96 + 8 * 4 + 4);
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

bool SameName(const ResourceKey& key, const std::string& name) {
  // Windows looks resource names up without regard to ASCII case.
  if (!key.is_name || key.name.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = key.name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != static_cast<unsigned char>(name[i])) return false;
  }
  return true;
}

bool IsRow(const PeImage& image) {
  for (const Resource& resource : image.resources) {
    if (!SameName(resource.type, PayloadResourceType)) continue;
    for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
      if (SameName(resource.name, RowResourceName(row))) return true;
    }
  }
  return false;
}

// A PE program that ReadPeImage refused: one of ours that was cut short or extended (its
// headers, read as they describe the file, show payload rows), or no setup of ours.
[[noreturn]] void RefuseProgram(const SetupSource& file, const EPeError& error) {
  std::optional<std::uint64_t> described = DescribedSize(file);
  if (described && *described != file.Size()) {
    bool ours = false;
    try {
      ours = IsRow(ReadPeImage(DescribedSetup(file, *described)));
    } catch (const EPeError&) {
    }
    if (ours && *described > file.Size()) {
      Raise<ESetupError>("damaged Brannock setup: truncated (the file has " +
                         std::to_string(file.Size()) + " bytes, its headers describe " +
                         std::to_string(*described) + ")");
    }
    if (ours) {
      Raise<ESetupError>("damaged Brannock setup: " + std::to_string(file.Size() - *described) +
                         " bytes appended after its end (its headers describe " +
                         std::to_string(*described) + " bytes)");
    }
  }
  Raise<ESetupError>("not a Brannock setup: " + error.Message());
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
    if (SameName(resource.type, PayloadResourceType)) {
      for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
        if (SameName(resource.name, RowResourceName(row))) rows[row].push_back(&resource);
      }
    } else if (resource.type == ResourceKey::Id(IntegrityRecordType) &&
               SameName(resource.name, IntegrityRecordName)) {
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
    try {
      if (record->size > kSmallResourceLimit) {
        Raise<ESetupError>("integrity record: " + std::to_string(record->size) + " bytes, not " +
                           std::to_string(IntegrityRecordSize));
      }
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

SetupScan ScanSetup(const SetupSource& file, const SetupContents& setup, const RowBlocks& out) {
  SetupScan scan;
  const std::size_t installer = InstallerRow();
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (!setup.rows[row]) continue;
    RowReader reader(file, *setup.rows[row]);
    Sha256 hash;
    // Each chunk is hashed and handed out as it is read; the decoder reads row 6 through the
    // same chunks, so every byte is read once.
    ChunkSource next = [&]() -> std::span<const std::uint8_t> {
      std::span<const std::uint8_t> bytes = reader.Next();
      hash.Update(bytes.data(), bytes.size());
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
    Sha256Digest digest;
    if (!hash.Finish(digest)) Raise<ESetupError>("SHA-256 failed");
    scan.digests[row] = digest;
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

std::vector<std::string> ScanProblems(const SetupContents& setup, const SetupScan& scan) {
  std::vector<std::string> problems;
  if (!setup.record_problem.empty()) problems.push_back(setup.record_problem);
  const std::size_t installer = InstallerRow();
  const std::optional<IntegrityRecord>& record = setup.record;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (auto problem = SizeProblem(setup, row)) {
      problems.push_back(*problem);
    } else if (record && scan.digests[row] &&
               !SameDigest(*scan.digests[row], record->rows[row].digest)) {
      problems.push_back(RowName(row) + ": SHA-256 differs from the integrity record");
    }
    if (row == installer && scan.expansion && !scan.expansion->problem.empty()) {
      problems.push_back(RowName(row) + ": " + scan.expansion->problem);
    }
  }
  // The second stage: it must expand in full to a 32-bit Windows program (and, with a record, to
  // the recorded bytes).
  const std::optional<Expansion>& expanded = scan.expansion;
  if (expanded && expanded->problem.empty()) {
    std::string name = std::string(InstallerTargetName) + " (expanded from row " +
                       std::to_string(installer + 1) + ")";
    if (record && (expanded->size != record->installer.size ||
                   !SameDigest(expanded->digest, record->installer.digest))) {
      problems.push_back(name + ": differs from the integrity record");
    } else if (std::string why = ProgramProblem(expanded->head); !why.empty()) {
      problems.push_back(name + ": not a 32-bit Windows program: " + why);
    }
  }
  return problems;
}
