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
// Speed. decode_bench prints the ratios at its end (MB of output per second of CPU time, medians
// of 5 repetitions, against the plain port of the method in tests/support/baseline_decoder: one
// GetBit call per tree level, one callback call per byte, the update climbing with the exchange
// inline); it checks bytes and call order against the plain port before it measures:
//   cmake --build --preset native
//   taskset -c 1 build/native/bin/decode_bench --benchmark_repetitions=5
// On this busy 2-core machine a run's figures move by a fifth from one run to the next, and now
// and then a whole run is a third slower on random bytes, for the plain port as for this loop, so
// the figures here are the best of 21 runs of each (three in each of seven processes, the plain
// port measured in the same processes), in ns per output byte, ratio to the plain port:
//   the 2.1 MB executable     10.8 (1.92x)       text (licenses.txt)   8.3 (1.96x)
//   the 0.15 MB executable    14.6 (1.88x)       4 MiB random bytes   20.3 (2.33x)
// (the loop before this form: 1.71x, 1.67x, 1.69x and 2.30x in the same runs). decode_bench's own
// medians: UnpackWith 1.8 to 2.25 times on the executable, 1.8 on text, 2.0 to 2.3 on random
// bytes; LZHUnpack, with its callbacks called through function pointers, 1.5 to 1.9, 1.4 and 1.6
// to 1.9; ExpandFile against the same driver with the plain port behind its ReadBlock and
// WriteBlock 1.6 to 1.9, 1.8 to 2.0 and 1.6 to 2.35.
//
// Where the time goes. Decoding the same streams with the symbols taken from a record (the walk
// left out; the update, the bits and the output as they are), and then also without the update,
// splits the time per output byte, in the plain order, into (executable / random bytes / text):
// the walk 1.9 / 6.4 / 1.9 ns, the update 6.4 / 16 / 2.6 ns, the bits and the output 3.0 / 2.0 /
// 3.9 ns. The update is most of it everywhere. Per symbol (valgrind's counts, which a busy
// machine does not change): on random bytes (one symbol per byte, codes of 8 bits) 330
// instructions and 1.4 mispredicted branches in valgrind's model of a predictor; on the
// executable (3.6 bytes per symbol, codes of 2 to 12 bits, 7.2 on average) 330 instructions and
// 4.1 mispredicted branches: the walk's end 0.9, the leaf's exchange 0.4, an exchange above it
// 0.4, literal or match 0.3, a match's end 0.3, the bit reader's refills 0.4. On random bytes 86 %
// of the symbols exchange their leaf and 0.1 % a node above it; on the executable 45 % and 20 %,
// on text 12 % and 5 %.
//
// What limited the loop before this form was the end of the climb: a climb that stopped on a
// loaded position (the root's parent, 0) mispredicted its last branch late, when its chain of
// loads got there, and nothing after it started until then. Counted from the depth the walk came
// down (ClimbFrom), the branch is settled as soon as the climb begins, and the processor overlaps
// the climb with what follows on its own: 0.85 of the time on the executable and 0.83 on text.
// That made walking ahead (the next code walked before the climb: the ahead loop in
// UnpackStream) a loss where leaves rarely move (1.13 on text); it still pays where nearly every
// symbol exchanges its leaf (0.90 on random bytes), and the loop chooses by that. Once the climb's
// end was counted, its chain of loads stopped mattering: climbing along the path the walk had
// recorded, where no load waits for the one before (the leaf unmoved: most symbols of text), took
// 1.07 of the time on text and 1.01 on the executable, and along ancestors cached per position
// (78 % of the climbs on random bytes) 1.06 on random bytes.
//
// The floor. This core runs 3.4 G dependent additions a second. On random bytes the loop runs 4.8
// instructions a cycle (330 a symbol in 20.3 ns, 69 cycles), near what the core sustains, yet
// neither taking the climb's chain away (climbing along cached ancestors) nor trimming instructions
// (the climb's from ten to eight a level, the walk ahead's by a fifth) showed in the time: what
// sets the pace there was not found. If it is the instructions, these 330 at five to six a cycle
// make a floor of 16 to 19 ns a byte, 2.5 to 2.9 times the plain port, and the exchange's upkeep of
// the walk table (about 100 instructions for each exchange, at 86 % of the symbols) is where most
// of them could go. On the executable the loop runs 2.5 instructions a cycle (133 cycles a symbol
// of 3.6 bytes), and the time goes to mispredicted branches. Those the data decides (the walk's
// end, literal or match, the exchanges: about 2 a symbol, some 15 cycles each) and the walk's chain
// (3.6 table steps of about 6 cycles) come to some 52 cycles; the instructions at five a cycle to
// 66, which they overlap: a floor of some 66 to 80 cycles, 5.4 to 6.5 ns a byte, 3.2 to 3.9 times
// the plain port; the loop takes 10.8 ns (1.92 times). What is left above it there: the other two
// mispredicted branches a symbol (the bit reader's refills, a match's end) and the update's
// instructions.
//
// Tried and dropped (paired runs, time against the loop kept): one tree level per step with no
// table to keep up, 1.10 to 1.17; the exchange specialised for a leaf that moves up, 1.3 on random
// bytes; sixteen bytes of a match copied at a time with the rest of the block merged back, 0.985
// on the executable, within the noise; the end of a run of equal weights counted with 16-bit
// loads, 1.04 to 1.06; the score kept without a branch, and the climb's positions in 64-bit
// registers, 0.99 to 1.03. Earlier rounds, on the loop as it was: the exchange inlined into the
// climb, 1.09, and at the leaf only, 0.97 to 0.98 for about 500 more bytes of stub; taking the
// walk of the next symbol before the whole update of this one, and climbing two levels per load
// through a table of grandparents, each 0.97 to 1.08.
//
// Design choices (each has its own comment where it is made):
// - Two tree levels per table look-up (TwoLevelWalk, huffman_model.h), and an item's bits taken
//   as it needs them (Peek, Skip, Need) rather than a refill test per bit.
// - The climb counted from the walk's depth, with an absorbing node above the root for a count
//   that an exchange made too long (TwoLevelWalk::ClimbFrom).
// - The end of a run of equal weights found without a branch over the next sixteen positions
//   (RunEnd: two vector compares where the host has SSE2, fifteen scalar ones elsewhere): a loop
//   stepping through the run would mispredict its end on most exchanges.
// - Two loops of the same work (UnpackStream): the plain order, and where nearly every symbol
//   exchanges its leaf and almost none a node above it, the next code walked from buffered bits
//   (DecodeBuffered) while the climb goes on; the calls to the source and sink stay as they are.
// - The exchange out of line (TwoLevelWalk::Move), so that the climb keeps its registers for the
//   loop, and each position's two table entries written with one store.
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
#if defined(__OPTIMIZE_SIZE__)
#define BRANNOCK_LOOP_INLINE
#else
#define BRANNOCK_LOOP_INLINE __attribute__((always_inline))
#endif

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
    // Both loops below use it; left to itself the compiler may keep one copy and call it, with
    // the loop's state in memory (a third slower on random bytes), so builds for speed inline it.
    // Builds for size (the stub) keep what the compiler chooses.
    auto emit = [&]() BRANNOCK_LOOP_INLINE {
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
#undef BRANNOCK_LOOP_INLINE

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
