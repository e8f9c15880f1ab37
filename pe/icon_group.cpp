// An .ico file and the program's icon resources.
//
//   .ico file                              RT_GROUP_ICON resource
//   +--------------------------+           +--------------------------+
//   | 0, 1 (icon), count       |  6 bytes  | 0, 1 (icon), count       |  6 bytes
//   | count entries, 16 bytes: |           | count entries, 14 bytes: |
//   |   width, height, colours,|           |   the same first 12      |
//   |   reserved, planes, bpp, |           |   bytes,                 |
//   |   size, file offset      |           |   nID: an RT_ICON number |
//   +--------------------------+           +--------------------------+
//   | the images               |           each image: an RT_ICON resource
//   +--------------------------+
#include "pe/icon_group.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "platform/little_endian.h"

IconImages ReadIcon(std::span<const std::uint8_t> file) {
  auto bad = [](const std::string& why) { Raise<EPeError>("not a usable .ico file: " + why); };
  LittleEndianReader<EPeError> ico(file, "not a usable .ico file: truncated");
  if (file.size() < 6 || ico.Get16(0) != 0 || ico.Get16(2) != 1) bad("no icon header");
  std::size_t count = ico.Get16(4);
  if (count == 0) bad("no images");
  // The directory alone needs 6 + 16 * count bytes: for example, 3 images need 54 bytes before any
  // image data.
  if (6 + 16 * count > file.size()) bad("truncated");
  IconImages icon;
  AppendLittleEndian16(icon.group, 0);
  AppendLittleEndian16(icon.group, 1);
  AppendLittleEndian16(icon.group, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * i;
    std::uint32_t size = ico.Get32(entry + 8);
    std::uint32_t offset = ico.Get32(entry + 12);
    // Under 40 bytes cannot hold a BITMAPINFOHEADER. Rejecting them also makes the 4-byte read and
    // the 8-byte PNG comparison below stay inside the image. The sum is taken in 64 bits so that
    // offset + size cannot wrap.
    if (size < 40 || std::uint64_t{offset} + size > file.size()) bad("an image lies outside it");
    std::span<const std::uint8_t> image = file.subspan(offset, size);
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A bitmap starts with its header's size field, which is 40. Anything else must start with the
    // PNG signature.
    if (ReadLittleEndian32(image.data()) != 40 &&
        !std::equal(std::begin(kPng), std::end(kPng), image.begin())) {
      bad("an image is neither a bitmap nor a PNG");
    }
    // Only the first 12 bytes of the 16-byte entry are copied; the file offset is dropped, and the
    // 2-byte nID that follows makes the 14-byte group entry.
    icon.group.insert(icon.group.end(), file.begin() + entry, file.begin() + entry + 12);
    AppendLittleEndian16(icon.group, 0);  // nID, filled in later
    icon.images.push_back(image);
  }
  return icon;
}

void ReplaceIcon(std::vector<Resource>& resources, IconImages& icon,
                 std::deque<std::vector<std::uint8_t>>& storage) {
  // These are used when the program has no icon group: the new group is named 1, with language 0.
  ResourceKey group_name = ResourceKey::Id(1);
  std::uint16_t language = 0;
  std::set<std::uint16_t> dropped;
  // Only the first group in vector order is replaced.
  auto first_group = std::find_if(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(ResourceTypeGroupIcon);
  });
  if (first_group != resources.end()) {
    group_name = first_group->name;
    language = first_group->language;
    // Its images go too, unless another group still uses them.
    std::set<std::uint16_t> kept;
    // This gathers each group's nIDs, found at byte 12 of each 14-byte entry after the 6-byte
    // header. Every group bearing the replaced name counts as replaced, whatever its language.
    for (const Resource& r : resources) {
      if (!(r.type == ResourceKey::Id(ResourceTypeGroupIcon))) continue;
      bool replaced = r.name == group_name;
      for (std::size_t at = 6; at + 14 <= r.data.size(); at += 14) {
        (replaced ? dropped : kept).insert(ReadLittleEndian16(&r.data[at + 12]));
      }
    }
    // An image that the replaced group shares with any other group survives.
    for (std::uint16_t id : kept) dropped.erase(id);
    std::erase_if(resources, [&](const Resource& r) {
      return (r.type == ResourceKey::Id(ResourceTypeGroupIcon) && r.name == group_name) ||
             (r.type == ResourceKey::Id(ResourceTypeIcon) && !r.name.is_name &&
              dropped.count(r.name.id));
    });
  }
  // New numbers start one past the highest numbered icon left, so they cannot clash with kept
  // images: icons 1, 2 and 7 give 8.
  std::uint16_t next_id = 1;
  for (const Resource& r : resources) {
    if (r.type == ResourceKey::Id(ResourceTypeIcon) && !r.name.is_name && r.name.id >= next_id) {
      // Adding 1 to 0xFFFF would wrap next_id to 0.
      if (r.name.id == 0xFFFF) Raise<EPeError>("the stub has no free icon number");
      next_id = static_cast<std::uint16_t>(r.name.id + 1);
    }
  }
  // For example, next_id 65530 with 6 images reaches 65536 and fails.
  if (next_id + icon.images.size() > 0xFFFF) Raise<EPeError>("too many images");
  for (std::size_t i = 0; i < icon.images.size(); ++i) {
    std::uint16_t id = static_cast<std::uint16_t>(next_id + i);
    // This fills the nID placeholder of entry i, low byte first.
    icon.group[6 + 14 * i + 12] = static_cast<std::uint8_t>(id);
    icon.group[6 + 14 * i + 13] = static_cast<std::uint8_t>(id >> 8);
    resources.push_back(
        {ResourceKey::Id(ResourceTypeIcon), ResourceKey::Id(id), language, 0, icon.images[i]});
  }
  // A deque keeps its elements in place as more are added, so this copy of the group stays at one
  // address as long as storage lives.
  std::vector<std::uint8_t>& group = storage.emplace_back(icon.group);
  resources.push_back({ResourceKey::Id(ResourceTypeGroupIcon), group_name, language, 0, group});
}
