// The file expansion driver: every failure with its message and what is left of the target,
// block buffering, and a failure-injection loop over each file call and allocation.
#include <gtest/gtest.h>

#include <functional>

#include "expander/expand_file.h"
#include "expander/lzh_format.h"
#include "expect_raises.h"
#include "test_support.h"

namespace {

// Points the driver's global source and target names into the fixture's scratch directory. Each
// case then starts with neither file present unless it writes one itself.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ExpandSourceName = dir_.File("Brannock.ex_");
    ExpandTargetName = dir_.File("Brannock.exe");
  }

  // Runs DoExpandFile and returns the message, or "" on success. Checks that ExpandFile's
  // result agrees.
  static std::string Failure() {
    try {
      // A failure raises Exception, whose Message is the exact text each case compares.
      EXPECT_EQ(DoExpandFile(), 1);
      return "";
    } catch (const Exception& error) {
      return error.Message();
    }
  }

  ScratchDir dir_;
};

// A compressed file of `size` bytes of text-like content.
Bytes Compressed(std::size_t size, Bytes* expanded = nullptr) {
  // The stream is the 28-byte text as literals, then matches passed (n, 27) until size bytes are
  // covered. While MaxMatch or more bytes remain, each match covers 40 bytes. A remainder from
  // MinMatch up to MaxMatch becomes one match, and below MinMatch single '!' literals finish it.
  std::vector<StreamItem> items;
  Bytes text = FromText("Brannock_Quernholt installs ");
  for (auto byte : text) items.push_back(Literal(byte));
  for (std::size_t length = text.size(); length < size;) {
    std::size_t left = size - length;
    unsigned n = left < MinMatch ? 1 : left < MaxMatch ? unsigned(left) : 40;
    items.push_back(n == 1 ? Literal('!') : MatchItem(n, 27));
    length += n;
  }
  Bytes out = ExpandItems(items);
  // For sizes under 28 (0 or 1 here), the literals alone overshoot, so the expected content is cut
  // to size. The container still announces only size.
  out.resize(size);
  if (expanded) *expanded = out;
  // The container header is a 4-byte signature and then a little-endian size, as in "21485A4C
  // 09000000", which announces 9 bytes.
  return Container(static_cast<std::int32_t>(size), BuildStream(items));
}

TEST_F(Driver, EveryFailureHasItsMessageAndLeavesTheTargetAsDocumented) {
  const Bytes old_target = FromText("an earlier Brannock.exe");
  // kUntouched is for failures before the target is created, so the old file survives. kAbsent is
  // for failures after it was created, which must leave no target at all.
  enum class After { kUntouched, kAbsent };
  struct Case {
    const char* label;
    std::function<void()> arrange;  // runs with the source and the old target in place
    std::string message;
    After target;
  };
  auto source = [](const Bytes& bytes) { return [bytes] { WriteBytes(ExpandSourceName, bytes); }; };
  // An arrange step may open a file here to hold it during the run. It is closed after each case
  // so the next case starts clear.
  FileHandle held = kNoFile;
  const std::string& src = ExpandSourceName;
  const std::string& dst = ExpandTargetName;
  std::vector<Case> cases = {
      {"missing source", [] { FileDelete(ExpandSourceName.c_str()); },
       "Lzrw1 : Inputfile " + src + " not found !", After::kUntouched},
      {"source held open elsewhere", [&] { held = FileOpenRead(ExpandSourceName.c_str()); },
       "Lzrw1 : Inputfile " + src + " not found !", After::kUntouched},
      {"target held open elsewhere", [&] { held = FileOpenRead(ExpandTargetName.c_str()); },
       "Lzrw1 : Outputfile " + dst + " can not be opened !", After::kUntouched},
      {"empty source", source({}), "Lzrw1 : ERROR READING FROM " + src + " !", After::kAbsent},
      {"not a compressed file", source(FromHex("4D5A9000 03000000 04000000")),
       "Lzrw1 : " + src + " : NOT A COMPRESSED FILE !", After::kAbsent},
      {"three bytes of signature", source(FromHex("21485A")),
       "Lzrw1 : ERROR READING FROM " + src + " !", After::kAbsent},
      {"size field cut short", source(FromHex("21485A4C 0900")),
       "Lzrw1 : ERROR READING FROM " + src + " !", After::kAbsent},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.label);
    // Each case starts from a valid 9-byte source and an old target, then arrange alters one of
    // them.
    WriteBytes(ExpandSourceName, FromHex("21485A4C 09000000 F6FBBDF1E020"));
    WriteBytes(ExpandTargetName, old_target);
    test.arrange();
    EXPECT_EQ(Failure(), test.message);
    // Runs the same failure again through the entry that reports -1 instead of raising.
    EXPECT_EQ(ExpandFile(), -1);
    if (held > 0) FileClose(held);
    held = kNoFile;
    if (test.target == After::kUntouched) {
      EXPECT_EQ(ReadBytes(ExpandTargetName), old_target);
    } else {
      EXPECT_FALSE(FileExists(ExpandTargetName));
    }
  }
}

TEST_F(Driver, FailuresInsideTheRun) {
  Bytes expanded;
  const Bytes file = Compressed(70000, &expanded);
  const Bytes old_target = FromText("old");
  struct Case {
    const char* label;
    int fail_file_call;   // counting the open, the create, then each read and write
    int fail_allocation;  // counting the two buffers, then the decoder's four tables
    std::string message;
    bool target_untouched;
  };
  // The order shows the run's steps. The two buffers are allocated before the target is created,
  // so their failures leave it untouched. Table failures come after, so the created target is
  // removed. File calls go: 1 open, 2 create, 3 signature, 4 size, 5 and 6 block reads, 7 the
  // first write.
  const Case kCases[] = {
      {"source buffer", 0, 1, "Lzrw1 : no memory for I/O Buffers !!", true},
      {"target buffer", 0, 2, "Lzrw1 : no memory for I/O Buffers !!", true},
      {"decoder tables", 0, 4, "LZH : Cannot get memory for dictionary tables", false},
      {"signature read", 3, 0, "Lzrw1 : ERROR READING FROM " + ExpandSourceName + " !", false},
      {"size read", 4, 0, "Lzrw1 : ERROR READING FROM " + ExpandSourceName + " !", false},
      {"block read", 5, 0, "Lzrw1/LZH : READ ERROR ON " + ExpandSourceName + " !", false},
      {"block write", 7, 0, "Lzrw1 : ERROR WRITING TO " + ExpandTargetName + " !", false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.label);
    WriteBytes(ExpandSourceName, file);
    WriteBytes(ExpandTargetName, old_target);
    CountingHeap heap;
    CountingFiles files;
    heap.fail_allocation_at = test.fail_allocation;
    files.fail_at = test.fail_file_call;
    EXPECT_EQ(Failure(), test.message);
    // Whatever failed, both files are closed and every allocation is freed.
    EXPECT_EQ(files.open_handles, 0);
    EXPECT_EQ(heap.live, 0);
    if (test.target_untouched) {
      EXPECT_EQ(ReadBytes(ExpandTargetName), old_target);
    } else {
      EXPECT_FALSE(FileExists(ExpandTargetName));
    }
  }
}

TEST_F(Driver, EmptySourceNameFailsAsAMissingFile) {
  // With an empty name, the message shows two spaces where the name would be.
  ExpandSourceName = "";
  EXPECT_EQ(Failure(), "Lzrw1 : Inputfile  not found !");
}

TEST_F(Driver, TargetIsWrittenInWholeBlocksThenTheRest) {
  const struct {
    std::size_t size;
    std::vector<std::uint32_t> writes;
  } kCases[] = {
      {0, {0}}, {1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {70000, {32768, 32768, 4464}}};
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.size);
    Bytes expanded;
    WriteBytes(ExpandSourceName, Compressed(test.size, &expanded));
    CountingFiles files;
    EXPECT_EQ(ExpandFile(), 1);
    EXPECT_EQ(files.write_sizes, test.writes);
    EXPECT_EQ(ReadBytes(ExpandTargetName), expanded);
  }
}

TEST_F(Driver, SourceIsReadInWholeBlocks) {
  Bytes file = Compressed(300000);
  // The bound is computed from the whole file after the 8-byte header, trailer included. So it
  // checks that each read takes a whole 32768-byte block, not that the trailer is skipped.
  file.resize(file.size() + 70000, 0x55);  // trailing bytes are read into the block, never used
  WriteBytes(ExpandSourceName, file);
  CountingFiles files;
  EXPECT_EQ(ExpandFile(), 1);
  // Two header reads, then one read per 32768 bytes of what the decoder consumed.
  EXPECT_LE(files.reads, 2 + static_cast<int>((file.size() - 8) / 32768) + 1);
}

TEST_F(Driver, TrailingBytesAreIgnored) {
  Bytes expanded;
  Bytes file = Compressed(5000, &expanded);
  // The tails are one zero byte, three 0xFF bytes, and 40000 random bytes, which is more than a
  // whole block.
  for (const Bytes& tail : {FromHex("00"), FromHex("FF FF FF"), RandomBytes(40000, 9)}) {
    Bytes padded = file;
    padded.insert(padded.end(), tail.begin(), tail.end());
    WriteBytes(ExpandSourceName, padded);
    EXPECT_EQ(ExpandFile(), 1);
    EXPECT_EQ(ReadBytes(ExpandTargetName), expanded);
  }
}

TEST_F(Driver, TruncatedStreamStillEndsWithAtLeastTheAnnouncedSize) {
  Bytes expanded;
  Bytes file = Compressed(20000, &expanded);
  // 8 keeps only the header and 9 keeps one stream byte. The driver still succeeds. Output may
  // exceed the announced size by at most MaxMatch - 1 bytes, from a final match running past it.
  for (std::size_t keep : {std::size_t{8}, std::size_t{9}, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(keep);
    WriteBytes(ExpandSourceName, Bytes(file.begin(), file.begin() + keep));
    EXPECT_EQ(ExpandFile(), 1);
    Bytes got = ReadBytes(ExpandTargetName);
    EXPECT_GE(got.size(), 20000u);
    EXPECT_LE(got.size(), 20000u + MaxMatch - 1);
    // The first 20 bytes are compared only when more than 40 bytes of the file survive.
    if (keep > 40) {
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + 20, expanded.begin()));
    }
  }
}

TEST_F(Driver, LongerExistingTargetIsReplacedWhole) {
  // A 100000-byte old target must shrink to the 9 expanded bytes, so the target is recreated, not
  // overwritten in place.
  WriteBytes(ExpandTargetName, Bytes(100000, 'X'));
  WriteBytes(ExpandSourceName, FromHex("21485A4C 09000000 F6FBBDF1E020"));
  EXPECT_EQ(ExpandFile(), 1);
  EXPECT_EQ(ReadBytes(ExpandTargetName), FromText("abcabcabc"));
}

TEST_F(Driver, RunAfterAFailedRunStartsClean) {
  WriteBytes(ExpandSourceName, FromHex("21485A4C 09000000"));
  CountingFiles failing;
  // Call 4 is the size read: open, create, signature, size. The source here ends right after that
  // field.
  failing.fail_at = 4;
  EXPECT_EQ(ExpandFile(), -1);
  failing.fail_at = 0;
  Bytes expanded;
  WriteBytes(ExpandSourceName, Compressed(40000, &expanded));
  EXPECT_EQ(ExpandFile(), 1);
  EXPECT_EQ(ReadBytes(ExpandTargetName), expanded);
  // failing stays alive over both runs, so its handle count covers the failed run and the clean
  // one.
  EXPECT_EQ(failing.open_handles, 0);
}

TEST_F(Driver, FailingEachCallAndAllocationInTurn) {
  Bytes expanded;
  WriteBytes(ExpandSourceName, Compressed(70000, &expanded));
  int total_calls, total_allocations;
  {
    CountingHeap heap;
    CountingFiles files;
    ASSERT_EQ(ExpandFile(), 1);
    total_calls = files.calls;
    total_allocations = heap.allocations;
  }
  // 6 allocations: two I/O buffers and four decoder tables.
  ASSERT_EQ(total_allocations, 6);  // two buffers, four tables
  // Indexes 1..total_calls fail that file call. The next six fail allocations 1 to 6 in turn.
  for (int i = 1; i <= total_calls + total_allocations; ++i) {
    SCOPED_TRACE(i);
    // The target is deleted first so that failures before its creation, such as the source open,
    // also end with none.
    FileDelete(ExpandTargetName.c_str());
    std::int32_t result;
    {
      CountingHeap heap;
      CountingFiles files;
      if (i <= total_calls) {
        files.fail_at = i;
      } else {
        heap.fail_allocation_at = i - total_calls;
      }
      result = ExpandFile();
      EXPECT_EQ(files.open_handles, 0);
      EXPECT_EQ(heap.live, 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(FileExists(ExpandTargetName));
  }
}

// ReadBlock and WriteBlock as a decoder of the test's own sees them, through the test seam: the
// driver's run around them, with the source's blocks starting after the header.
TEST_F(Driver, ReadBlockServesUpToTheCountFromTheBlock) {
  // The decoder lambdas capture nothing, so the buffer they fill is a static.
  static Bytes got;
  const Bytes content = RandomBytes(32768 + 5, 11);
  // 32773 bytes of content, announced as 0: one full block plus 5 bytes.
  WriteBytes(ExpandSourceName, Container(0, content));
  got.assign(65535, 0);
  auto decode = [](std::int32_t, ByteSource source, ByteSink) {
    std::uint16_t actual = 0;
    source(got.data(), 3, actual);
    EXPECT_EQ(actual, 3);
    // 65535 bytes are asked for, but only the 32765 left in the current block are served. A read
    // never crosses into the next block.
    source(got.data() + 3, 65535, actual);  // only the rest of the block
    EXPECT_EQ(actual, 32765);
    source(got.data() + 32768, 100, actual);  // the next block
    EXPECT_EQ(actual, 5);
    source(got.data(), 1, actual);
    // Once the source is exhausted, a read serves 0 bytes.
    EXPECT_EQ(actual, 0);
  };
  EXPECT_EQ(ExpandFileTestSeam::DoExpandFileWith(decode), 1);
  got.resize(32768 + 5);
  EXPECT_EQ(got, content);
}

TEST_F(Driver, WriteBlockRefusesMoreThanABlock) {
  WriteBytes(ExpandSourceName, Container(0, {}));
  auto decode = [](std::int32_t, ByteSource, ByteSink sink) {
    Bytes data(IOBlockSize + 1, 'x');
    std::uint16_t actual = 0;
    // One byte over a block raises the driver's write message instead of writing.
    ExpectRaises<ELzrw1Exception>([&] { sink(data.data(), IOBlockSize + 1, actual); },
                                  "Lzrw1 : ERROR WRITING TO " + ExpandTargetName + " !");
    sink(data.data(), IOBlockSize, actual);  // a full block still fits
    EXPECT_EQ(actual, IOBlockSize);
  };
  CountingFiles files;
  EXPECT_EQ(ExpandFileTestSeam::DoExpandFileWith(decode), 1);
  // Nothing of the refused call was buffered: the one full block alone, at the final flush.
  EXPECT_EQ(files.write_sizes, std::vector<std::uint32_t>{IOBlockSize});
  EXPECT_EQ(ReadBytes(ExpandTargetName), Bytes(IOBlockSize, 'x'));
}

}  // namespace
