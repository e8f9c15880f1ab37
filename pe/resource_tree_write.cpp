// Writing a program's resource tree (see pe_image.h): the directories, data entries and names
// for a sorted set of leaves.
//
// Each directory is a 16-byte header (the counts of named and of numbered entries in its last
// four bytes) followed by 8-byte entries, named ones first, sorted case-insensitively, then
// numbered ones in ascending order; the loader searches them by bisection, so an unsorted tree
// loses resources. The rebuilt section holds, in order: every directory (breadth first), every
// data entry, every name, then every resource's bytes, each starting on an 8-byte boundary.
#include <map>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "platform/ascii_case.h"

namespace pe_detail {

namespace {

// The order of entries in a directory: names first, compared without regard to ASCII case (then
// exactly, so that the order is total), numbers after them in ascending order.
bool KeyLess(const ResourceKey& a, const ResourceKey& b) {
  if (a.is_name != b.is_name) return a.is_name;
  if (!a.is_name) return a.id < b.id;
  std::u16string fa = AsciiUpper(a.name), fb = AsciiUpper(b.name);
  if (fa != fb) return fa < fb;
  return a.name < b.name;
}

}  // namespace

bool ResourceLess(const Resource& a, const Resource& b) {
  if (!(a.type == b.type)) return KeyLess(a.type, b.type);
  if (!(a.name == b.name)) return KeyLess(a.name, b.name);
  return a.language < b.language;
}

namespace {

// The sorted leaves grouped: types, then the names of each type, then languages.
struct NameGroup {
  std::size_t first, count;  // the name's leaves (its languages) in the sorted list
};
struct TypeGroup {
  std::size_t first;  // the type's first leaf in the sorted list
  std::vector<NameGroup> names;
};

std::vector<TypeGroup> GroupLeaves(const std::vector<Resource>& sorted) {
  std::vector<TypeGroup> types;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || !(sorted[i].type == sorted[i - 1].type)) types.push_back({i, {}});
    if (types.back().names.empty() || !(sorted[i].name == sorted[i - 1].name)) {
      types.back().names.push_back({i, 0});
    }
    ++types.back().names.back().count;
  }
  return types;
}

// Where the parts of the tree's head lie, from the tree's start: the directories (root, type
// directories, name directories) from 0, then the data entries, then the names' texts.
struct HeadLayout {
  std::uint64_t entries_at = 0;
  std::map<std::u16string, std::uint32_t> name_offsets;  // each name's text, stored once
  std::uint64_t size = 0;                                // up to the names' end, padded to 8
};

HeadLayout LayOutHead(const std::vector<Resource>& sorted, const std::vector<TypeGroup>& types) {
  std::size_t name_dirs = 0;
  for (const TypeGroup& type : types) name_dirs += type.names.size();
  HeadLayout layout;
  layout.entries_at = 16 + 8 * types.size() + 16 * types.size() + 8 * name_dirs + 16 * name_dirs +
                      8 * sorted.size();
  std::uint64_t names_end = layout.entries_at + 16 * sorted.size();
  auto place_name = [&](const ResourceKey& key) {
    if (key.is_name && !layout.name_offsets.count(key.name)) {
      layout.name_offsets[key.name] = static_cast<std::uint32_t>(names_end);
      names_end += 2 + 2 * key.name.size();
    }
  };
  for (const TypeGroup& type : types) {
    place_name(sorted[type.first].type);
    for (const NameGroup& name : type.names) place_name(sorted[name.first].name);
  }
  layout.size = AlignUp(names_end, 8);
  return layout;
}

// Each resource's bytes after the head, on an 8-byte boundary; the tree's whole size.
void PlaceData(const std::vector<Resource>& sorted, BuiltTree& built) {
  std::uint64_t end = built.head.size();
  for (const Resource& resource : sorted) {
    built.data_offsets.push_back(static_cast<std::uint32_t>(end));
    end = AlignUp(end + resource.Size(), 8);
    if (end > 0x7FFFFFFF) Fail("the resources are larger than 2 GiB");
  }
  built.size = end;
}

// The directories and data entries: the root, then each type's directory, then each name's
// directory with its languages' data entries.
void WriteDirectories(const std::vector<Resource>& sorted, const std::vector<TypeGroup>& types,
                      const HeadLayout& layout, std::uint32_t base_rva, BuiltTree& built) {
  std::vector<std::uint8_t>& head = built.head;
  auto key_word = [&](const ResourceKey& key) {
    return key.is_name ? kHighBit | layout.name_offsets.at(key.name) : std::uint32_t{key.id};
  };
  auto directory = [&](std::size_t at, std::size_t named, std::size_t numbered) {
    Put16(head, at + 12, static_cast<std::uint32_t>(named));
    Put16(head, at + 14, static_cast<std::uint32_t>(numbered));
  };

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
        std::size_t data_entry = layout.entries_at + 16 * next_entry;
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
}

// The names' texts: a 16-bit length, then the UTF-16 units.
void WriteNames(const HeadLayout& layout, std::vector<std::uint8_t>& head) {
  for (const auto& [text, offset] : layout.name_offsets) {
    Put16(head, offset, static_cast<std::uint32_t>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) Put16(head, offset + 2 + 2 * i, text[i]);
  }
}

}  // namespace

BuiltTree BuildTree(const std::vector<Resource>& sorted, std::uint32_t base_rva) {
  std::vector<TypeGroup> types = GroupLeaves(sorted);
  HeadLayout layout = LayOutHead(sorted, types);
  BuiltTree built;
  built.head.assign(layout.size, 0);
  PlaceData(sorted, built);
  WriteDirectories(sorted, types, layout, base_rva, built);
  WriteNames(layout, built.head);
  return built;
}

}  // namespace pe_detail
