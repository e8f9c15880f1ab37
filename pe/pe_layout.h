// The headers of a 32-bit Windows program (PE32) as this project reads them: the fields' offsets
// and the values it looks for, in one place for the image reader and writer (pe_image.cpp) and
// for the setup reader's look at a file that the image reader refused.
//
//   file offset 0            MZ header; at kPeOffsetField the file offset of "PE\0\0"
//   pe                       "PE\0\0" (kPeSignature), then the COFF header (kCoffSize bytes)
//   pe + kCoffSize           the optional header (its size in the COFF header): fixed fields,
//                            then the data directories (kOptDirectories on), 8 bytes each
//   + optional header size   the section table, kSectionHeaderSize bytes per section
//
// Offsets in the COFF header count from "PE\0\0"; those in the optional header from its start;
// those in a section header from that header's start. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// The MZ header's size; its field holding the PE header's file offset.
inline constexpr std::size_t kMzHeaderSize = 64;
inline constexpr std::uint32_t kPeOffsetField = 0x3C;
// "PE\0\0" read as a little-endian number.
inline constexpr std::uint32_t kPeSignature = 0x00004550;

// The COFF header's fields (from "PE\0\0", the signature included) and its size.
inline constexpr std::uint32_t kCoffMachine = 4;
inline constexpr std::uint32_t kCoffSections = 6;       // number of sections
inline constexpr std::uint32_t kCoffOptionalSize = 20;  // size of the optional header
inline constexpr std::uint32_t kCoffCharacteristics = 22;
inline constexpr std::uint32_t kCoffSize = 24;  // the optional header begins here

// The optional header's fields (PE32).
inline constexpr std::uint32_t kOptMagic = 0;
inline constexpr std::uint32_t kOptInitializedData = 8;  // SizeOfInitializedData
inline constexpr std::uint32_t kOptSectionAlignment = 32;
inline constexpr std::uint32_t kOptFileAlignment = 36;
inline constexpr std::uint32_t kOptSizeOfImage = 56;
inline constexpr std::uint32_t kOptSizeOfHeaders = 60;
inline constexpr std::uint32_t kOptionalHeaderChecksum = 64;
inline constexpr std::uint32_t kOptSubsystem = 68;
inline constexpr std::uint32_t kOptDirectoryCount = 92;  // NumberOfRvaAndSizes
inline constexpr std::uint32_t kOptDirectories = 96;     // the first data directory

// A data directory: an RVA (for the certificates a file offset), then a size.
inline constexpr std::uint32_t kDirectorySize = 8;
// The data directories this project looks at, by index.
inline constexpr std::uint32_t kDirResources = 2, kDirCertificates = 4, kDirRelocations = 5;

// The file offset of data directory `index`'s first word, in an optional header at `optional`.
constexpr std::uint64_t DirectoryField(std::uint64_t optional, std::uint32_t index) {
  return optional + kOptDirectories + kDirectorySize * std::uint64_t{index};
}

// A section header's fields and its size.
inline constexpr std::uint32_t kSectionName = 0;  // 8 bytes, not always terminated
inline constexpr std::uint32_t kSectionVirtualSize = 8;
inline constexpr std::uint32_t kSectionVirtualAddress = 12;
inline constexpr std::uint32_t kSectionRawSize = 16;
inline constexpr std::uint32_t kSectionRawOffset = 20;
inline constexpr std::uint32_t kSectionCharacteristics = 36;
inline constexpr std::uint32_t kSectionHeaderSize = 40;

// Values of those fields.
inline constexpr std::uint16_t kMachineI386 = 0x14C;
inline constexpr std::uint16_t kMagicPe32 = 0x10B, kMagicPe32Plus = 0x20B;
inline constexpr std::uint16_t kSubsystemGui = 2;
inline constexpr std::uint16_t kExecutableImage = 0x0002, kDll = 0x2000;  // characteristics
inline constexpr std::uint32_t kInitializedData = 0x00000040;             // a section's

// A file's headers are looked for in its first 64 KiB (a linker puts them in the first 1).
inline constexpr std::size_t kHeadersWithin = 1 << 16;
