// What the PE reader and writer share, inside pe/ only: the checked little-endian reads and the
// writes of header fields, the program's bytes as the readers see them (in memory or a file read
// at positions), and the resource tree's two halves that the program's reader and writer call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "platform/little_endian.h"

namespace pe_detail {

// A resource directory entry's high bit: its key is a name, its target a subdirectory.
inline constexpr std::uint32_t kHighBit = 0x80000000;

[[noreturn]] inline void Fail(const std::string& message) {
  Raise<EPeError>(message);
}

// Every read of the program's bytes is checked: one past the end means the file is truncated.
inline std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return LittleEndianReader<EPeError>(bytes, "truncated").Get16(at);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return LittleEndianReader<EPeError>(bytes, "truncated").Get32(at);
}

inline void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  WriteLittleEndian16(&bytes[at], static_cast<std::uint16_t>(value));
}
inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  WriteLittleEndian32(&bytes[at], value);
}

inline std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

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
  void Copy(std::uint64_t at, std::uint64_t count, std::uint8_t* out);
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

  const std::vector<std::uint8_t>& Block(std::uint64_t block);

  std::span<const std::uint8_t> memory_;
  const PeFileReader* file_ = nullptr;
  std::uint64_t size_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

// Every leaf of the resource tree that is the `size` bytes at `base` in the file (the resource
// section's raw data), in tree order, into `out` (resource_tree_read.cpp).
void ReadResourceTree(const PeImage& image, ProgramBytes& bytes, std::uint64_t base,
                      std::uint64_t size, std::vector<Resource>& out);

// The order of the leaves in a tree: by type, name, language, each directory's named entries
// first (resource_tree_write.cpp).
bool ResourceLess(const Resource& a, const Resource& b);

// A resource tree laid out for `sorted` leaves (ResourceLess order), its data to start at
// base_rva's section (resource_tree_write.cpp).
struct BuiltTree {
  std::vector<std::uint8_t> head;           // directories, data entries, names, padding to 8
  std::vector<std::uint32_t> data_offsets;  // of each sorted resource, from the tree's start
  std::uint64_t size = 0;                   // the whole tree with the data
};
BuiltTree BuildTree(const std::vector<Resource>& sorted, std::uint32_t base_rva);

}  // namespace pe_detail
