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

struct SpanSource {
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t past_end = 0;

  std::uint8_t Fetch() {
    if (next != end) [[likely]]
      return *next++;
    if (++past_end > kReadAheadSlack) throw StreamEnded{};
    return 0;
  }
};

// Keeps the first `size` bytes (the decoder may emit up to one match more): hashes them, keeps
// the head, and hands them on in blocks.
struct DigestSink {
  std::uint64_t wanted;
  Sha256& hash;
  std::vector<std::uint8_t>& head;
  const std::function<void(std::span<const std::uint8_t>)>& out;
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

Expansion ExpandInMemory(std::span<const std::uint8_t> compressed,
                         const std::function<void(std::span<const std::uint8_t>)>& out) {
  Expansion result;
  if (compressed.size() < HeaderSize || Get32(compressed, 0) != LZHSignature) {
    result.problem = "not a compressed file (no \"!HZL\" header)";
    return result;
  }
  std::int32_t size = static_cast<std::int32_t>(Get32(compressed, 4));
  if (size < 0) {
    result.problem = "damaged: its header announces a negative size";
    return result;
  }
  result.size = static_cast<std::uint64_t>(size);
  Sha256 hash;
  SpanSource source{compressed.data() + HeaderSize, compressed.data() + compressed.size()};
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
