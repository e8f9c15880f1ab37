// Reading and rebuilding a PE32 program's resource section (see pe_image.h).
//
// The resource tree has three levels: type, name, language. Each directory is a 16-byte header
// (the counts of named and of numbered entries in its last four bytes) followed by 8-byte entries,
// named ones first, sorted case-insensitively, then numbered ones in ascending order; the loader
// searches them by bisection, so an unsorted tree loses resources. An entry's second word is
// either 0x80000000 | the offset of a subdirectory or the offset of a 16-byte data entry (RVA,
// size, code page, reserved); a name is 0x80000000 | the offset of a length-prefixed UTF-16 text.
// Offsets are relative to the start of the tree; the data entries hold RVAs.
//
// The rebuilt section holds, in order: every directory (breadth first), every data entry, every
// name, then every resource's bytes, each starting on an 8-byte boundary.
#include "pe/pe_image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "pe/pe_layout.h"
#include "platform/ascii_case.h"
#include "platform/little_endian.h"

namespace {

// A resource directory entry's high bit: its key is a name, its target a subdirectory.
constexpr std::uint32_t kHighBit = 0x80000000;

// More entries than a stub has (BrannockStub.exe has a dozen); bounds the work and the output a
// crafted tree can cause (directories may share subdirectories, so its leaves could multiply).
constexpr std::size_t kMaxResourceEntries = 1 << 14;
// The most sections the Windows loader takes.
constexpr std::uint32_t kMaxSections = 96;

[[noreturn]] void Fail(const std::string& message) {
  Raise<EPeError>(message);
}

// Every read of the program's bytes is checked: one past the end means the file is truncated.
std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return LittleEndianReader<EPeError>(bytes, "truncated").Get16(at);
}

std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return LittleEndianReader<EPeError>(bytes, "truncated").Get32(at);
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  WriteLittleEndian16(&bytes[at], static_cast<std::uint16_t>(value));
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  WriteLittleEndian32(&bytes[at], value);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool PowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// --- reading the resource tree -------------------------------------------------------------------

// The program's bytes as the reader sees them: a span in memory, or a file read at positions. A
// file is read in aligned blocks, the last few kept: the headers and the resource tree take a
// handful of reads, and no resource's bytes are read at all.
class ProgramBytes {
 public:
  explicit ProgramBytes(std::span<const std::uint8_t> memory)
      : memory_(memory), size_(memory.size()) {}
  explicit ProgramBytes(const PeFileReader& file) : file_(&file), size_(file.Size()) {}

  std::span<const std::uint8_t> Memory() const { return memory_; }
  bool InMemory() const { return file_ == nullptr; }
  std::uint64_t Size() const { return size_; }

  // `count` bytes at `at` into `out`; raises EPeError "truncated" past the end.
  void Copy(std::uint64_t at, std::uint64_t count, std::uint8_t* out) {
    if (at > size_ || count > size_ - at) Fail("truncated");
    if (!file_) {
      std::memcpy(out, memory_.data() + at, static_cast<std::size_t>(count));
      return;
    }
    while (count != 0) {
      std::uint64_t block = at / kBlockSize;
      const std::vector<std::uint8_t>& bytes = Block(block);
      std::uint64_t from = at - block * kBlockSize;
      std::uint64_t take = std::min<std::uint64_t>(count, bytes.size() - from);
      std::memcpy(out, bytes.data() + from, static_cast<std::size_t>(take));
      out += take;
      at += take;
      count -= take;
    }
  }
  std::uint16_t Get16(std::uint64_t at) {
    std::uint8_t bytes[2];
    Copy(at, 2, bytes);
    return ReadLittleEndian16(bytes);
  }
  std::uint32_t Get32(std::uint64_t at) {
    std::uint8_t bytes[4];
    Copy(at, 4, bytes);
    return ReadLittleEndian32(bytes);
  }

 private:
  static constexpr std::uint64_t kBlockSize = 4096;
  static constexpr std::size_t kBlocksKept = 64;

  const std::vector<std::uint8_t>& Block(std::uint64_t block) {
    auto known = blocks_.find(block);
    if (known != blocks_.end()) return known->second;
    if (blocks_.size() == kBlocksKept) blocks_.clear();
    std::uint64_t at = block * kBlockSize;
    std::vector<std::uint8_t>& bytes = blocks_[block];
    bytes.resize(static_cast<std::size_t>(std::min(kBlockSize, size_ - at)));
    file_->ReadAt(at, bytes);
    return bytes;
  }

  std::span<const std::uint8_t> memory_;
  const PeFileReader* file_ = nullptr;
  std::uint64_t size_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

class TreeReader {
 public:
  // The tree is the `size` bytes at `base` in the file (the resource section's raw data).
  TreeReader(const PeImage& image, ProgramBytes& bytes, std::uint64_t base, std::uint64_t size)
      : image_(image), bytes_(bytes), base_(base), size_(size) {}

  void Read(std::vector<Resource>& out) {
    Resource path;
    Directory(0, 0, path, out);
  }

 private:
  void Directory(std::uint32_t offset, int level, Resource& path, std::vector<Resource>& out) {
    std::uint32_t named = Get16(std::uint64_t{offset} + 12);
    std::uint32_t numbered = Get16(std::uint64_t{offset} + 14);
    for (std::uint32_t i = 0; i < named + numbered; ++i) {
      if (++entries_ > kMaxResourceEntries) Fail("resource tree has too many entries");
      std::uint64_t entry = std::uint64_t{offset} + 16 + 8 * std::uint64_t{i};
      std::uint32_t key_word = Get32(entry);
      std::uint32_t target = Get32(entry + 4);
      ResourceKey key;
      if (key_word & kHighBit) {
        if (level == 2) Fail("resource tree has a named language");
        key.is_name = true;
        key.name = Name(key_word & ~kHighBit);
      } else {
        if (key_word > 0xFFFF) Fail("resource tree has a bad entry");
        key.id = static_cast<std::uint16_t>(key_word);
      }
      bool subdirectory = (target & kHighBit) != 0;
      if (subdirectory != (level < 2)) Fail("resource tree is not three levels deep");
      if (level == 0) path.type = key;
      if (level == 1) path.name = key;
      if (level == 2) {
        path.language = key.id;
        Leaf(target, path, out);
      } else {
        Directory(target & ~kHighBit, level + 1, path, out);
      }
    }
  }

  std::u16string Name(std::uint32_t offset) {
    auto known = names_.find(offset);
    if (known != names_.end()) return known->second;
    std::uint32_t length = Get16(offset);
    std::u16string& name = names_[offset];
    for (std::uint32_t i = 0; i < length; ++i) {
      name.push_back(static_cast<char16_t>(Get16(std::uint64_t{offset} + 2 + 2 * i)));
    }
    return name;
  }

  void Leaf(std::uint32_t offset, Resource& path, std::vector<Resource>& out) {
    std::uint32_t rva = Get32(offset);
    std::uint32_t size = Get32(std::uint64_t{offset} + 4);
    path.code_page = Get32(std::uint64_t{offset} + 8);
    // The bytes may lie in any section, but wholly inside its raw data.
    for (const Section& section : image_.sections) {
      std::uint64_t start = rva - std::uint64_t{section.virtual_address};
      if (rva >= section.virtual_address && start + size <= section.raw_size) {
        path.file_offset = section.raw_offset + start;
        path.file_size = size;
        if (bytes_.InMemory()) path.data = bytes_.Memory().subspan(path.file_offset, size);
        out.push_back(path);
        return;
      }
    }
    Fail("resource data outside the file");
  }

  std::uint16_t Get16(std::uint64_t at) {
    if (at > size_ || size_ - at < 2) Fail("truncated");
    return bytes_.Get16(base_ + at);
  }
  std::uint32_t Get32(std::uint64_t at) {
    if (at > size_ || size_ - at < 4) Fail("truncated");
    return bytes_.Get32(base_ + at);
  }

  const PeImage& image_;
  ProgramBytes& bytes_;
  std::uint64_t base_;
  std::uint64_t size_;
  std::size_t entries_ = 0;
  std::map<std::uint32_t, std::u16string> names_;  // read once each, however often shared
};

// --- writing the resource tree -------------------------------------------------------------------

// The order of entries in a directory: names first, compared without regard to ASCII case (then
// exactly, so that the order is total), numbers after them in ascending order.
bool KeyLess(const ResourceKey& a, const ResourceKey& b) {
  if (a.is_name != b.is_name) return a.is_name;
  if (!a.is_name) return a.id < b.id;
  std::u16string fa = AsciiUpper(a.name), fb = AsciiUpper(b.name);
  if (fa != fb) return fa < fb;
  return a.name < b.name;
}

bool ResourceLess(const Resource& a, const Resource& b) {
  if (!(a.type == b.type)) return KeyLess(a.type, b.type);
  if (!(a.name == b.name)) return KeyLess(a.name, b.name);
  return a.language < b.language;
}

struct BuiltTree {
  std::vector<std::uint8_t> head;           // directories, data entries, names, padding to 8
  std::vector<std::uint32_t> data_offsets;  // of each sorted resource, from the tree's start
  std::uint64_t size = 0;                   // the whole tree with the data
};

BuiltTree BuildTree(const std::vector<Resource>& sorted, std::uint32_t base_rva) {
  // Group the sorted leaves: types, then the names of each type, then languages.
  struct NameGroup {
    std::size_t first, count;
  };
  struct TypeGroup {
    std::size_t first;
    std::vector<NameGroup> names;
  };
  std::vector<TypeGroup> types;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || !(sorted[i].type == sorted[i - 1].type)) types.push_back({i, {}});
    if (types.back().names.empty() || !(sorted[i].name == sorted[i - 1].name)) {
      types.back().names.push_back({i, 0});
    }
    ++types.back().names.back().count;
  }

  std::size_t name_dirs = 0;
  for (const TypeGroup& type : types) name_dirs += type.names.size();
  std::uint64_t directories = 16 + 8 * types.size() + 16 * types.size() + 8 * name_dirs +
                              16 * name_dirs + 8 * sorted.size();
  std::uint64_t entries_at = directories;
  std::uint64_t names_at = entries_at + 16 * sorted.size();

  // The names' texts, each stored once.
  std::map<std::u16string, std::uint32_t> name_offsets;
  std::uint64_t names_end = names_at;
  auto place_name = [&](const ResourceKey& key) {
    if (key.is_name && !name_offsets.count(key.name)) {
      name_offsets[key.name] = static_cast<std::uint32_t>(names_end);
      names_end += 2 + 2 * key.name.size();
    }
  };
  for (const TypeGroup& type : types) {
    place_name(sorted[type.first].type);
    for (const NameGroup& name : type.names) place_name(sorted[name.first].name);
  }

  BuiltTree built;
  std::uint64_t head_size = AlignUp(names_end, 8);
  std::uint64_t end = head_size;
  for (const Resource& resource : sorted) {
    built.data_offsets.push_back(static_cast<std::uint32_t>(end));
    end = AlignUp(end + resource.Size(), 8);
    if (end > 0x7FFFFFFF) Fail("the resources are larger than 2 GiB");
  }
  built.size = end;
  std::vector<std::uint8_t>& head = built.head;
  head.assign(head_size, 0);

  auto key_word = [&](const ResourceKey& key) {
    return key.is_name ? kHighBit | name_offsets[key.name] : std::uint32_t{key.id};
  };
  auto directory = [&](std::size_t at, std::size_t named, std::size_t numbered) {
    Put16(head, at + 12, static_cast<std::uint32_t>(named));
    Put16(head, at + 14, static_cast<std::uint32_t>(numbered));
  };

  // Root, then the type directories, then the name directories.
  std::size_t next_type_dir = 16 + 8 * types.size();
  std::size_t next_name_dir = next_type_dir;
  for (const TypeGroup& type : types) next_name_dir += 16 + 8 * type.names.size();
  std::size_t next_entry = 0;

  std::size_t named_types = 0;
  for (const TypeGroup& type : types) named_types += sorted[type.first].type.is_name;
  directory(0, named_types, types.size() - named_types);
  for (std::size_t t = 0; t < types.size(); ++t) {
    const TypeGroup& type = types[t];
    Put32(head, 16 + 8 * t, key_word(sorted[type.first].type));
    Put32(head, 16 + 8 * t + 4, kHighBit | static_cast<std::uint32_t>(next_type_dir));
    std::size_t named = 0;
    for (const NameGroup& name : type.names) named += sorted[name.first].name.is_name;
    directory(next_type_dir, named, type.names.size() - named);
    for (std::size_t n = 0; n < type.names.size(); ++n) {
      const NameGroup& name = type.names[n];
      std::size_t entry = next_type_dir + 16 + 8 * n;
      Put32(head, entry, key_word(sorted[name.first].name));
      Put32(head, entry + 4, kHighBit | static_cast<std::uint32_t>(next_name_dir));
      directory(next_name_dir, 0, name.count);
      for (std::size_t l = 0; l < name.count; ++l) {
        const Resource& leaf = sorted[name.first + l];
        std::size_t lang_entry = next_name_dir + 16 + 8 * l;
        std::size_t data_entry = entries_at + 16 * next_entry;
        Put32(head, lang_entry, leaf.language);
        Put32(head, lang_entry + 4, static_cast<std::uint32_t>(data_entry));
        Put32(head, data_entry, base_rva + built.data_offsets[next_entry]);
        Put32(head, data_entry + 4, static_cast<std::uint32_t>(leaf.Size()));
        Put32(head, data_entry + 8, leaf.code_page);
        ++next_entry;
      }
      next_name_dir += 16 + 8 * name.count;
    }
    next_type_dir += 16 + 8 * type.names.size();
  }
  for (const auto& [text, offset] : name_offsets) {
    Put16(head, offset, static_cast<std::uint32_t>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) Put16(head, offset + 2 + 2 * i, text[i]);
  }
  return built;
}

}  // namespace

ResourceKey ResourceKey::Name(const std::string& ascii) {
  ResourceKey key;
  key.is_name = true;
  for (char c : ascii) key.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return key;
}

ResourceKey ResourceKey::UpperName(const std::string& ascii) {
  return Name(AsciiUpper(ascii));
}

bool ResourceKey::IsName(const std::string& ascii) const {
  if (!is_name || name.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (AsciiUpper(name[i]) != AsciiUpper(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

// --- reading the program -------------------------------------------------------------------------

std::string ProgramProblem(std::span<const std::uint8_t> head) {
  if (head.empty()) return "it is empty";
  if (head.size() < kMzHeaderSize || head[0] != 'M' || head[1] != 'Z') return "no MZ header";
  std::uint32_t pe = Get32(head, kPeOffsetField);
  if (pe > head.size() || head.size() - pe < kCoffSize + 2) {
    return "no PE header within its first " + std::to_string(head.size()) + " bytes";
  }
  if (Get32(head, pe) != kPeSignature) return "no PE header (an MS-DOS program)";
  std::uint16_t machine = Get16(head, pe + kCoffMachine);
  std::uint16_t characteristics = Get16(head, pe + kCoffCharacteristics);
  std::uint16_t magic = Get16(head, pe + kCoffSize + kOptMagic);
  if (magic == kMagicPe32Plus) return "a 64-bit (PE32+) program";
  if (magic != kMagicPe32) return "not PE32 (optional header magic " + std::to_string(magic) + ")";
  if (machine != kMachineI386) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", machine);
    return std::string("built for another processor (machine ") + text + ", not i386)";
  }
  if (characteristics & kDll) return "a DLL, not a program";
  if (!(characteristics & kExecutableImage)) {
    return "not marked as executable (a linker's partial output)";
  }
  return "";
}

namespace {

// The step ReadImage begins with: ProgramProblem on the file's first bytes.
void CheckProgram(ProgramBytes& file) {
  std::vector<std::uint8_t> head;
  if (!file.InMemory()) {
    head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kHeadersWithin)));
    file.Copy(0, head.size(), head.data());
  }
  std::string why = ProgramProblem(file.InMemory() ? file.Memory() : head);
  if (!why.empty()) Fail("not a 32-bit Windows program: " + why);
}

// A data directory's entry; {0, 0} for one past the directory count.
struct DataDirectory {
  std::uint32_t rva = 0;  // a file offset for the certificates
  std::uint32_t size = 0;
};

// What the headers say beyond what PeImage keeps.
struct Headers {
  std::uint32_t section_count = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t directory_count = 0;
  std::array<DataDirectory, 16> directories;  // as many as a PE32 optional header has
};

// The COFF and optional headers: the image's offsets and alignments, and the data directories.
Headers ReadHeaders(ProgramBytes& file, PeImage& image) {
  Headers headers;
  std::uint32_t pe = file.Get32(kPeOffsetField);
  image.pe_offset = pe;
  headers.section_count = file.Get16(pe + kCoffSections);
  std::uint32_t optional_size = file.Get16(pe + kCoffOptionalSize);
  std::uint32_t opt = pe + kCoffSize;
  image.optional_offset = opt;
  if (optional_size < kOptDirectories || std::uint64_t{opt} + optional_size > file.Size()) {
    Fail("truncated optional header");
  }
  if (file.Get16(opt + kOptSubsystem) != kSubsystemGui) Fail("not a Windows GUI program");
  headers.directory_count = file.Get32(opt + kOptDirectoryCount);
  if (headers.directory_count > headers.directories.size() ||
      kOptDirectories + kDirectorySize * headers.directory_count > optional_size) {
    Fail("bad data directory count");
  }
  for (std::uint32_t i = 0; i < headers.directory_count; ++i) {
    headers.directories[i] = {file.Get32(DirectoryField(opt, i)),
                              file.Get32(DirectoryField(opt, i) + 4)};
  }
  image.section_alignment = file.Get32(opt + kOptSectionAlignment);
  image.file_alignment = file.Get32(opt + kOptFileAlignment);
  if (!PowerOfTwo(image.file_alignment) || !PowerOfTwo(image.section_alignment) ||
      image.file_alignment > 0x10000 || image.file_alignment > image.section_alignment) {
    Fail("bad alignment");
  }
  headers.size_of_headers = file.Get32(opt + kOptSizeOfHeaders);
  image.section_table = opt + optional_size;
  return headers;
}

// The section table: each section's raw data inside the file and after the headers, the
// sections in ascending order of address without overlapping; sets image_end.
void ReadSections(ProgramBytes& file, const Headers& headers, PeImage& image) {
  if (headers.section_count == 0 || headers.section_count > kMaxSections) Fail("bad section count");
  std::uint64_t table_end = std::uint64_t{image.section_table} +
                            kSectionHeaderSize * std::uint64_t{headers.section_count};
  if (table_end > file.Size()) Fail("truncated section table");
  if (table_end > headers.size_of_headers) Fail("section table outside the headers");
  std::uint64_t image_end = headers.size_of_headers;
  for (std::uint32_t i = 0; i < headers.section_count; ++i) {
    std::uint32_t at = image.section_table + kSectionHeaderSize * i;
    Section section;
    file.Copy(at + kSectionName, 8, reinterpret_cast<std::uint8_t*>(section.name));
    section.virtual_size = file.Get32(at + kSectionVirtualSize);
    section.virtual_address = file.Get32(at + kSectionVirtualAddress);
    section.raw_size = file.Get32(at + kSectionRawSize);
    section.raw_offset = file.Get32(at + kSectionRawOffset);
    section.characteristics = file.Get32(at + kSectionCharacteristics);
    if (section.raw_size == 0) section.raw_offset = 0;
    std::uint64_t raw_end = std::uint64_t{section.raw_offset} + section.raw_size;
    if (raw_end > file.Size()) Fail("truncated: a section lies past the end of the file");
    if (section.raw_size != 0 && section.raw_offset < headers.size_of_headers) {
      Fail("a section overlaps the headers");
    }
    if (!image.sections.empty() &&
        section.virtual_address <= image.sections.back().virtual_address) {
      Fail("sections out of order");
    }
    // Each section's memory, as the loader maps it (and as the writer lays sections out), ends
    // before the next one begins: an address then belongs to one section only.
    if (!image.sections.empty()) {
      const Section& previous = image.sections.back();
      std::uint64_t extent = std::max(previous.virtual_size, previous.raw_size);
      if (std::uint64_t{section.virtual_address} <
          AlignUp(std::uint64_t{previous.virtual_address} + extent, image.section_alignment)) {
        Fail("sections overlap");
      }
    }
    image_end = std::max(image_end, raw_end);
    image.sections.push_back(section);
  }
  image.image_end = static_cast<std::uint32_t>(image_end);
}

// What may follow the last section: an Authenticode signature's certificate table (its
// directory entry holds a file offset, not an RVA), and nothing else.
void CheckFileEnd(const ProgramBytes& file, const Headers& headers, PeImage& image) {
  const DataDirectory& certificates = headers.directories[kDirCertificates];
  std::uint64_t end = file.Size();
  if (certificates.size != 0) {
    if (certificates.rva < image.image_end ||
        std::uint64_t{certificates.rva} + certificates.size != file.Size()) {
      Fail("certificate table is not at the end of the file");
    }
    image.signed_ = true;
    end = certificates.rva;
  }
  if (end > image.image_end) {
    Fail(std::to_string(end - image.image_end) +
         " bytes appended after its last section, which rebuilding the program would lose: "
         "give it without appended data");
  }
}

// The section the resource directory starts, which the writer rebuilds in place: the sections
// before it keep their place, those after it are moved, so only the relocations may follow it
// and no other directory may point at or past it.
void FindResourceSection(const Headers& headers, PeImage& image) {
  std::uint32_t resource_rva = headers.directories[kDirResources].rva;
  if (resource_rva == 0) Fail("no resource section");
  std::size_t index = 0;
  while (index < image.sections.size() && image.sections[index].virtual_address != resource_rva) {
    ++index;
  }
  if (index == image.sections.size()) Fail("the resources do not start a section");
  image.resource_section = index;
  const Section& rsrc = image.sections[index];
  if (rsrc.raw_size == 0) Fail("empty resource section");

  for (std::size_t i = 0; i < index; ++i) {
    const Section& section = image.sections[i];
    if (section.raw_size != 0 &&
        std::uint64_t{section.raw_offset} + section.raw_size > rsrc.raw_offset) {
      Fail("a section lies in the file after the resource section");
    }
  }

  const DataDirectory& relocations = headers.directories[kDirRelocations];
  std::uint64_t previous_raw_end = std::uint64_t{rsrc.raw_offset} + rsrc.raw_size;
  for (std::size_t i = index + 1; i < image.sections.size(); ++i) {
    const Section& section = image.sections[i];
    if (section.virtual_address != relocations.rva ||
        std::uint64_t{relocations.rva} + relocations.size >
            std::uint64_t{section.virtual_address} + section.raw_size ||
        (section.raw_size != 0 && section.raw_offset < previous_raw_end)) {
      Fail("sections other than relocations follow the resource section");
    }
    if (section.raw_size != 0)
      previous_raw_end = std::uint64_t{section.raw_offset} + section.raw_size;
  }
  if (previous_raw_end != image.image_end)
    Fail("the resource section is not at the end of the file");
  for (std::uint32_t i = 0; i < headers.directory_count; ++i) {
    if (i == kDirResources || i == kDirCertificates || i == kDirRelocations) continue;
    const DataDirectory& directory = headers.directories[i];
    if (directory.size != 0 && directory.rva >= rsrc.virtual_address) {
      Fail("data directory " + std::to_string(i) + " points into the resource section or after it");
    }
  }
}

PeImage ReadSteps(ProgramBytes& file) {
  PeImage image;
  image.file = file.Memory();
  CheckProgram(file);
  Headers headers = ReadHeaders(file, image);
  ReadSections(file, headers, image);
  CheckFileEnd(file, headers, image);
  FindResourceSection(headers, image);
  const Section& rsrc = image.sections[image.resource_section];
  TreeReader(image, file, rsrc.raw_offset, rsrc.raw_size).Read(image.resources);
  return image;
}

PeImage ReadImage(ProgramBytes& file) {
  try {
    return ReadSteps(file);
  } catch (const EPeError& error) {
    // Errors of the helpers say "truncated" without a place: name it for the reader.
    if (error.Message() == "truncated") Fail("truncated headers or resource tree");
    throw;
  }
}

}  // namespace

PeImage ReadPeImage(std::span<const std::uint8_t> file) {
  ProgramBytes bytes(file);
  return ReadImage(bytes);
}

PeImage ReadPeImage(const PeFileReader& file) {
  ProgramBytes bytes(file);
  return ReadImage(bytes);
}

// --- writing the program -------------------------------------------------------------------------

void PeChecksum::Add(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  if ((position_ & 1) && !bytes.empty()) {
    sum_ += std::uint64_t{bytes[0]} << 8;  // the high byte of a word begun in the last piece
    i = 1;
  }
  // Whole 32-bit words, two at a time: their sum folds to the same 16-bit sum as that of their
  // halves. Little-endian hosts only (x86, both ways the tool is built).
  static_assert(std::endian::native == std::endian::little);
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t words;
    std::memcpy(&words, &bytes[i], 8);
    sum_ += (words & 0xFFFFFFFF) + (words >> 32);
  }
  for (; i < bytes.size(); ++i) sum_ += std::uint64_t{bytes[i]} << (((position_ + i) & 1) * 8);
  position_ += bytes.size();
}

std::uint32_t PeChecksum::Finish() const {
  return Finish(position_);
}

void PeChecksum::AddAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end = position_;
  position_ = offset;
  Add(bytes);
  position_ = end;
}

std::uint32_t PeChecksum::Finish(std::uint64_t file_size) const {
  std::uint64_t sum = sum_;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file_size);
}

PeOutput WritePeImage(const PeImage& image, const std::vector<Resource>& resources,
                      std::uint64_t max_image_size) {
  std::vector<Resource> sorted = resources;
  std::stable_sort(sorted.begin(), sorted.end(), ResourceLess);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (!ResourceLess(sorted[i - 1], sorted[i]))
      Fail("two resources with the same type, name and language");
  }
  const Section& old_rsrc = image.sections[image.resource_section];
  BuiltTree tree = BuildTree(sorted, old_rsrc.virtual_address);

  PeOutput out;
  out.storage.reserve(3);  // the spans below point into these vectors
  // The new section table: the resource section sized for the new tree, what follows moved.
  std::vector<Section> sections = image.sections;
  std::int64_t initialized_delta = 0;
  std::uint64_t raw_end = old_rsrc.raw_offset;
  std::uint64_t virtual_end = old_rsrc.virtual_address;
  for (std::size_t i = image.resource_section; i < sections.size(); ++i) {
    Section& section = sections[i];
    std::uint32_t old_raw_size = section.raw_size;
    if (i == image.resource_section) {
      section.virtual_size = static_cast<std::uint32_t>(tree.size);
      section.raw_size = static_cast<std::uint32_t>(AlignUp(tree.size, image.file_alignment));
    }
    section.virtual_address = static_cast<std::uint32_t>(virtual_end);
    if (section.raw_size != 0) {
      section.raw_offset = static_cast<std::uint32_t>(raw_end);
      raw_end += section.raw_size;
    }
    std::uint64_t extent = std::max(section.virtual_size, section.raw_size);
    virtual_end = AlignUp(virtual_end + extent, image.section_alignment);
    if (section.characteristics & kInitializedData) {
      initialized_delta += std::int64_t{section.raw_size} - old_raw_size;
    }
    if (virtual_end > max_image_size) {
      Fail("the program would need at least " + std::to_string(virtual_end) +
           " bytes of address space when loaded, and at most " + std::to_string(max_image_size) +
           " bytes (" + std::to_string(max_image_size >> 20) + " MiB) can be given to it: make " +
           "the resources at least " + std::to_string(virtual_end - max_image_size) +
           " bytes smaller");
    }
  }
  out.size_of_image = static_cast<std::uint32_t>(virtual_end);
  out.size = raw_end;

  // The headers and every section before the resources, patched.
  std::vector<std::uint8_t>& head =
      out.storage.emplace_back(image.file.begin(), image.file.begin() + old_rsrc.raw_offset);
  std::uint32_t opt = image.optional_offset;
  std::uint32_t directory_count = Get32(image.file, opt + kOptDirectoryCount);
  auto directory_at = [&](std::uint32_t index) {
    return static_cast<std::size_t>(DirectoryField(opt, index));
  };
  for (std::size_t i = image.resource_section; i < sections.size(); ++i) {
    std::uint32_t at = image.section_table + kSectionHeaderSize * static_cast<std::uint32_t>(i);
    Put32(head, at + kSectionVirtualSize, sections[i].virtual_size);
    Put32(head, at + kSectionVirtualAddress, sections[i].virtual_address);
    Put32(head, at + kSectionRawSize, sections[i].raw_size);
    Put32(head, at + kSectionRawOffset, sections[i].raw_offset);
    if (i != image.resource_section)
      Put32(head, directory_at(kDirRelocations), sections[i].virtual_address);
  }
  Put32(head, directory_at(kDirResources) + 4, static_cast<std::uint32_t>(tree.size));
  if (directory_count > kDirCertificates) {
    Put32(head, directory_at(kDirCertificates), 0);
    Put32(head, directory_at(kDirCertificates) + 4, 0);
  }
  Put32(head, opt + kOptSizeOfImage, out.size_of_image);
  std::int64_t initialized =
      std::int64_t{Get32(head, opt + kOptInitializedData)} + initialized_delta;
  Put32(head, opt + kOptInitializedData,
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(initialized, 0, 0xFFFFFFFF)));
  Put32(head, opt + kOptionalHeaderChecksum, 0);
  out.pieces.push_back({head});

  // The resource section: the tree, then each resource's bytes on an 8-byte boundary.
  // Padding: up to 7 bytes after each resource, up to FileAlignment - 1 at the end.
  std::vector<std::uint8_t>& zeros =
      out.storage.emplace_back(std::max<std::uint32_t>(image.file_alignment, 8), 0);
  std::vector<std::uint8_t>& tree_head = out.storage.emplace_back(std::move(tree.head));
  out.pieces.push_back({tree_head});
  std::uint64_t at = tree_head.size();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].source >= 0) {
      out.pieces.push_back({{}, sorted[i].source, sorted[i].source_size});
    } else {
      out.pieces.push_back({sorted[i].data});
    }
    at += sorted[i].Size();
    std::uint64_t padded = AlignUp(at, 8);
    if (padded > at) out.pieces.push_back({std::span(zeros).first(padded - at)});
    at = padded;
  }
  std::uint64_t padded = AlignUp(at, image.file_alignment);
  if (padded > at) out.pieces.push_back({std::span(zeros).first(padded - at)});

  // The relocations, moved unchanged.
  for (std::size_t i = image.resource_section + 1; i < image.sections.size(); ++i) {
    const Section& section = image.sections[i];
    if (section.raw_size != 0)
      out.pieces.push_back({image.file.subspan(section.raw_offset, section.raw_size)});
  }

  for (PePiece& piece : out.pieces) {
    if (piece.source < 0) piece.size = piece.bytes.size();
  }
  out.checksum_offset = opt + kOptionalHeaderChecksum;
  out.checksum_done =
      std::ranges::none_of(out.pieces, [](const PePiece& p) { return p.source >= 0; });
  if (out.checksum_done) {
    PeChecksum checksum;
    for (const PePiece& piece : out.pieces) checksum.Add(piece.bytes);
    Put32(head, out.checksum_offset, checksum.Finish());
  }
  return out;
}
