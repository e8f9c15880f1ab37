// Reading a program's resource tree (see pe_image.h).
//
// The resource tree has three levels: type, name, language. Each directory is a 16-byte header
// (the counts of named and of numbered entries in its last four bytes) followed by 8-byte entries,
// named ones first, sorted case-insensitively, then numbered ones in ascending order; the loader
// searches them by bisection, so an unsorted tree loses resources. An entry's second word is
// either 0x80000000 | the offset of a subdirectory or the offset of a 16-byte data entry (RVA,
// size, code page, reserved); a name is 0x80000000 | the offset of a length-prefixed UTF-16 text.
// Offsets are relative to the start of the tree; the data entries hold RVAs.
#include <map>

#include "pe/pe_bytes.h"
#include "platform/ascii_case.h"

namespace pe_detail {

namespace {

// More entries than a stub has (BrannockStub.exe has a dozen); bounds the work and the output a
// crafted tree can cause (directories may share subdirectories, so its leaves could multiply).
constexpr std::size_t kMaxResourceEntries = 1 << 14;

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

}  // namespace

void ReadResourceTree(const PeImage& image, ProgramBytes& bytes, std::uint64_t base,
                      std::uint64_t size, std::vector<Resource>& out) {
  TreeReader(image, bytes, base, size).Read(out);
}

}  // namespace pe_detail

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
