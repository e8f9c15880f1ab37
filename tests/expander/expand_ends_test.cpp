// The expansion driver between a source and a sink of the caller's: the same blocks and messages
// as the file-to-file form, and nothing opened, closed or removed of either end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expander/expand_file.h"
#include "expect_raises.h"
#include "packer/lzh_pack.h"
#include "test_support.h"

namespace {

class DriverEnds : public ::testing::Test {
 protected:
  // The names only appear in the messages: no file of either name is made.
  void SetUp() override {
    ExpandSourceName = dir_.File("Brannock.ex_");
    ExpandTargetName = dir_.File("Brannock.exe");
  }

  ScratchDir dir_;
};

// `size` bytes of text-like content, which compresses to a stream of one block.
Bytes Content(std::size_t size) {
  Bytes text = FromText("Brannock_Quernholt installs ");
  Bytes content = RandomBytes(size / 10, 4);
  while (content.size() < size) content.insert(content.end(), text.begin(), text.end());
  content.resize(size);
  return content;
}

// A source and a sink of the test's own, for the form that is handed its two ends: the source
// serves `bytes` (failing the fail_read-th read), the sink keeps what it is given (failing the
// fail_write-th write, or taking one byte less when short).
struct BytesSource final : ExpandSource {
  Bytes bytes;
  std::size_t at = 0;
  int reads = 0;
  int fail_read = 0;
  std::vector<std::uint32_t> counts;  // asked for, in order
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t count) override {
    counts.push_back(count);
    if (++reads == fail_read) return -1;
    std::size_t take = std::min<std::size_t>(count, bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), take, buffer);
    at += take;
    return static_cast<std::int32_t>(take);
  }
};
struct BytesSink final : ExpandSink {
  std::vector<std::int32_t> begun;
  Bytes bytes;
  std::vector<std::uint32_t> write_sizes;
  int fail_write = 0;
  bool short_write = false;
  void Begin(std::int32_t size) override { begun.push_back(size); }
  std::int32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    write_sizes.push_back(count);
    if (static_cast<int>(write_sizes.size()) == fail_write) {
      if (!short_write) return -1;
      --count;
    }
    bytes.insert(bytes.end(), data, data + count);
    return static_cast<std::int32_t>(count);
  }
};

TEST_F(DriverEnds, CallersSourceAndSinkGetTheBlocksAndNoFileIsTouched) {
  const Bytes expanded = Content(70000);
  BytesSource source;
  source.bytes = PackBuffer(expanded);
  BytesSink sink;
  CountingHeap heap;
  CountingFiles files;
  EXPECT_EQ(DoExpandFile(source, sink), 1);
  EXPECT_EQ(sink.begun, std::vector<std::int32_t>{70000});
  EXPECT_EQ(sink.bytes, expanded);
  EXPECT_EQ(sink.write_sizes, (std::vector<std::uint32_t>{32768, 32768, 4464}));
  // Two header fields, then whole blocks: the stream fits in the first, and the second finds the
  // end (the decoder's bit reader fetches a byte past the stream).
  EXPECT_EQ(source.counts, (std::vector<std::uint32_t>{4, 4, IOBlockSize, IOBlockSize}));
  EXPECT_EQ(files.calls, 0);
  EXPECT_FALSE(FileExists(ExpandTargetName));
  EXPECT_EQ(heap.live, 0);
  EXPECT_FALSE(ExpandFileTestSeam::HoldsFile());
}

TEST_F(DriverEnds, CallersEndsFailWithTheDriversMessagesAndKeepWhatTheyWereGiven) {
  const Bytes file = PackBuffer(Content(70000));
  const std::string& src = ExpandSourceName;
  const std::string& dst = ExpandTargetName;
  struct Case {
    const char* label;
    Bytes bytes;
    int fail_read;
    int fail_write;
    bool short_write;
    std::string message;
    std::size_t kept;  // bytes the sink holds afterwards: the driver removes nothing of it
  } kCases[] = {
      {"not a compressed file", FromHex("4D5A9000 03000000"), 0, 0, false,
       "Lzrw1 : " + src + " : NOT A COMPRESSED FILE !", 0},
      {"size field cut short", FromHex("21485A4C 0900"), 0, 0, false,
       "Lzrw1 : ERROR READING FROM " + src + " !", 0},
      {"block read", file, 3, 0, false, "Lzrw1/LZH : READ ERROR ON " + src + " !", 0},
      {"second block write", file, 0, 2, false, "Lzrw1 : ERROR WRITING TO " + dst + " !", 32768},
      {"short final write", file, 0, 3, true, "Lzrw1 : ERROR WRITING TO " + dst + " !",
       2 * 32768 + 4463},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.label);
    BytesSource source;
    source.bytes = test.bytes;
    source.fail_read = test.fail_read;
    BytesSink sink;
    sink.fail_write = test.fail_write;
    sink.short_write = test.short_write;
    CountingHeap heap;
    ExpectRaises<ELzrw1Exception>([&] { DoExpandFile(source, sink); }, test.message);
    EXPECT_EQ(sink.bytes.size(), test.kept);
    EXPECT_EQ(heap.live, 0);
    EXPECT_FALSE(ExpandFileTestSeam::HoldsFile());
    source.at = 0;  // the same run again, through the entry that returns -1
    source.reads = 0;
    sink.write_sizes.clear();
    EXPECT_EQ(ExpandFile(source, sink), -1);
  }
}

TEST_F(DriverEnds, SinkRefusingTheAnnouncedSizeEndsTheRunBeforeAnyWrite) {
  BytesSource source;
  source.bytes = PackBuffer(Content(100));
  struct Refusing final : ExpandSink {
    int writes = 0;
    void Begin(std::int32_t) override { throw SinkFailure{}; }
    std::int32_t Write(const std::uint8_t*, std::uint32_t count) override {
      ++writes;
      return static_cast<std::int32_t>(count);
    }
  } sink;
  CountingHeap heap;
  EXPECT_THROW(DoExpandFile(source, sink), SinkFailure);
  EXPECT_EQ(sink.writes, 0);
  EXPECT_EQ(heap.live, 0);
  EXPECT_FALSE(ExpandFileTestSeam::HoldsFile());
}

}  // namespace
