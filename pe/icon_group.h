// A program's icon: the images of an .ico file, put into a program's resources as an icon group
// (RT_GROUP_ICON) and its images (RT_ICON).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "pe/pe_image.h"

// An icon read from an .ico file: the group resource's bytes and the images (spans into the file).
struct IconImages {
  std::vector<std::uint8_t> group;  // the group's entries, nID left to fill
  std::vector<std::span<const std::uint8_t>> images;
};

// Reads an .ico file: raises EPeError "not a usable .ico file: WHY" unless each image is a PNG or
// a bitmap (BITMAPINFOHEADER) lying wholly inside the file.
IconImages ReadIcon(std::span<const std::uint8_t> file);

// Puts the icon in place of the program's first icon group (and of that group's images unless
// another group uses them), or adds it as group 1 when there is none. The group's bytes are
// kept in `storage`; raises EPeError when the icon numbers run out.
void ReplaceIcon(std::vector<Resource>& resources, IconImages& icon,
                 std::deque<std::vector<std::uint8_t>>& storage);
