// Helpers of the fuzz targets. They share the tests' support (tests/support/test_support.h:
// in-memory callbacks, counting heap and file layers, scratch folders); what is their own is the
// check that stops a run with a message, which libFuzzer then reports as a crash, keeping the
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "expander/lzh_format.h"
#include "test_support.h"

// The most output that a stream of stream_bytes bytes can describe, plus a window. Every symbol
// takes at least one bit (a Huffman code), a literal gives one byte, and a match gives at most
// MaxMatch bytes for at least ten bits (its code, the position's byte and at least one more
// position bit): at most 48 bytes per byte of stream. Past the stream's end the decoder reads zero
// bits, which decode to more symbols without end; a window's worth of them is kept, the rest only
// ran the same loop over and over. The targets clamp the announced size to this (and to
// kFuzzSizeLimit), so that a short random input costs microseconds instead of a megabyte's
// decoding. The clamped size is a size like any other: every property still holds for it.
inline constexpr std::int32_t kFuzzSizeLimit = 1 << 20;
inline std::int32_t FuzzSizeBound(std::int32_t announced, std::size_t stream_bytes) {
  constexpr std::size_t kBytesPerStreamByte = (MaxMatch * 8 + 9) / 10;  // 48
  std::size_t bound = stream_bytes * kBytesPerStreamByte + WindowSize;
  if (bound > static_cast<std::size_t>(kFuzzSizeLimit)) bound = kFuzzSizeLimit;
  return announced > static_cast<std::int32_t>(bound) ? static_cast<std::int32_t>(bound)
                                                      : announced;
}

// A property that must hold for every input; a failure aborts.
inline void FuzzCheck(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", property);
    std::abort();
  }
}
