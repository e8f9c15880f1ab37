// mksetup's setup reader (--list, --test, --extract) on arbitrary bytes given as a setup, read at
// positions as from a file, and its chunked expansion on arbitrary bytes given as a Brannock.ex_.
// A setup is either refused with ESetupError or read with every read and every row inside the
// file; its scan hands out each row's bytes once, with their digest; its checks never raise and
// give one line per problem. An expansion either names a problem or hands out exactly the
// announced size, whose digest it reports, the same in pieces as whole.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "setup_reader/setup_reader.h"

namespace {

// A setup in memory, read at positions as mksetup reads a file; every read must lie inside it.
class CheckedSetup : public SetupSource {
 public:
  explicit CheckedSetup(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    FuzzCheck(offset <= bytes_.size() && out.size() <= bytes_.size() - offset,
              "every read lies inside the file");
    std::copy_n(bytes_.data() + offset, out.size(), out.data());
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  std::uint64_t handed_out = 0;
  RecordHash hash;
  // In pieces of 1 to 7 bytes, so that the decoder's refills meet every chunk boundary.
  std::size_t given = 0, step = 0;
  Expansion expanded = ExpandChunks(
      [&]() -> std::span<const std::uint8_t> {
        std::size_t take = std::min<std::size_t>(size - given, 1 + step++ % 7);
        given += take;
        return input.subspan(given - take, take);
      },
      [&](std::span<const std::uint8_t> bytes) {
        handed_out += bytes.size();
        hash.Update(bytes.data(), bytes.size());
      });
  RecordDigest digest{};
  FuzzCheck(hash.Finish(digest), "the record's digest can be computed");
  if (expanded.problem.empty()) {
    FuzzCheck(handed_out == expanded.size, "a full expansion hands out the announced size");
    FuzzCheck(digest == expanded.digest, "the digest is that of the bytes handed out");
    FuzzCheck(expanded.head.size() == std::min<std::uint64_t>(expanded.size, kExpansionHeadSize),
              "the head is the first bytes");
    ProgramProblem(expanded.head);
    Expansion whole = ExpandInMemory(input);
    FuzzCheck(whole.problem.empty() && whole.digest == expanded.digest,
              "pieces and the whole expand alike");
  }

  CheckedSetup file(input);
  SetupContents setup;
  try {
    setup = ReadSetup(file);
  } catch (const ESetupError&) {
    return 0;
  }
  for (const auto& row : setup.rows) {
    FuzzCheck(!row || (row->offset <= size && row->size <= size - row->offset),
              "every row lies inside the file");
  }
  FuzzCheck(setup.has_record || setup.record_problem.empty(), "a record problem has a record");
  std::uint64_t scanned = 0;
  SetupScan scan =
      ScanSetup(file, setup, [&](std::size_t row, std::span<const std::uint8_t> bytes) {
        if (row < PayloadTable.size()) scanned += bytes.size();
      });
  std::uint64_t stored = 0;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (setup.rows[row]) {
      stored += setup.rows[row]->size;
      RecordDigest bytes_digest{};
      FuzzCheck(RecordDigestOf(input.subspan(setup.rows[row]->offset, setup.rows[row]->size),
                               bytes_digest) &&
                    scan.digests[row] == bytes_digest,
                "a row's digest is that of its bytes");
    }
  }
  FuzzCheck(scanned == stored, "every row's bytes are handed out once");
  for (const std::string& problem : ScanProblems(setup, scan)) {
    FuzzCheck(!problem.empty() && problem.find('\n') == std::string::npos,
              "each problem is one line");
  }
  return 0;
}
