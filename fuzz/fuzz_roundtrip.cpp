// Fuzz target: arbitrary bytes through the compressor, in one of its modes, and back through the
// real decoder.
//
// The mode is picked by the input's length (length modulo 3), so each input is packed once: an
// input costs a third of packing it three times, and the fuzzer still reaches every mode, since
// it grows and shrinks its inputs by single bytes. The whole input is the data to pack.
//
// Checked for every input: the compressed file has the signature and the input's size
// in its header; expanding it with exactly that size gives back exactly the input (a well-formed
// stream ends at the size, so not one byte more); the compressor and the decoder give back every
// heap block they obtain through the heap layer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "fuzz/fuzz_support.h"
#include "packer/lzh_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The match finders' tables, kept from one input to the next as a caller packing many files
  // would keep them (setting them up would take most of a small input's time under ASan).
  static PackWorkArea work;
  const std::vector<std::uint8_t> input(data, data + size);
  constexpr PackMode Modes[] = {PackMode::Default, PackMode::Best, PackMode::Greedy};
  {
    const PackMode mode = Modes[size % 3];
    CountingHeap heap;
    std::vector<std::uint8_t> file = PackBuffer(std::span(data, size), mode, &work);
    FuzzCheck(file.size() >= HeaderSize, "the compressed file has a header");
    FuzzCheck(ReadLittleEndian32(file.data()) == LZHSignature, "the header has the signature");
    FuzzCheck(ReadLittleEndian32(file.data() + 4) == size, "the header has the input's size");
    FuzzCheck(FuzzUnpack(static_cast<std::int32_t>(size), file.data() + HeaderSize,
                         file.size() - HeaderSize) == input,
              "the decoder gives back exactly the input");
    FuzzCheck(heap.live == 0, "every heap block is given back");
  }
  return 0;
}
