// Adaptive Huffman model of the 314 symbols: decodes one symbol per call and adapts its code.
//
// The tree lives in three tables kept sorted by weight (the sibling property), so an update only
// exchanges a node with the last node of its weight class. The tables are obtained and given
// back by the window decoder (AllocDictionaryTables); StartHuff builds the initial tree in them.
// The compressor drives the same model on tables of its own (StartHuff, UpdateTree and Reconst
// with the tables as parameters) to stay in step with it.
//
//   Freq[p]    weight of the node at position p (0..626); Freq[627] = 0xFFFF is a sentinel
//   Child[p]   >= 627: leaf of symbol Child[p] - 627; else children at Child[p] (bit 0) and +1
//   Parent[c]  position of the node whose Child value is c (c < 627), or of the leaf of symbol
//              c - 627; Parent[626] = 0 ends every climb at the root
//
// Nothing here allocates or fails.
#pragma once

#include <cstdint>
#include <cstring>

#include "expander/lzh_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr unsigned NodeCount = 2 * SymbolCount - 1;  // 627 positions
inline constexpr unsigned RootPos = NodeCount - 1;          // 626
inline constexpr unsigned MaxFreq = 0x8000;                 // root weight that triggers Reconst
inline constexpr unsigned FreqEntries = NodeCount + 1;      // with the sentinel
inline constexpr unsigned ParentEntries = NodeCount + SymbolCount;
inline constexpr unsigned ChildEntries = NodeCount;

extern std::uint16_t* Freq;
extern std::uint16_t* Parent;
extern std::uint16_t* Child;

// The model on the module tables Freq, Parent and Child.
void StartHuff();
unsigned DecodeChar(ByteSource source);
void UpdateModel(unsigned symbol);
void Reconst();

// The same start-up and rebuild on tables given by the caller (the compressor's own, or the
// module's held in registers by the decoding loop).
void StartHuff(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child);
void Reconst(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child);

// The exchange of MoveNode once l is known: the weights, and the subtrees at p and l. Returns l.
inline unsigned ExchangeNodes(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child,
                              unsigned p, unsigned l, unsigned k) {
  freq[p] = freq[l];
  freq[l] = static_cast<std::uint16_t>(k);
  // Exchange the subtrees at p and l. For a leaf (value >= 627) the second store repeats the
  // first, so no branch is needed for "and its sibling too when internal".
  unsigned a = child[p];
  parent[a] = static_cast<std::uint16_t>(l);
  parent[a + (a < NodeCount)] = static_cast<std::uint16_t>(l);
  unsigned b = child[l];
  child[l] = static_cast<std::uint16_t>(a);
  parent[b] = static_cast<std::uint16_t>(p);
  parent[b + (b < NodeCount)] = static_cast<std::uint16_t>(p);
  child[p] = static_cast<std::uint16_t>(b);
  return l;
}

// The node at p has just reached weight k and stands before a lighter node: the position of the
// last node of its old weight k - 1 (all of p + 1 .. l have it), where the node belongs now: the
// highest position below the first node that already weighs k.
inline unsigned RunEnd(const std::uint16_t* freq, unsigned p, unsigned k) {
  unsigned l = p + 1;
  // The count reads freq[p + 1] to freq[p + 16]; the last entry of Freq is the sentinel at
  // NodeCount (627), so p + 16 <= NodeCount keeps every read inside the table. The few positions
  // above 611 are left to the loop below, which stops at the sentinel.
  if (p + 16 <= NodeCount) [[likely]] {
    // Weights are sorted and freq[p + 1] is k - 1, so the run of weights below k is the run of
    // positions from p + 1 that hold k - 1: counted without a branch, which a loop would
    // mispredict. Runs longer than seven are common where all symbols are about as frequent, as
    // in data that does not compress.
    const std::uint16_t* f = freq + p + 1;
#if defined(__SSE2__)
    // Sixteen weights compared in two registers; the run ends at the first that differs, or
    // goes on past them (left to the loop below).
    const __m128i old = _mm_set1_epi16(static_cast<short>(k - 1));
    __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f)), old);
    __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 8)), old);
    unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    l = p + static_cast<unsigned>(__builtin_ctz(~equal));
    if (l != p + 16) [[likely]]
      return l;
#else
    // Without vector registers: the fifteen after freq[p + 1] counted one by one.
    unsigned n = 0;
    for (unsigned i = 1; i < 16; ++i) n += f[i] < k;
    l += n;
#endif
  }
  while (freq[l + 1] < k) ++l;
  return l;
}

// Exchanges the node at p, which has just reached weight k, with the last node of its old weight
// (RunEnd). Returns where it went.
inline unsigned MoveNode(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child,
                         unsigned p, unsigned k) {
  return ExchangeNodes(freq, parent, child, p, RunEnd(freq, p, k), k);
}

// One level of an update's climb: count the node at position p. A node that becomes heavier than
// its right neighbour breaks the order; move(p, k) exchanges it (MoveNode, and whatever the caller
// keeps in step with Child) and returns its new position. Returns the position above, where the
// climb goes on: one dependent load of Parent per level. This is most of the model's time, so the
// move step is a template parameter, called directly (no call through a pointer): UpdateTree's is
// inlined, the decoding loop's is out of line on purpose.
template <class MoveStep>
inline unsigned ClimbStep(std::uint16_t* freq, const std::uint16_t* parent, unsigned p,
                          MoveStep move) {
  unsigned k = ++freq[p];
  if (freq[p + 1] < k) [[unlikely]]
    p = move(p, k);
  return parent[p];
}

// The climb from position p up to the root, whose parent is `end` (0 in the module's tables).
template <class MoveStep>
inline void ClimbFromPosition(std::uint16_t* freq, const std::uint16_t* parent, unsigned p,
                              unsigned end, MoveStep move) {
  do p = ClimbStep(freq, parent, p, move);
  while (p != end);
}

// The whole climb for a symbol, from its leaf.
template <class MoveStep>
inline void ClimbTree(std::uint16_t* freq, const std::uint16_t* parent, unsigned symbol,
                      MoveStep move) {
  ClimbFromPosition(freq, parent, parent[symbol + NodeCount], 0, move);
}

// The update with the table addresses in registers: rebuild when the root has reached MaxFreq,
// then climb from the symbol's leaf, moving each node that becomes heavier than its right
// neighbour.
inline void UpdateTree(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child,
                       unsigned symbol) {
  if (freq[RootPos] == MaxFreq) Reconst(freq, parent, child);
  ClimbTree(freq, parent, symbol, [freq, parent, child](unsigned p, unsigned k) {
    return MoveNode(freq, parent, child, p, k);
  });
}

// Walks from the root to a leaf, one bit per level; every bit sequence leads to a symbol.
template <class Reader>
inline unsigned WalkTree(const std::uint16_t* child, Reader& reader) {
  unsigned c = child[RootPos];
  while (c < NodeCount) c = child[c + reader.GetBit()];
  return c - NodeCount;
}

// The decoding loop's view of the model: DecodeChar and UpdateTree on the same tables, with the
// walk taking two levels per table look-up and the climb counted. Nothing else differs: the
// tree, its updates and its rebuilds are those of the module tables, step for step.
//
// The children of every internal node stand at a pair of positions c, c + 1 with c even (the
// pairs are fixed: StartHuff and Reconst join positions 2i and 2i + 1, and an update only
// exchanges the contents of positions). For the position q = c + b1 that a bit b1 leads to,
// entries 2q and 2q + 1 of steps_ say where the following bit b2 leads:
//   - Child[q] is a leaf: that Child value, plus OneBit (the walk takes only b1);
//   - else the Child value at position Child[q] + b2: below 627 the next pair, from 627 a leaf
//     reached after both bits.
// So the entries of q depend on Child at q and at its two children. When an update exchanges the
// contents of positions p and l, the entries of p and l are set again, and the one entry that
// leads into each of them from its parent's position; after a rebuild all of them.
//
// The climb goes up as many levels as the walk came down (the leaf's depth), counted, so that
// the processor knows where the climb ends long before its chain of loads gets there: a climb
// that ends on a loaded position mispredicts its last branch late, and nothing after it starts
// until then. The count is exact unless an exchange moved the node to another depth; then the
// climb goes on from where the count ends until it has passed the root, and levels counted
// beyond the root land on an absorbing node above it (ClimbEnd: its own parent, and never
// heavier than the entry after it), so a count that was too long changes nothing that matters.
// The decoder's Freq and Parent tables hold that node (DecoderFreqEntries, DecoderParentEntries).
//
// Where the time goes (the figures are in window_decoder.h): the climb is one dependent load of
// Parent per level; the exchange is out of line so that the climb keeps its registers, and it
// finds the end of a run of equal weights without a loop for runs of up to sixteen; the walk
// halves its chain of loads.
inline constexpr unsigned ClimbEnd = ParentEntries;  // 941, past every Child value
inline constexpr unsigned DecoderFreqEntries = ClimbEnd + 2;
inline constexpr unsigned DecoderParentEntries = ClimbEnd + 1;

class TwoLevelWalk {
 public:
  // The tables must have DecoderFreqEntries and DecoderParentEntries entries.
  TwoLevelWalk(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child)
      : freq_(freq), parent_(parent), child_(child) {}

  // Fills every entry from Child (after StartHuff or Reconst) and hangs the root below the
  // absorbing node.
  void Build() {
    for (unsigned q = 0; q < RootPos; ++q) SetEntries(q, child_[q]);
    parent_[RootPos] = ClimbEnd;
    parent_[ClimbEnd] = ClimbEnd;
    freq_[ClimbEnd] = 0;
    freq_[ClimbEnd + 1] = 0xFFFF;
  }

  // The symbol whose code comes next, and its depth (the code's length). Fetches a byte only when
  // fewer than two bits are buffered (a code has at least one bit, and GetBit would have fetched
  // it with 8 more).
  template <class Reader>
  unsigned Decode(Reader& reader, unsigned& depth) const {
    unsigned c = child_[RootPos];
    unsigned d = 0;
    for (;;) {
      reader.Need(2);
      unsigned next = steps_[2 * c + reader.Peek(2)];
      if (next < NodeCount) {
        reader.Skip(2);
        d += 2;
        c = next;
        continue;
      }
      unsigned taken = 2 - (next >> OneBitShift);
      reader.Skip(taken);
      depth = d + taken;
      return (next & ~OneBit) - NodeCount;
    }
  }

  // The walk from the bits already buffered, fetching none: false (and the reader then in an
  // unknown state) where the code is longer than what is buffered. Bits below the buffered ones
  // read as zeros, so a last step that takes one bit needs only that one.
  template <class Reader>
  bool DecodeBuffered(Reader& reader, unsigned& symbol, unsigned& depth) const {
    unsigned c = child_[RootPos];
    unsigned d = 0;
    for (;;) {
      unsigned next = steps_[2 * c + reader.Peek(2)];
      unsigned taken = next < NodeCount ? 2 : 2 - (next >> OneBitShift);
      if (reader.Buffered() < taken) return false;
      reader.Skip(taken);
      d += taken;
      if (next < NodeCount) {
        c = next;
        continue;
      }
      depth = d;
      symbol = (next & ~OneBit) - NodeCount;
      return true;
    }
  }

  // UpdateTree for the symbol that Decode has just returned, the entries set again after every
  // exchange and after a rebuild, in two parts: the rebuild when due and the leaf's own level
  // (its count, and its exchange: leaf_moved), returning the position where the climb goes on;
  // then the rest of the climb, `depth` levels counted (the depth Decode gave), which tells
  // whether it exchanged any node. Until an exchange above the leaf, the rest changes only
  // weights, which the walk does not read.
  unsigned UpdateLeaf(unsigned symbol, bool& leaf_moved) {
    if (freq_[RootPos] == MaxFreq) {
      Reconst(freq_, parent_, child_);
      Build();
    }
    leaf_moved = false;
    return ClimbStep(freq_, parent_, parent_[symbol + NodeCount],
                     [this, &leaf_moved](unsigned p, unsigned k) {
                       leaf_moved = true;
                       return Move(p, k);
                     });
  }
  bool ClimbFrom(unsigned p, unsigned depth) {
    bool moved = false;
    auto move = [this, &moved](unsigned q, unsigned k) {
      moved = true;
      return Move(q, k);
    };
    do p = ClimbStep(freq_, parent_, p, move);
    while (--depth != 0);
    if (p != ClimbEnd) ClimbFromPosition(freq_, parent_, p, ClimbEnd, move);
    return moved;
  }

 private:
  // MoveNode with the entries kept: after the subtree a at p has gone to l and b has come from l
  // to p, the entries of p and l, and the one that leads into each from its parent's position
  // (the root's two entries are written too but never read: no walk passes through them).
  // Returns l.
  [[gnu::noinline]] unsigned Move(unsigned p, unsigned k) {
    std::uint16_t* const freq = freq_;
    std::uint16_t* const parent = parent_;
    std::uint16_t* const child = child_;
    std::uint16_t* const steps = steps_;
    unsigned a = child[p];  // goes up to l
    unsigned l = ExchangeNodes(freq, parent, child, p, RunEnd(freq, p, k), k);
    unsigned b = child[p];  // came down from l
    SetEntries(steps, child, p, b);
    SetEntries(steps, child, l, a);
    steps[2 * parent[p] + (p & 1)] = static_cast<std::uint16_t>(b);
    steps[2 * parent[l] + (l & 1)] = static_cast<std::uint16_t>(a);
    return l;
  }

  static constexpr unsigned OneBitShift = 15;
  static constexpr unsigned OneBit = 1u << OneBitShift;
  static_assert(2 * NodeCount < OneBit, "Child values stay below the flag");

  // The two entries of position q, whose Child value is c, in one 32-bit store and without a
  // branch on whether c is a leaf (a leaf reads the pair at position 0 and drops it).
  static void SetEntries(std::uint16_t* steps, const std::uint16_t* child, unsigned q, unsigned c) {
    std::uint32_t inner = 0u - std::uint32_t{c < NodeCount};
    std::uint32_t pair;
    std::memcpy(&pair, child + (c & inner), sizeof pair);
    std::uint32_t flagged = ((c | OneBit) & ~inner) * 0x10001u;
    pair = (pair & inner) | flagged;
    std::memcpy(steps + 2 * q, &pair, sizeof pair);
  }
  void SetEntries(unsigned q, unsigned c) { SetEntries(steps_, child_, q, c); }

  std::uint16_t* freq_;
  std::uint16_t* parent_;
  std::uint16_t* child_;
  // Entries 2q and 2q + 1 for position q, 0..626 (the root's only written).
  std::uint16_t steps_[2 * NodeCount];
};
