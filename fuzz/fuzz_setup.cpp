// mksetup's setup reader (--list, --test, --extract) on arbitrary bytes given as a setup, and its
// in-memory expansion on arbitrary bytes given as a Brannock.ex_. A setup is either refused with
// ESetupError or read with every row inside the file; its checks never raise and give one line
// per problem. An expansion either names a problem or hands out exactly the announced size,
// whose digest it reports.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "setup_reader/setup_reader.h"

namespace {

bool Inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  std::uint64_t handed_out = 0;
  Sha256 hash;
  Expansion expanded = ExpandInMemory(input, [&](std::span<const std::uint8_t> bytes) {
    handed_out += bytes.size();
    hash.Update(bytes.data(), bytes.size());
  });
  Sha256Digest digest{};
  FuzzCheck(hash.Finish(digest), "SHA-256 works");
  if (expanded.problem.empty()) {
    FuzzCheck(handed_out == expanded.size, "a full expansion hands out the announced size");
    FuzzCheck(digest == expanded.digest, "the digest is that of the bytes handed out");
    FuzzCheck(expanded.head.size() == std::min<std::uint64_t>(expanded.size, kProgramHeadSize),
              "the head is the first bytes");
    ProgramProblem(expanded.head);
  }

  SetupContents setup;
  try {
    setup = ReadSetup(input);
  } catch (const ESetupError&) {
    return 0;
  }
  for (const auto& row : setup.rows) {
    FuzzCheck(!row || Inside(*row, data, size), "every row lies inside the file");
  }
  FuzzCheck(!setup.record || Inside(*setup.record, data, size), "the record lies inside the file");
  std::vector<std::string> problems = CheckSetup(setup);
  for (const std::string& problem : problems) {
    FuzzCheck(!problem.empty() && problem.find('\n') == std::string::npos,
              "each problem is one line");
  }
  return 0;
}
