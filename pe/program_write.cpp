// Writing a PE32 program with a rebuilt resource section (see pe_image.h): the new section
// table, the patched headers, the pieces of the file and its checksum.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_image.h"
#include "pe/pe_layout.h"

using pe_detail::AlignUp;
using pe_detail::BuiltTree;
using pe_detail::Fail;
using pe_detail::Get32;
using pe_detail::Put32;
using pe_detail::ResourceLess;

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

namespace {

// The resources in the tree's order; two with the same type, name and language are refused.
std::vector<Resource> SortedResources(const std::vector<Resource>& resources) {
  std::vector<Resource> sorted = resources;
  std::stable_sort(sorted.begin(), sorted.end(), ResourceLess);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (!ResourceLess(sorted[i - 1], sorted[i]))
      Fail("two resources with the same type, name and language");
  }
  return sorted;
}

// The section table of the rebuilt program: the resource section sized for the new tree, the
// sections after it moved.
struct SectionLayout {
  std::vector<Section> sections;
  std::int64_t initialized_delta = 0;  // the change of SizeOfInitializedData
  std::uint64_t raw_end = 0;           // the file's size
  std::uint64_t virtual_end = 0;       // SizeOfImage
};

SectionLayout LayOutSections(const PeImage& image, std::uint64_t tree_size,
                             std::uint64_t max_image_size) {
  const Section& old_rsrc = image.sections[image.resource_section];
  SectionLayout layout;
  layout.sections = image.sections;
  layout.raw_end = old_rsrc.raw_offset;
  layout.virtual_end = old_rsrc.virtual_address;
  for (std::size_t i = image.resource_section; i < layout.sections.size(); ++i) {
    Section& section = layout.sections[i];
    std::uint32_t old_raw_size = section.raw_size;
    if (i == image.resource_section) {
      section.virtual_size = static_cast<std::uint32_t>(tree_size);
      section.raw_size = static_cast<std::uint32_t>(AlignUp(tree_size, image.file_alignment));
    }
    section.virtual_address = static_cast<std::uint32_t>(layout.virtual_end);
    if (section.raw_size != 0) {
      section.raw_offset = static_cast<std::uint32_t>(layout.raw_end);
      layout.raw_end += section.raw_size;
    }
    std::uint64_t extent = std::max(section.virtual_size, section.raw_size);
    layout.virtual_end = AlignUp(layout.virtual_end + extent, image.section_alignment);
    if (section.characteristics & kInitializedData) {
      layout.initialized_delta += std::int64_t{section.raw_size} - old_raw_size;
    }
    if (layout.virtual_end > max_image_size) {
      Fail("the program would need at least " + std::to_string(layout.virtual_end) +
           " bytes of address space when loaded, and at most " + std::to_string(max_image_size) +
           " bytes (" + std::to_string(max_image_size >> 20) + " MiB) can be given to it: make " +
           "the resources at least " + std::to_string(layout.virtual_end - max_image_size) +
           " bytes smaller");
    }
  }
  return layout;
}

// The headers and every section before the resources, patched into `head` (a copy of them): the
// moved sections' headers, the resource and relocation directories, no certificate table,
// SizeOfImage, SizeOfInitializedData, and the checksum zeroed.
void PatchHeaders(const PeImage& image, const SectionLayout& layout, std::uint64_t tree_size,
                  std::vector<std::uint8_t>& head) {
  std::uint32_t opt = image.optional_offset;
  std::uint32_t directory_count = Get32(image.file, opt + kOptDirectoryCount);
  auto directory_at = [&](std::uint32_t index) {
    return static_cast<std::size_t>(DirectoryField(opt, index));
  };
  const std::vector<Section>& sections = layout.sections;
  for (std::size_t i = image.resource_section; i < sections.size(); ++i) {
    std::uint32_t at = image.section_table + kSectionHeaderSize * static_cast<std::uint32_t>(i);
    Put32(head, at + kSectionVirtualSize, sections[i].virtual_size);
    Put32(head, at + kSectionVirtualAddress, sections[i].virtual_address);
    Put32(head, at + kSectionRawSize, sections[i].raw_size);
    Put32(head, at + kSectionRawOffset, sections[i].raw_offset);
    if (i != image.resource_section)
      Put32(head, directory_at(kDirRelocations), sections[i].virtual_address);
  }
  Put32(head, directory_at(kDirResources) + 4, static_cast<std::uint32_t>(tree_size));
  if (directory_count > kDirCertificates) {
    Put32(head, directory_at(kDirCertificates), 0);
    Put32(head, directory_at(kDirCertificates) + 4, 0);
  }
  Put32(head, opt + kOptSizeOfImage, static_cast<std::uint32_t>(layout.virtual_end));
  std::int64_t initialized =
      std::int64_t{Get32(head, opt + kOptInitializedData)} + layout.initialized_delta;
  Put32(head, opt + kOptInitializedData,
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(initialized, 0, 0xFFFFFFFF)));
  Put32(head, opt + kOptionalHeaderChecksum, 0);
}

// The resource section's pieces: the tree, then each resource's bytes on an 8-byte boundary.
// Padding: up to 7 bytes after each resource, up to FileAlignment - 1 at the end (from `zeros`).
void AddResourcePieces(const PeImage& image, const std::vector<Resource>& sorted,
                       const std::vector<std::uint8_t>& tree_head,
                       const std::vector<std::uint8_t>& zeros, PeOutput& out) {
  out.pieces.push_back({tree_head});
  std::uint64_t at = tree_head.size();
  for (const Resource& resource : sorted) {
    if (resource.source >= 0) {
      out.pieces.push_back({{}, resource.source, resource.source_size});
    } else {
      out.pieces.push_back({resource.data});
    }
    at += resource.Size();
    std::uint64_t padded = AlignUp(at, 8);
    if (padded > at) out.pieces.push_back({std::span(zeros).first(padded - at)});
    at = padded;
  }
  std::uint64_t padded = AlignUp(at, image.file_alignment);
  if (padded > at) out.pieces.push_back({std::span(zeros).first(padded - at)});
}

// The sections after the resources (the relocations), moved unchanged.
void AddMovedSections(const PeImage& image, PeOutput& out) {
  for (std::size_t i = image.resource_section + 1; i < image.sections.size(); ++i) {
    const Section& section = image.sections[i];
    if (section.raw_size != 0)
      out.pieces.push_back({image.file.subspan(section.raw_offset, section.raw_size)});
  }
}

// The pieces' sizes, and the checksum into `head` when every piece is in memory.
void FinishPieces(const PeImage& image, std::vector<std::uint8_t>& head, PeOutput& out) {
  for (PePiece& piece : out.pieces) {
    if (piece.source < 0) piece.size = piece.bytes.size();
  }
  out.checksum_offset = image.optional_offset + kOptionalHeaderChecksum;
  out.checksum_done =
      std::ranges::none_of(out.pieces, [](const PePiece& p) { return p.source >= 0; });
  if (out.checksum_done) {
    PeChecksum checksum;
    for (const PePiece& piece : out.pieces) checksum.Add(piece.bytes);
    Put32(head, out.checksum_offset, checksum.Finish());
  }
}

}  // namespace

PeOutput WritePeImage(const PeImage& image, const std::vector<Resource>& resources,
                      std::uint64_t max_image_size) {
  std::vector<Resource> sorted = SortedResources(resources);
  const Section& old_rsrc = image.sections[image.resource_section];
  BuiltTree tree = pe_detail::BuildTree(sorted, old_rsrc.virtual_address);
  SectionLayout layout = LayOutSections(image, tree.size, max_image_size);

  PeOutput out;
  out.size_of_image = static_cast<std::uint32_t>(layout.virtual_end);
  out.size = layout.raw_end;
  out.storage.reserve(3);  // the pieces point into these vectors
  std::vector<std::uint8_t>& head =
      out.storage.emplace_back(image.file.begin(), image.file.begin() + old_rsrc.raw_offset);
  PatchHeaders(image, layout, tree.size, head);
  out.pieces.push_back({head});
  std::vector<std::uint8_t>& zeros =
      out.storage.emplace_back(std::max<std::uint32_t>(image.file_alignment, 8), 0);
  std::vector<std::uint8_t>& tree_head = out.storage.emplace_back(std::move(tree.head));
  AddResourcePieces(image, sorted, tree_head, zeros, out);
  AddMovedSections(image, out);
  FinishPieces(image, head, out);
  return out;
}
