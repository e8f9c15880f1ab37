/*
 * Reads a compressed file back one symbol at a time to check how it was encoded. The 8-byte header
 * is checked first, with the signature at offset 0 and the size at offset 4, both little-endian.
 * The rest of the file goes into g_memory for the expander's decoding calls. Each decoded literal
 * or match is recorded and replayed into a ReferenceWindow. This runs until the output reaches the
 * size or a fault is set. HasMatch then searches the recorded items.
 */
#include "stream_trace.h"

#include <algorithm>
#include <cstdint>

#include "expander/huffman_model.h"
#include "expander/lzh_format.h"
#include "expander/window_decoder.h"

StreamTrace TraceStream(const Bytes& file) {
  StreamTrace trace;
  if (file.size() < HeaderSize) {
    trace.fault = "shorter than the header";
    return trace;
  }
  std::uint32_t signature = ReadLittleEndian32(file.data());
  std::uint32_t size = ReadLittleEndian32(file.data() + 4);
  if (signature != LZHSignature) {
    trace.fault = "no signature";
    return trace;
  }
  // The size is read unsigned, so a value with the top bit set, such as 0x80000000, is rejected
  // here.
  if (static_cast<std::int32_t>(size) < 0) {
    trace.fault = "negative size";
    return trace;
  }

  g_memory.Reset(Bytes(file.begin() + HeaderSize, file.end()));
  AllocDictionaryTables();
  StartHuff();
  ReferenceWindow window;
  while (window.Output().size() < size && trace.fault.empty()) {
    if (Freq[RootPos] == MaxFreq) ++trace.rebuilds;  // the next symbol's update rebuilds first
    unsigned symbol = DecodeChar(MemorySource);
    if (symbol < FirstMatchSymbol) {
      trace.items.push_back(Literal(static_cast<std::uint8_t>(symbol)));
      window.Put(static_cast<std::uint8_t>(symbol));
      continue;
    }
    // The first match symbol maps to MinMatch, and each symbol above it adds one to the length.
    unsigned length = symbol - (FirstMatchSymbol - MinMatch);
    unsigned position = DecodePosition(MemorySource);
    trace.items.push_back(MatchItem(length, position));
    // The loop keeps the output shorter than the size, so this subtraction cannot wrap. The match
    // is still copied, and the loop stops at its next check.
    if (length > size - window.Output().size()) {
      trace.fault = "item " + std::to_string(trace.items.size()) + " runs past the size";
    }
    int unwritten = window.CopyMatch(length, position);
    // Only the first fault is kept, so an earlier overrun message is not overwritten.
    if (unwritten >= 0 && trace.fault.empty()) {
      trace.fault = "item " + std::to_string(trace.items.size()) +
                    " reads unwritten window position " + std::to_string(unwritten);
    }
  }
  // The tables are freed here only, because the early returns above come before they are
  // allocated.
  FreeDictionaryTables();
  trace.output = window.Output();
  return trace;
}

bool HasMatch(const StreamTrace& trace, unsigned length, unsigned position) {
  return std::any_of(trace.items.begin(), trace.items.end(), [&](const StreamItem& item) {
    return item.length == length && item.value == position;
  });
}
