// Helpers of the fuzz targets. They share the tests' support (tests/support/test_support.h:
// in-memory callbacks, counting heap and file layers, scratch folders); what is their own is the
// check that stops a run with a message, which libFuzzer then reports as a crash, keeping the
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "test_support.h"

// A bound on the output worth decoding for a stream of stream_bytes bytes: one byte per bit of
// stream, plus kFuzzTail. Every symbol takes at least one bit (a Huffman code), so that is all a
// stream of literals can describe. Past the stream's end the decoder reads zero bits, which decode
// to more symbols without end: without this bound, most random inputs announce a large size and
// are expanded to 1 MiB (twice, under the sanitizers), nearly all of it from those zero bits, the
// same loop over and over. kFuzzTail bytes of them are kept, enough for the decoder to go on past
// the end with matches reaching back into what it wrote. A stream of long matches can describe
// more (up to 48 bytes per byte: 60 bytes for ten bits) and is cut at the bound. The targets clamp
// the announced size to this and to kFuzzSizeLimit; a clamped size is a size like any other, for
// which every property holds. The seed rebuild-literals.lzh (fuzz/make_rebuild_seed.py) stays
// inside it and crosses a model rebuild, which short random inputs do not reach within it.
inline constexpr std::size_t kFuzzTail = 1024;
inline constexpr std::int32_t kFuzzSizeLimit = 1 << 20;
inline std::int32_t FuzzSizeBound(std::int32_t announced, std::size_t stream_bytes) {
  std::size_t bound = stream_bytes * 8 + kFuzzTail;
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

// The decoder over a stream in memory, as the tests' Unpack (LZHUnpack unless another decoder with
// the same contract is named), with the same check that it moves one byte per call, but without
// the tests' trace of every call (a letter per byte, a fifth of a run's time): the output goes into
// a buffer of the most a decoder may write, the size plus MaxMatch - 1 (a match completes whole),
// and writing past that fails the run. FuzzSourceCalls() counts the calls for bytes of the last
// run.
struct FuzzMemory {
  const std::uint8_t* next = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint8_t* out = nullptr;
  std::uint8_t* out_end = nullptr;
  int source_calls = 0;
};
inline FuzzMemory g_fuzz_memory;

// Outside the fuzzer's coverage: called for every byte, their comparisons say nothing about the
// input, and tracing them would take a seventh of the time.
#define BRANNOCK_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

BRANNOCK_FUZZ_NO_COVERAGE inline void FuzzSource(std::uint8_t* buffer, std::uint16_t count,
                                                 std::uint16_t& actual) {
  ++g_fuzz_memory.source_calls;
  FuzzCheck(count == 1, "the decoder asks for one byte at a time");
  if (g_fuzz_memory.next == g_fuzz_memory.end) {
    actual = 0;
    return;
  }
  *buffer = *g_fuzz_memory.next++;
  actual = 1;
}

BRANNOCK_FUZZ_NO_COVERAGE inline void FuzzSink(const std::uint8_t* data, std::uint16_t count,
                                               std::uint16_t& actual) {
  FuzzCheck(count == 1, "the decoder hands over one byte at a time");
  FuzzCheck(g_fuzz_memory.out != g_fuzz_memory.out_end,
            "the decoder writes at most 59 bytes beyond the size, and nothing for a size of 0");
  *g_fuzz_memory.out++ = *data;
  actual = 1;
}

inline Bytes FuzzUnpack(std::int32_t size, const std::uint8_t* stream, std::size_t length,
                        UnpackFunction unpack = nullptr) {
  Bytes output(size > 0 ? static_cast<std::size_t>(size) + MaxMatch - 1 : 0);
  g_fuzz_memory = {stream, stream + length, output.data(), output.data() + output.size(), 0};
  (unpack ? unpack : LZHUnpack)(size, FuzzSource, FuzzSink);
  output.resize(static_cast<std::size_t>(g_fuzz_memory.out - output.data()));
  g_fuzz_memory.out = g_fuzz_memory.out_end = nullptr;  // the count stays for FuzzSourceCalls
  return output;
}

inline int FuzzSourceCalls() {
  return g_fuzz_memory.source_calls;
}

// The whole file, read with the C library (the tests' ReadBytes goes through a stream iterator,
// byte by byte); empty when it cannot be read.
inline Bytes FuzzReadFile(const std::string& path) {
  Bytes bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return bytes;
  std::uint8_t block[1 << 16];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) != 0;) {
    bytes.insert(bytes.end(), block, block + got);
  }
  std::fclose(file);
  return bytes;
}
