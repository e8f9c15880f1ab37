// Reading a PE32 program: its headers, its section table and its resource tree (see
// pe_image.h), every offset, size and count checked before use.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "pe/pe_bytes.h"
#include "pe/pe_image.h"
#include "pe/pe_layout.h"

namespace pe_detail {

void ProgramBytes::Copy(std::uint64_t at, std::uint64_t count, std::uint8_t* out) {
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

const std::vector<std::uint8_t>& ProgramBytes::Block(std::uint64_t block) {
  auto known = blocks_.find(block);
  if (known != blocks_.end()) return known->second;
  if (blocks_.size() == kBlocksKept) blocks_.clear();
  std::uint64_t at = block * kBlockSize;
  std::vector<std::uint8_t>& bytes = blocks_[block];
  bytes.resize(static_cast<std::size_t>(std::min(kBlockSize, size_ - at)));
  file_->ReadAt(at, bytes);
  return bytes;
}

}  // namespace pe_detail

using pe_detail::AlignUp;
using pe_detail::Fail;
using pe_detail::Get16;
using pe_detail::Get32;
using pe_detail::ProgramBytes;

namespace {

// The most sections the Windows loader takes.
constexpr std::uint32_t kMaxSections = 96;

bool PowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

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
  pe_detail::ReadResourceTree(image, file, rsrc.raw_offset, rsrc.raw_size, image.resources);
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
