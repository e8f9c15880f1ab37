// Near-optimal parsing.
//
// For a block of positions every item can be priced: a literal or a length symbol costs what the
// adaptive code makes it cost, a position field 9 to 14 bits depending on p / 64. We find the
// cheapest way to cover the block with a shortest-path pass from left to right over every
// literal and every match (each length from 3 up to the longest match, each with the nearest
// source that reaches it: a farther source has a position field at least as long and leaves the
// window and the model exactly as the nearer one does, so it never pays).
//
// The model adapts after every symbol. We look Horizon positions ahead but commit only the items
// that start in the first BlockSize positions, write them (which updates the model) and search
// the next block from where the committed items end, so the prices follow the model.
//
// What a symbol really costs is not only its code now: writing it raises its weight, which
// shortens its code for every later use and lengthens every other code a little, until the
// model's rebuilds halve the effect away. Over the symbols that follow, the net cost of one more
// use of s comes to -log2((w + c) / (W + C)), with w and W the weight of s and of the root now,
// and c and C the uses of s and of all symbols in the stretch that follows (in a stretch whose
// statistics match the model's the correction cancels out; it matters where they shift, as
// between the code, data and tables of an executable). Those future uses are not known until
// the stretch is parsed, so a scout parses ahead: it runs the plain parse (priced with the code
// lengths of its own copy of the model) LookAhead positions in front of the parse that writes,
// and the writing parse prices with the scout's counts over its next LookAhead positions. Both
// parses use the same matches, searched once.
//
// Data that does not compress (archives and media inside a second stage) has a few short
// matches by chance and none that pays. A block without a match, or in which every match costs
// more than the literals it would replace, is taken as literals without the search, which could
// find nothing else; its prices are not even computed when it has no match. The scout does not
// update its model for such a block (see Scout::AdvanceTo). So on random bytes --best costs
// about what writing the literals and finding the matches costs, as Default does.
#include "packer/optimal_parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

namespace {

constexpr unsigned BlockSize = 1024;                    // positions committed per pricing
constexpr unsigned Horizon = BlockSize + 1024;          // positions each search looks at
constexpr unsigned MaxFound = MaxMatch - MinMatch + 1;  // matches per position at most
constexpr std::uint32_t LookAhead = 1 << 16;            // positions the scout's counts cover
static_assert(Horizon >= BlockSize + MaxMatch, "a committed match must end inside the horizon");
static_assert(MaxMatch + 1 <= InputWindow::MaxAhead);

// Prices are in sixteenths of a bit.
constexpr unsigned PriceScale = 16;
constexpr std::uint32_t Unreached = std::numeric_limits<std::uint32_t>::max();

using Prices = std::array<std::uint32_t, SymbolCount>;

// log2(x) in units of 1/4096 bit, for 1 <= x < 2^31; exact integer arithmetic, so the parse,
// and with it the output, is the same on every platform. The fraction comes bit by bit from
// squaring the mantissa (in Q30): a square of 2 or more means the next bit is 1.
constexpr unsigned Log2FractionBits = 12;
std::int32_t Log2Fixed(std::uint32_t x) {
  const int whole = std::bit_width(x) - 1;
  std::uint64_t m = std::uint64_t{x} << (30 - whole);  // 1 <= m / 2^30 < 2
  std::int32_t result = whole;
  for (unsigned i = 0; i < Log2FractionBits; ++i) {
    m = (m * m) >> 30;
    result <<= 1;
    if (m >= (std::uint64_t{2} << 30)) {
      m >>= 1;
      result |= 1;
    }
  }
  return result;
}

// The matches of every position between the parse that writes and the scout's frontier, with
// the input bytes of those positions (the window keeps only what the scout needs).
class MatchStore {
 public:
  MatchStore() : begin_{0} {}

  // Searches every position below pos that is not searched yet (pos <= the end of the input).
  void SearchUpTo(InputWindow& window, MatchTree& tree, std::uint32_t pos) {
    Match found[MaxFound];
    for (; next_ < pos; ++next_) {
      window.Reach(next_, MaxMatch + 1);
      unsigned count = tree.InsertAndFind(window, next_, found);
      matches_.insert(matches_.end(), found, found + count);
      begin_.push_back(static_cast<std::uint32_t>(matches_.size()));
      bytes_.push_back(*window.At(next_));
    }
  }

  // The matches found at a searched position.
  const Match* Matches(std::uint32_t pos, unsigned& count) const {
    const std::uint32_t i = pos - first_;
    count = begin_[i + 1] - begin_[i];
    return matches_.data() + begin_[i];
  }

  // Whether any of the n searched positions from pos has a match.
  bool AnyMatch(std::uint32_t pos, unsigned n) const {
    const std::uint32_t i = pos - first_;
    return begin_[i + n] != begin_[i];
  }

  // The input bytes from a searched position on.
  const std::uint8_t* Bytes(std::uint32_t pos) const { return bytes_.data() + (pos - first_); }

  // Positions below pos will not be asked for again. Their entries are dropped once they are
  // the larger part of the store, so each entry is moved at most once on average.
  void Forget(std::uint32_t pos) {
    const std::uint32_t drop = pos - first_;
    if (drop < next_ - pos || drop < BlockSize) return;
    const std::uint32_t base = begin_[drop];
    matches_.erase(matches_.begin(), matches_.begin() + base);
    begin_.erase(begin_.begin(), begin_.begin() + drop);
    for (std::uint32_t& b : begin_) b -= base;
    bytes_.erase(bytes_.begin(), bytes_.begin() + drop);
    first_ = pos;
  }

 private:
  std::vector<Match> matches_;
  std::vector<std::uint32_t> begin_;   // begin_[i]: first match of position first_ + i, + 1 end
  std::vector<std::uint8_t> bytes_;    // bytes_[i]: the input byte at position first_ + i
  std::uint32_t first_ = StreamStart;  // first position held
  std::uint32_t next_ = StreamStart;   // first position not searched yet
};

// The cheapest known way to reach a position of the block: its price and the last item
// (length 1: a literal; otherwise a match of `length` bytes from `distance` back).
struct Step {
  std::uint32_t price;
  std::uint16_t length;
  std::uint16_t distance;
};

// One item of a parse: where it starts and what it is.
struct Item {
  std::uint32_t pos;
  std::uint16_t length;  // 1 for a literal
  std::uint16_t distance;
};

unsigned SymbolOf(const Item& item, std::uint8_t byte) {
  return item.length == 1 ? byte : item.length + LengthSymbolBase;
}

// The shortest-path search over one block: finds the cheapest parse of positions start ..
// start + n under the prices and appends the items that start in the first `commit` positions
// to items (the last of them may reach past commit).
class BlockParser {
 public:
  BlockParser() : steps_(Horizon + 1) { path_.reserve(Horizon); }

  // Returns false where no match could pay and the items are the literals alone.
  bool Parse(const MatchStore& store, std::uint32_t start, unsigned n, unsigned commit,
             const Prices& price, std::vector<Item>& items) {
    const std::uint8_t* data = store.Bytes(start);
    if (!AnyMatchPays(store, start, n, price, data)) {
      // Every path with a match costs more than the literals in its place, so the cheapest path
      // is the literals alone, which the search below would find too.
      Literals(start, commit, items);
      return false;
    }
    steps_[0] = {0, 0, 0};
    for (unsigned i = 1; i <= n; ++i) steps_[i].price = Unreached;
    for (unsigned i = 0; i < n; ++i) {
      const std::uint32_t here = steps_[i].price;
      const std::uint32_t literal = here + price[data[i]];
      if (literal < steps_[i + 1].price) steps_[i + 1] = {literal, 1, 0};
      unsigned found;
      const Match* match = store.Matches(start + i, found);
      const unsigned room = n - i;  // matches are cut at the horizon
      unsigned length = MinMatch;
      for (unsigned k = 0; k < found && length <= room; ++k) {
        const unsigned top = std::min<unsigned>(match[k].length, room);
        const std::uint32_t with_position =
            here + PriceScale * kPositionFields.length[match[k].distance - 1u];
        for (; length <= top; ++length) {
          std::uint32_t cost = with_position + price[length + LengthSymbolBase];
          if (cost < steps_[i + length].price) {
            steps_[i + length] = {cost, static_cast<std::uint16_t>(length), match[k].distance};
          }
        }
      }
    }
    // Walk back from the end of the horizon, then keep the items that start in the block.
    path_.clear();
    for (unsigned i = n; i > 0; i -= steps_[i].length) path_.push_back(steps_[i]);
    unsigned done = 0;
    for (auto step = path_.rbegin(); step != path_.rend() && done < commit; ++step) {
      items.push_back({start + done, step->length, step->distance});
      done += step->length;
    }
    return true;
  }

  // The parse of a block without matches: a literal at each of the first commit positions.
  static void Literals(std::uint32_t start, unsigned commit, std::vector<Item>& items) {
    for (unsigned i = 0; i < commit; ++i) items.push_back({start + i, 1, 0});
  }

 private:
  // Whether any match of the block costs no more than the literals it would replace (each
  // length of it, cut at the horizon as the search cuts it). When none does, the search cannot
  // choose a match: replacing one with its literals makes any path strictly cheaper. Data that
  // does not compress (archives, images) has a few short matches by chance and none that pays,
  // so there the search costs no more than the literals' prices summed.
  bool AnyMatchPays(const MatchStore& store, std::uint32_t start, unsigned n, const Prices& price,
                    const std::uint8_t* data) const {
    for (unsigned i = 0; i < n; ++i) {
      unsigned found;
      const Match* match = store.Matches(start + i, found);
      const unsigned room = n - i;  // matches are cut at the horizon
      if (found == 0 || room < MinMatch) continue;
      std::uint32_t literals = price[data[i]] + price[data[i + 1]];  // of the match's bytes
      unsigned length = MinMatch;
      for (unsigned k = 0; k < found && length <= room; ++k) {
        const unsigned top = std::min<unsigned>(match[k].length, room);
        const std::uint32_t position = PriceScale * kPositionFields.length[match[k].distance - 1u];
        for (; length <= top; ++length) {
          literals += price[data[i + length - 1]];
          if (position + price[length + LengthSymbolBase] <= literals) return true;
        }
      }
    }
    return false;
  }

  std::vector<Step> steps_;
  std::vector<Step> path_;
};

// The plain parse, run ahead of the one that writes: priced with the code lengths of its own
// model, which it updates with its own choices. Keeps the symbols it chose, with their
// positions, until the writing parse has passed them.
class Scout {
 public:
  explicit Scout(std::uint32_t end) : end_(end) {}

  // Parses until every position below target (or the end) is covered. writer is the model of
  // the parse that writes, behind the scout.
  //
  // A block in which no match pays (data that does not compress: a few short matches by chance)
  // is all literals and leaves the scout's model as it was: updating it for each literal would
  // cost as much as writing them does, and the literals are counted all the same. The model then
  // no longer follows the scout's choices, so at the next block with a match it starts again
  // from the writer's, the real model a little further back; in data that compresses every
  // block has a match that pays and the model follows each choice.
  void AdvanceTo(std::uint32_t target, InputWindow& window, MatchTree& tree, MatchStore& store,
                 const ModelEncoder& writer) {
    while (pos_ < target && pos_ < end_) {
      const unsigned n = std::min<std::uint32_t>(Horizon, end_ - pos_);
      store.SearchUpTo(window, tree, pos_ + n);
      const unsigned commit = pos_ + n == end_ ? n : BlockSize;
      block_.clear();
      bool paid = false;
      if (store.AnyMatch(pos_, n)) {
        if (behind_) model_.CopyFrom(writer);
        std::array<std::uint8_t, SymbolCount> bits;
        model_.CodeLengths(bits);
        Prices price;
        for (unsigned s = 0; s < SymbolCount; ++s) price[s] = PriceScale * bits[s];
        paid = parser_.Parse(store, pos_, n, commit, price, block_);
      }
      behind_ = !paid;
      if (!paid) {
        const std::uint8_t* bytes = store.Bytes(pos_);
        for (unsigned i = 0; i < commit; ++i) symbols_.push_back({pos_ + i, bytes[i]});
        pos_ += commit;
        continue;
      }
      for (const Item& item : block_) {
        unsigned symbol = SymbolOf(item, *store.Bytes(item.pos));
        if (paid) model_.Skip(symbol);
        symbols_.push_back({item.pos, static_cast<std::uint16_t>(symbol)});
        pos_ += item.length;
      }
    }
  }

  // Adds to counts the symbols the scout chose in [from, to) and not counted yet, and takes
  // those before from out of them; returns the number of symbols counted now. from and to must
  // not decrease from one call to the next.
  std::uint32_t Count(std::uint32_t from, std::uint32_t to,
                      std::array<std::uint32_t, SymbolCount>& counts) {
    while (first_ < symbols_.size() && symbols_[first_].pos < from) {
      if (counted_ > first_) --counts[symbols_[first_].symbol];
      ++first_;
    }
    counted_ = std::max(counted_, first_);
    while (counted_ < symbols_.size() && symbols_[counted_].pos < to) {
      ++counts[symbols_[counted_].symbol];
      ++counted_;
    }
    // Symbols passed are dropped once they are the larger part, so each moves once on average.
    if (first_ > symbols_.size() / 2) {
      symbols_.erase(symbols_.begin(), symbols_.begin() + first_);
      counted_ -= first_;
      first_ = 0;
    }
    return static_cast<std::uint32_t>(counted_ - first_);
  }

 private:
  struct Chosen {
    std::uint32_t pos;
    std::uint16_t symbol;
  };

  const std::uint32_t end_;
  std::uint32_t pos_ = StreamStart;  // positions below are parsed
  ModelEncoder model_;
  bool behind_ = false;  // model_ has missed the symbols of a block without a match that pays
  BlockParser parser_;
  std::vector<Item> block_;
  std::vector<Chosen> symbols_;  // the scout's choices, from symbols_[first_] on still ahead
  std::size_t first_ = 0;        // the first symbol the writing parse has not passed
  std::size_t counted_ = 0;      // symbols_[first_ .. counted_) are in the counts
};

// The prices of the writing parse: -log2((w + c) / (W + C)) for each symbol, at least half a bit.
void BlendedPrices(const ModelEncoder& model, const std::array<std::uint32_t, SymbolCount>& counts,
                   std::uint32_t total, Prices& price) {
  constexpr unsigned Shift = Log2FractionBits - std::countr_zero(PriceScale);
  const std::int32_t all = Log2Fixed(model.TotalWeight() + total);
  for (unsigned s = 0; s < SymbolCount; ++s) {
    std::int32_t bits = all - Log2Fixed(model.Weight(s) + counts[s]);
    price[s] = std::max<std::uint32_t>(PriceScale / 2, (bits + (1 << (Shift - 1))) >> Shift);
  }
}

}  // namespace

void ParseOptimal(InputWindow& window, MatchTree& tree, ItemWriter& out) {
  const std::uint32_t end = window.End();
  MatchStore store;
  Scout scout(end);
  BlockParser parser;
  std::vector<Item> block;
  std::array<std::uint32_t, SymbolCount> counts{};
  Prices price;

  for (std::uint32_t start = StreamStart; start < end;) {
    const unsigned n = std::min<std::uint32_t>(Horizon, end - start);
    const std::uint32_t ahead = std::min<std::uint32_t>(end - start, LookAhead);
    scout.AdvanceTo(start + std::max<std::uint32_t>(ahead, n), window, tree, store, out.Model());
    const std::uint32_t counted = scout.Count(start, start + ahead, counts);
    const unsigned commit = start + n == end ? n : BlockSize;
    block.clear();
    if (!store.AnyMatch(start, n)) {
      // What the search would find, whatever the prices.
      const std::uint8_t* bytes = store.Bytes(start);
      for (unsigned i = 0; i < commit; ++i) out.Literal(bytes[i]);
      start += commit;
      store.Forget(start);
      continue;
    }
    BlendedPrices(out.Model(), counts, counted, price);
    parser.Parse(store, start, n, commit, price, block);
    for (const Item& item : block) {
      if (item.length == 1) {
        out.Literal(*store.Bytes(item.pos));
      } else {
        out.Copy({item.length, item.distance});
      }
      start += item.length;
    }
    store.Forget(start);
  }
}
