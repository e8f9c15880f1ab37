// Window decoder: expands one compressed bit stream (the part after the 8-byte header) into
// `size` bytes, pulling compressed bytes from a source and pushing every output byte to a sink,
// one byte per call in each direction.
//
// Takes: the uncompressed size (<= 0 means no output, and nothing is read) and two callbacks.
// Guarantees: at least `size` bytes out, at most 59 more when the stream's last match crosses
// the size; the work tables are obtained per call and always given back. Damaged streams are not
// detected (every bit sequence decodes). Raises ElzhException when the tables cannot be obtained
// or given back; exceptions from the callbacks pass through unchanged.
//
// Speed (decode_bench, medians of 5 repetitions, MB of output per second of CPU time, on a busy
// 2-core machine where the plain port's own figure moved between 15 and 21 MB/s on random bytes
// from one run to the next): the decoding loop with an in-memory source and sink inlined
// (UnpackWith) expands about 2.2 times as many MB per second as the plain port of the method in
// tests/support/baseline_decoder (one GetBit call per tree level, one callback call per byte, the
// update climbing with the exchange inline) on 4 MiB of random bytes (43 to 45 MB/s; 2.1 to 3.0
// times in single runs, 2.0 to 2.2 in paired runs of whole processes), 1.7 to 1.9 times on the
// 2.1 MB executable of the benchmark corpus (68 to 79 MB/s) and 1.7 to 2.0 times on text;
// LZHUnpack, with its callbacks called through function pointers, 1.4 to 1.5 times on the
// executable and 2.0 to 2.5 times on random bytes; ExpandFile 1.75 times (the executable) and 2.3
// times (random bytes) the same driver with the plain port behind its ReadBlock and WriteBlock.
// The benchmark checks bytes and call order against the plain port before it measures, and prints
// these ratios at its end:
//   cmake --build --preset native && build/native/bin/decode_bench --benchmark_repetitions=5
//
// Where the cycles go (valgrind's instruction and branch counts, which a busy machine does not
// change; the core runs about 2.9 G simple dependent additions a second): per symbol, on random
// bytes (one symbol per byte, codes of 8 or 9 bits) 341 instructions (1.25 mispredicted
// branches in valgrind's model of a predictor, in the plain order) in about 23 ns, on the
// executable (3.6 bytes per symbol) 368 instructions in 45 to 52 ns. The model is most of it: the
// climb (9.0 and 8.2 levels per symbol, about 11 instructions a level) and the exchanges (0.86 and
// 0.72 per symbol, about 105 instructions each with the two-level table kept up to date) a third
// each, the walk under a tenth; the bit reader, the window copy and the sink together about a
// quarter. On random bytes almost every exchange is the leaf's own (86 % of symbols have one there,
// 0.05 % one higher up); on the executable 17 to 21 % of the symbols exchange a node above the
// leaf.
//
// What limited the plain order was the chain of dependent loads, not the instructions: while every
// symbol climbed to the root before the next code was walked, finding the end of a run of equal
// weights with two vector compares took 9 % of the instructions on random bytes and 7 % on the
// executable away and left the time at 0.96 to 1.01 of what it was (paired runs). What did pay is
// the order of the work: the next code is walked while the climb of this symbol above its leaf
// goes on (UnpackStream), 0.83 to 0.89 of the time on random bytes. Tried and dropped (paired
// runs, time against the loop it was tried on): climbing in fixed blocks of 10 to 12 levels
// towards an extra node that absorbs the levels above the root, so that the climb's end is no
// branch per level, 1.04 to 1.18; both entries of a position refreshed with one masked 32-bit
// store instead of a predicted branch, 1.07; the exchange inlined into the climb, 1.09, and at
// the leaf only, 0.97 to 0.98 for about 500 more bytes of stub; the climb's positions in 64-bit
// registers, 1.00; walking ahead whatever the rate of exchanges above the leaf, 1.07 on the
// executable. An earlier round found the same for the two chains taken one at a time: taking the
// walk of the next symbol before the whole update of this one, and climbing two levels per load
// through a table of grandparents, each left the time at 0.97 to 1.08 of it.
//
// The floor: every symbol must walk its code and climb from its leaf to the root, one level after
// another, each level a load that waits for the one before (about 4 cycles) plus the weight's
// increment and the order check, and an exchange wherever the order breaks. One after the other,
// on random bytes that is about 9 x 4 cycles for the climb, 4 x 6 for the walk and one
// mispredicted branch of about 13 cycles: some 75 cycles, 26 ns, per byte, 2.0 to 2.5 times the
// plain port's speed (52 to 64 ns per byte in the runs here), which the loop reached before it
// walked ahead (1.9 times). Walking ahead, the walk leaves that sum; what remains of the chains is
// the climb's with the leaf's exchange, about 9 x 4 + 15 cycles, 18 ns: 2.9 to 3.6 times the
// plain port. This loop reaches about 2.2 times, some 23 ns a byte for some 340 instructions,
// 4.5 to 5 a cycle: what is left above the floor lies in the instructions again (24 a symbol more
// than before for the walk ahead, and above all the exchange's upkeep of the walk table, about
// 105 for each exchange). On the executable, where a climb exchanges a node above the leaf for
// about one symbol in five or six, walking ahead does not pay and the loop keeps the plain order:
// with about three mispredicted branches a symbol, some 100 cycles per symbol of 3.6 bytes, 2.4
// to 2.8 times the plain port; this loop reaches 1.6 to 1.9 times. Closer to those floors would
// need fewer instructions per exchange, and on mixed data a check of whether an exchange above the
// leaf touched the path just walked (it changes the walk only where the path passes through one
// of the two exchanged positions) instead of walking again after every such exchange.
//
// Design choices (each has its own comment where it is made):
// - Two tree levels per table look-up (TwoLevelWalk, huffman_model.h), and an item's bits taken
//   as it needs them (Peek, Skip, Need) rather than a refill test per bit.
// - The end of a run of equal weights found without a branch over the next sixteen positions
//   (MoveNode: two vector compares where the host has SSE2, fifteen scalar ones elsewhere): a
//   loop stepping through the run would mispredict its end on most exchanges.
// - The update split at the leaf (TwoLevelWalk::UpdateLeaf, ClimbFrom) and the next code walked
//   from buffered bits (DecodeBuffered) before the rest of the climb, while exchanges above the
//   leaf stay rare: the two chains overlap, and the calls to the source and sink stay as they are.
// - The exchange out of line (TwoLevelWalk::Move), so that the climb keeps its registers for the
//   loop.
// - The driver's block positions held as pointers in the loop's registers (expand_file.cpp): in
//   the module's SourcePos and TargetPos they would have to be reloaded after every byte stored.
// - A match that fits the sink's block written there directly (Reserve, Commit), without a check
//   per byte.
#pragma once

#include <algorithm>
#include <cstdint>

#include "expander/bit_reader.h"
#include "expander/huffman_model.h"
#include "expander/lzh_format.h"
#include "platform/exception.h"

BRANNOCK_EXCEPTION_CLASS(ElzhException, Exception);

extern std::uint8_t* RingBuffer;  // the window, positions 0..4095

void LZHUnpack(std::int32_t size, ByteSource source, ByteSink sink);
unsigned DecodePosition(ByteSource source);
// Obtains the window and the model's tables (ElzhException when any is missing; none is kept
// then) and also resets the bit reader (BitBuf and BitCount to 0): every expansion begins here,
// so bits fetched ahead by the previous one are dropped.
void AllocDictionaryTables();
// Gives the tables back; ElzhException when the heap reports a failure.
void FreeDictionaryTables();

// A ByteSink called through its function pointer, as the Sink of UnpackStream.
struct CallbackSink {
  ByteSink sink;
  void Put(std::uint8_t byte) {
    std::uint16_t actual = 0;
    sink(&byte, 1, actual);
  }
};

// The position field: eight bits hold the prefix code of u and the first bits of the low six;
// PosLen - 2 further bits complete them.
template <class Reader>
inline unsigned ReadPosition(Reader& reader) {
  unsigned b = reader.GetByte();
  unsigned u = PosCode[b];
  for (unsigned n = PosLen[b] - 2u; n != 0; --n) b = (b << 1) | reader.GetBit();
  return (u << 6) | (b & 63);
}

// The same field in one piece. It is 9 to 14 bits long and ends its item, so the reader may
// fetch 14 bits at once: read bit by bit, the item would end with at least 8 more bits fetched
// beyond its last one, 17 or more from the field's start.
template <class Reader>
inline unsigned ReadPositionField(Reader& reader) {
  reader.Need(14);
  unsigned b = reader.Peek(8);
  unsigned length = PosLen[b] + 6u;
  unsigned field = reader.Peek(length);
  reader.Skip(length);
  return (unsigned{PosCode[b]} << 6) | (field & 63);
}

// Copies a match of n bytes from window position s to the write position w, each byte to the
// sink before it enters the window; returns the new write position. Byte by byte, so an
// overlapping source repeats what was just written, as the window rule says.
template <class Sink>
inline unsigned CopyMatch(std::uint8_t* ring, unsigned w, unsigned s, unsigned n, Sink& sink) {
  if (s + n <= WindowSize && w + n <= WindowSize) {
    // Neither range wraps: plain pointers.
    const std::uint8_t* from = ring + s;
    std::uint8_t* to = ring + w;
    unsigned end = (w + n) & (WindowSize - 1);
    if constexpr (requires { sink.Reserve(n); }) {
      // A sink that can take the whole match in its current block lends the room directly.
      if (std::uint8_t* out = sink.Reserve(n)) {
        do {
          std::uint8_t byte = *from++;
          *out++ = byte;
          *to++ = byte;
        } while (--n != 0);
        sink.Commit(out);
        return end;
      }
    }
    do {
      std::uint8_t byte = *from++;
      sink.Put(byte);
      *to++ = byte;
    } while (--n != 0);
    return end;
  }
  do {
    std::uint8_t byte = ring[s];
    sink.Put(byte);
    ring[w] = byte;
    s = (s + 1) & (WindowSize - 1);
    w = (w + 1) & (WindowSize - 1);
  } while (--n != 0);
  return w;
}

// The decoding loop, for tables already obtained. Source needs `std::uint8_t Fetch()` (the next
// byte, or 0 where none came), Sink `void Put(std::uint8_t)`. Both are called exactly as the
// callbacks would be, so the driver can hand in its own buffered reader and writer inline. A
// sink that buffers may also offer `std::uint8_t* Reserve(unsigned n)` (room for n bytes in
// its buffer, or nullptr) and `void Commit(std::uint8_t* end)`: a match that fits is then
// written there directly, with the same bytes in the same order as Put would have placed them.
//
// Per item: walk the tree to a symbol (two levels per look-up), update the model, then either
// emit a literal or read a position and copy byte by byte from p + 1 behind the write position
// (a match may overlap what it writes). The bits of an item are taken as they are needed, and
// before its first byte goes out the reader is topped up to where GetBit would have left it, so
// the source sees the same calls between the same sink calls. That order is part of the contract:
// the callbacks act on things their owner sees (the driver reads and writes its files in them,
// and a read or write that fails ends the expansion at that call), so what has been read and
// written when one fails must be what a decoder reading bit by bit would have done, as
// LZHUnpack's callers expect from the published method. Each byte goes to the sink before
// it enters the window. The size is checked only between items, so a match is always copied
// whole.
template <class Source, class Sink>
void UnpackStream(std::int32_t size, Source& source, Sink& sink) {
  std::uint8_t* const ring = RingBuffer;
  LocalBitReader<Source> reader(source);
  TwoLevelWalk model(Freq, Parent, Child);

  StartHuff();
  model.Build();
  for (unsigned i = 0; i < InitialWritePos; ++i) ring[i] = ' ';
  // The rest of the window is never read by a well-formed stream before it is written; clear it
  // so that no output can depend on what the heap left there.
  for (unsigned i = InitialWritePos; i < WindowSize; ++i) ring[i] = 0;

  // Counted unsigned: a size near 2^31 plus a last match of up to 59 extra bytes cannot overflow.
  const std::uint32_t limit = size > 0 ? static_cast<std::uint32_t>(size) : 0;
  std::uint32_t delivered = 0;
  unsigned w = InitialWritePos;
  if (limit != 0) {
    unsigned depth = 0;
    unsigned c = model.Decode(reader, depth);
    bool leaf_moved = false;
    // Emits the item of symbol c: a literal, or a match whose position field follows its code.
    auto emit = [&] {
      if (c < 256) {
        reader.TopUp();
        sink.Put(static_cast<std::uint8_t>(c));
        ring[w] = static_cast<std::uint8_t>(c);
        w = (w + 1) & (WindowSize - 1);
        ++delivered;
      } else {
        unsigned p = ReadPositionField(reader);
        reader.TopUp();
        unsigned n = c - (FirstMatchSymbol - MinMatch);
        delivered += n;
        w = CopyMatch(ring, w, (w - p - 1) & (WindowSize - 1), n, sink);
      }
    };
    // Two orders of the same work, chosen by what the tree has been doing lately. Where most
    // symbols exchange their leaf and almost none a node above it (data that does not compress),
    // the next code is walked while the climb of this symbol goes on (the ahead loop); elsewhere
    // the walk follows the climb (the plain loop), which then costs nothing it does not need.
    // The score rises by one for a symbol that exchanged its leaf only, falls by one for a symbol
    // that exchanged nothing and by eight for one that exchanged a node above its leaf.
    constexpr unsigned WalkAheadFrom = 32;
    constexpr unsigned ScoreLimit = 2 * WalkAheadFrom;
    unsigned score = 0;
    auto rescore = [&](bool moved_above) {
      score = moved_above  ? score - std::min(score, 8u)
              : leaf_moved ? std::min(score + 1, ScoreLimit)
                           : score - (score != 0);
    };
  plain:
    for (;;) {
      unsigned above = model.UpdateLeaf(c, leaf_moved);
      emit();
      const bool moved = model.ClimbFrom(above, depth);
      if (delivered >= limit) goto done;
      c = model.Decode(reader, depth);
      rescore(moved);
      if (score >= WalkAheadFrom) goto ahead;
    }
  ahead:
    for (;;) {
      unsigned above = model.UpdateLeaf(c, leaf_moved);
      emit();
      // The next code is walked from the bits its first step may fetch (a code has at least one
      // bit, so GetBit would have fetched them too) while the climb of this symbol goes on: the
      // two overlap, as the walk reads only the tree's shape and the climb above the leaf changes
      // only weights until it exchanges a node. When it did, or when the code is longer than what
      // is buffered, the walk is taken again, from the same bits, on the tree as it now stands.
      const bool last = delivered >= limit;
      unsigned next = 0, next_depth = 0;
      bool walked = false;
      if (!last) reader.Need(9);
      const auto mark = reader.Save();
      if (!last) walked = model.DecodeBuffered(reader, next, next_depth);
      const bool moved = model.ClimbFrom(above, depth);
      if (last) goto done;
      if (moved || !walked) {
        reader.Restore(mark);
        next = model.Decode(reader, next_depth);
      }
      c = next;
      depth = next_depth;
      rescore(moved);
      if (score < WalkAheadFrom) goto plain;
    }
  }
done:
  reader.Store();
}

// LZHUnpack with source and sink of any kind: obtains the tables, decodes, gives them back on
// every path (an error while giving them back replaces one that was passing through).
template <class Source, class Sink>
void UnpackWith(std::int32_t size, Source& source, Sink& sink) {
  AllocDictionaryTables();
  try {
    UnpackStream(size, source, sink);
  } catch (...) {
    FreeDictionaryTables();
    throw;
  }
  FreeDictionaryTables();
}
