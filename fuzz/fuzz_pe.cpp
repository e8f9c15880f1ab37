// mksetup's PE reader and writer on arbitrary bytes given as the stub. Every input is either
// refused with EPeError or rebuilt with a payload resource; a rebuilt program must read back
// (no overlay, no certificates, the resource section in place) with exactly the resources that
// were written and the checksum that the writer stored.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "pe/pe_image.h"

namespace {

bool Same(const Resource& x, const Resource& y) {
  return x.type == y.type && x.name == y.name && x.language == y.language &&
         x.code_page == y.code_page && std::ranges::equal(x.data, y.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeImage image;
  try {
    image = ReadPeImage({data, size});
  } catch (const EPeError&) {
    return 0;
  }
  static const std::uint8_t kPayload[] = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  const ResourceKey file = ResourceKey::Name("FILE"), test1 = ResourceKey::Name("TEST1");
  std::vector<Resource> resources = image.resources;
  std::erase_if(resources, [&](const Resource& r) { return r.type == file && r.name == test1; });
  resources.push_back({file, test1, 0, 0, kPayload});

  PeOutput out;
  try {
    out = WritePeImage(image, resources, std::uint64_t{1} << 30);
  } catch (const EPeError&) {
    return 0;  // two resources under one key, or too large
  }
  std::uint64_t total = 0;
  for (const PePiece& piece : out.pieces) total += piece.bytes.size();
  FuzzCheck(total == out.size, "the pieces make the announced size");
  FuzzCheck(out.checksum_done, "the checksum of a program in memory is done");
  if (out.size > (std::uint64_t{64} << 20)) return 0;  // too large to read back here

  std::vector<std::uint8_t> written;
  for (const PePiece& piece : out.pieces) {
    written.insert(written.end(), piece.bytes.begin(), piece.bytes.end());
  }
  PeImage again;
  try {
    again = ReadPeImage(written);
  } catch (const EPeError& error) {
    std::fprintf(stderr, "rebuilt program refused: %s\n", error.Message().c_str());
    FuzzCheck(false, "the rebuilt program reads back");
  }
  FuzzCheck(!again.signed_, "no certificate table is left");
  // The writer refuses two resources under one key, so equal counts and every written resource
  // found make the two sets equal.
  FuzzCheck(again.resources.size() == resources.size(), "every resource is written");
  for (const Resource& resource : resources) {
    FuzzCheck(
        std::ranges::any_of(again.resources, [&](const Resource& r) { return Same(r, resource); }),
        "each resource reads back unchanged");
  }
  PeOutput twice = WritePeImage(again, again.resources, std::uint64_t{1} << 30);
  std::vector<std::uint8_t> rewritten;
  for (const PePiece& piece : twice.pieces) {
    rewritten.insert(rewritten.end(), piece.bytes.begin(), piece.bytes.end());
  }
  FuzzCheck(rewritten == written, "rebuilding a rebuilt program changes nothing");

  // The stored checksum is that of the file with the field counted as zero.
  std::uint32_t stored;
  std::uint32_t at = ChecksumOffset(again);
  std::memcpy(&stored, &written[at], 4);
  std::memset(&written[at], 0, 4);
  PeChecksum checksum;
  checksum.Add(written);
  FuzzCheck(checksum.Finish() == stored, "the checksum is right");
  return 0;
}
