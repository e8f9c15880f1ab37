// The second stage expanded in memory by the installer's driver: the same bytes and digest
// whatever the chunks, and one phrase for each way a file fails to expand in full.
#include <gtest/gtest.h>

#include <algorithm>

#include "packer/lzh_pack.h"
#include "setup_reader/memory_expansion.h"
#include "test_support.h"

namespace {

// Expands `file` handed over in chunks of `chunk` bytes (0: all at once, through ExpandInMemory),
// gathering what is handed out.
Expansion ExpandInChunks(const Bytes& file, std::size_t chunk, Bytes& out) {
  // Every block handed out must be non-empty. Blocks are appended in order, so `out` ends as the
  // concatenation of everything the driver delivered.
  ByteBlocks gather = [&](std::span<const std::uint8_t> bytes) {
    EXPECT_FALSE(bytes.empty());
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  // Each call hands out the next `chunk` bytes and fewer at the end. Once `given` reaches
  // file.size(), `take` is 0 and an empty span comes back. For example, 20 bytes in chunks of 7
  // arrive as 7, 7, 6 and then empty spans.
  if (chunk == 0) return ExpandInMemory(file, gather);
  std::size_t given = 0;
  return ExpandChunks(
      [&]() -> std::span<const std::uint8_t> {
        std::size_t take = std::min(chunk, file.size() - given);
        given += take;
        // `given` has already been advanced, so the slice starts at given - take.
        return std::span<const std::uint8_t>(file).subspan(given - take, take);
      },
      gather);
}

TEST(MemoryExpansion, EveryChunkingGivesTheBytesTheirDigestAndHead) {
  const Bytes original = RandomBytes(20000, 3);
  Bytes text = FromText("Brannock.exe ");
  Bytes content;
  while (content.size() < 90000) content.insert(content.end(), text.begin(), text.end());
  content.insert(content.end(), original.begin(), original.end());
  Bytes file = PackBuffer(content);
  // The padding does not change what is expected. The size, bytes and digest are still those of
  // `content`, so expansion must stop at the size the header announces.
  file.resize(file.size() + 100, 0x55);  // trailing bytes are never used
  RecordDigest digest{};
  // The expected digest is computed from `content` directly, apart from any expansion.
  ASSERT_TRUE(RecordDigestOf(content, digest));
  // Chunk 0 takes the whole-buffer path. Chunks of 1 and 7 bytes split the header and the stream
  // at every boundary or at uneven ones. Chunks of 65536 bytes hand over large blocks.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    SCOPED_TRACE(chunk);
    Bytes out;
    Expansion expanded = ExpandInChunks(file, chunk, out);
    EXPECT_EQ(expanded.problem, "");
    EXPECT_EQ(expanded.size, content.size());
    EXPECT_EQ(out, content);
    EXPECT_TRUE(expanded.digest == digest);
    EXPECT_EQ(expanded.head, Bytes(content.begin(), content.begin() + kExpansionHeadSize));
  }
}

TEST(MemoryExpansion, EachFileThatDoesNotExpandInFullHasItsProblem) {
  const Bytes content = RandomBytes(50000, 5);
  const Bytes file = PackBuffer(content);
  // Each way the header can be unreadable, whether short, empty or with a different signature,
  // yields this same phrase.
  const std::string not_compressed = "not a compressed file (no \"!HZL\" header)";
  const struct {
    const char* label;
    Bytes file;
    std::string problem;
  } kCases[] = {
      {"empty", {}, not_compressed},
      {"three bytes of signature", FromHex("21485A"), not_compressed},
      {"another signature", FromHex("4D5A9000 09000000 F6FBBDF1E020"), not_compressed},
      {"size field cut short", FromHex("21485A4C 0900"), not_compressed},
      {"negative size", FromHex("21485A4C FFFFFFFF F6FBBDF1E020"),
       "damaged: its header announces a negative size"},
      {"stream cut in half", Bytes(file.begin(), file.begin() + file.size() / 2),
       "truncated: its stream ends before the 50000 bytes its header announces"},
      {"header alone", Bytes(file.begin(), file.begin() + HeaderSize),
       "truncated: its stream ends before the 50000 bytes its header announces"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.label);
    // Each case must give the same phrase whether the file comes whole or three bytes at a time,
    // which splits the header across calls.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{3}}) {
      Bytes out;
      EXPECT_EQ(ExpandInChunks(test.file, chunk, out).problem, test.problem);
    }
  }
}

TEST(MemoryExpansion, BytesPastTheAnnouncedSizeAreNotHandedOut) {
  // "abcabcabc" announced as 5 bytes: the stream's one match crosses the size.
  Bytes out;
  Expansion expanded = ExpandInChunks(FromHex("21485A4C 05000000 F6FBBDF1E020"), 0, out);
  EXPECT_EQ(expanded.problem, "");
  EXPECT_EQ(out, FromText("abcab"));
  // The head holds only what was handed out, five bytes here, not kExpansionHeadSize bytes.
  EXPECT_EQ(expanded.head, FromText("abcab"));
}

TEST(MemoryExpansion, NoMemoryForTheDriversBuffersIsAProblemOfItsOwn) {
  const Bytes file = PackBuffer(FromText("Brannock"));
  CountingHeap heap;
  // The first allocation goes through the counting heap and returns null. A live count back at 0
  // afterwards shows that every block the driver did obtain was released.
  heap.fail_allocation_at = 1;
  Bytes out;
  EXPECT_EQ(ExpandInChunks(file, 0, out).problem,
            "cannot be expanded: Lzrw1 : no memory for I/O Buffers !!");
  EXPECT_EQ(heap.live, 0);
}

}  // namespace
