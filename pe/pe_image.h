// A 32-bit Windows GUI program (PE32) as mksetup edits it: its headers, its section table and
// its resource tree, read from the file's bytes, and the program written again with a rebuilt
// resource section.
//
//   file:  | MZ header | PE header | optional header | section table | ... sections ... |
//                                     data directories:
//                                     [2] resources      -> the resource section (rebuilt)
//                                     [4] certificates   -> after the last section (dropped)
//                                     [5] relocations    -> may follow the resource section
//
// Takes: the program's bytes (any bytes: every offset, size and count is checked before use).
// Guarantees: ReadPeImage either returns an image whose resource section can be rebuilt, or
// raises EPeError with a one-line message; WritePeImage writes a program whose resource tree
// holds exactly the given entries (named entries sorted before numbered ones, data 8-byte
// aligned), with the sections after it moved, SizeOfImage, SizeOfInitializedData, the resource
// directory and the checksum (CheckSumMappedFile's) updated, and any certificate table removed.
// Every other byte of the program is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pe/pe_layout.h"
#include "platform/exception.h"

BRANNOCK_EXCEPTION_CLASS(EPeError, Exception);

// Resource types by number (RT_ICON, RT_GROUP_ICON, RT_VERSION), the ones mksetup writes.
inline constexpr std::uint16_t ResourceTypeIcon = 3;
inline constexpr std::uint16_t ResourceTypeGroupIcon = 14;
inline constexpr std::uint16_t ResourceTypeVersion = 16;

// A resource type, name or language key: a number, or a name (UTF-16, as stored).
struct ResourceKey {
  bool is_name = false;
  std::uint16_t id = 0;
  std::u16string name;

  static ResourceKey Id(std::uint16_t id) { return {false, id, {}}; }
  static ResourceKey Name(const std::string& ascii);
  // A name as resource compilers store it: ASCII letters upper case.
  static ResourceKey UpperName(const std::string& ascii);
  // Whether this key is the name `ascii` as Windows looks names up: without regard to ASCII case.
  bool IsName(const std::string& ascii) const;

  bool operator==(const ResourceKey& other) const = default;
};

// One resource: the three keys of its place in the tree and its bytes. `data` points into the
// program's bytes or into storage owned by the caller; it must outlive the write. Bytes too many
// to hold in memory stay in a file of the caller's: `source` is its number (0 and up) and
// `source_size` its size, and `data` is empty.
struct Resource {
  ResourceKey type;
  ResourceKey name;
  std::uint16_t language = 0;
  std::uint32_t code_page = 0;
  std::span<const std::uint8_t> data;
  int source = -1;
  std::uint64_t source_size = 0;
  // Where ReadPeImage found the bytes in the program's file.
  std::uint64_t file_offset = 0;
  std::uint32_t file_size = 0;

  std::uint64_t Size() const { return source < 0 ? data.size() : source_size; }
};

struct Section {
  char name[8];
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
  std::uint32_t characteristics;
};

struct PeImage {
  std::span<const std::uint8_t> file;  // the whole program as read
  std::uint32_t pe_offset = 0;         // "PE\0\0"
  std::uint32_t optional_offset = 0;   // the optional header
  std::uint32_t section_table = 0;     // file offset of the first section header
  std::uint32_t file_alignment = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t image_end = 0;  // end of the last section's raw data in the file
  std::vector<Section> sections;
  std::size_t resource_section = 0;  // index into sections
  bool signed_ = false;              // carries a certificate table (Authenticode)
  std::vector<Resource> resources;   // every leaf of the resource tree, in tree order
};

// Why the file that begins with `head` is not a 32-bit Windows program (PE32, i386, a program and
// not a DLL), as one phrase ("no MZ header", "a DLL, not a program"...); empty when it is one.
// `head` needs to reach past the PE headers: the first kProgramHeadSize bytes do for any
// linker's output. The one check of the headers, for ReadPeImage and for a program that is only
// looked at (a second stage, as it is expanded).
std::string ProgramProblem(std::span<const std::uint8_t> head);

inline constexpr std::size_t kProgramHeadSize = 4096;

// Reads a program; raises EPeError when it is not a PE32 GUI program whose resources can be
// rebuilt ("not a 32-bit Windows program: " and ProgramProblem's phrase; a console program,
// truncated headers, data after the last section...).
PeImage ReadPeImage(std::span<const std::uint8_t> file);

// A program's file too large to hold in memory, read at positions.
class PeFileReader {
 public:
  virtual ~PeFileReader() = default;
  virtual std::uint64_t Size() const = 0;
  // Fills `out` with the bytes at `offset` (inside Size()); raises an Exception when it cannot.
  virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// The same checks on a program read through `file`: only its headers and its resource tree are
// read. The image's `file` and every resource's `data` are empty (such an image is for reading
// only): each resource's bytes are where its file_offset and file_size say.
PeImage ReadPeImage(const PeFileReader& file);

// A piece of the rebuilt program: bytes in memory, or the whole of the caller's file `source`.
struct PePiece {
  std::span<const std::uint8_t> bytes;
  int source = -1;
  std::uint64_t size = 0;
};

// The rebuilt program, in pieces (spans into the old program, the entries' data and `storage`,
// and the caller's files) that make the whole file when written one after the other. The
// checksum is in place when every piece is in memory; otherwise the field at checksum_offset is
// zero, and the caller, who reads the files, computes it with PeChecksum while writing.
struct PeOutput {
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<PePiece> pieces;
  std::uint64_t size = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t checksum_offset = 0;
  bool checksum_done = false;
};

// Builds the program with `resources` as its whole resource tree. Raises EPeError when the
// image would grow past `max_image_size` bytes of address space.
PeOutput WritePeImage(const PeImage& image, const std::vector<Resource>& resources,
                      std::uint64_t max_image_size);

// The PE checksum as CheckSumMappedFile computes it: the file's little-endian 16-bit words
// added with end-around carry (the checksum field itself counted as zero: the caller passes it
// zeroed), plus the file's length. Fed in pieces of any size, in file order.
class PeChecksum {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  std::uint32_t Finish() const;
  // The same sum over pieces given in any order (a sum of words does not depend on it), each at
  // its offset in the file: every byte once, the checksum field as zeros; then Finish(its size).
  void AddAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint32_t Finish(std::uint64_t file_size) const;

 private:
  std::uint64_t position_ = 0;
  std::uint64_t sum_ = 0;  // 32-bit words added without folding; folded once at the end
};

// The file offset of the checksum field in the optional header.
inline std::uint32_t ChecksumOffset(const PeImage& image) {
  return image.optional_offset + kOptionalHeaderChecksum;
}
