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
// find nothing else; its prices are not even computed when it has no match, and only those of
// its few matches' symbols when it has. The scout does not update its model for such a block
// (see Scout::AdvanceTo). Nothing is done per position beyond what the literals need: the match
// tree takes a position whose root is empty or older than the window with a hash and three
// stores, the match store lists only the positions that have matches, and the scout's choices
// are the block's bytes copied into a ring. So on random bytes --best costs what writing the
// literals and inserting the positions cost, a little less than Default, which looks for a match
// at every position it writes: 0.93 of Default's instructions on 1 MiB of random bytes, and
// 0.96 of its CPU time on 32 MiB (median of paired runs).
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
// the input bytes of those positions (the window keeps only what the scout needs). Only the
// positions that have a match take an entry: in data that does not compress that is one position
// in thousands, so the parses step over the others without looking them up.
class MatchStore {
 public:
  // A position with matches: where it is and where its matches start in the list.
  struct Found {
    std::uint32_t pos;
    std::uint32_t begin;
  };

  // Searches every position below pos that is not searched yet (pos <= the end of the input).
  void SearchUpTo(InputWindow& window, MatchTree& tree, std::uint32_t pos) {
    Match found[MaxFound];
    while (next_ < pos) {
      // The window holds MaxAhead bytes past the position it reached; take them as one piece.
      window.Reach(next_, InputWindow::MaxAhead);
      const std::uint32_t stop = std::min(pos, next_ + (InputWindow::MaxAhead - MaxMatch));
      const std::uint8_t* bytes = window.At(next_);
      bytes_.insert(bytes_.end(), bytes, bytes + (stop - next_));
      tree.InsertAndFindEach(window, next_, stop, found, [&](std::uint32_t at, unsigned count) {
        found_.back().pos = at;  // the end mark becomes the position's entry
        matches_.insert(matches_.end(), found, found + count);
        found_.push_back({EndMark, static_cast<std::uint32_t>(matches_.size())});
      });
      next_ = stop;
    }
  }

  // The index of the first entry at or after pos; entries of positions up to the last searched
  // one follow it in order, then the end mark, which lies after every position.
  std::size_t FirstAt(std::uint32_t pos) const {
    return static_cast<std::size_t>(
        std::lower_bound(found_.begin(), found_.end(), pos,
                         [](const Found& f, std::uint32_t p) { return f.pos < p; }) -
        found_.begin());
  }
  const Found& Entry(std::size_t k) const { return found_[k]; }

  // The matches of entry k and their count.
  const Match* Matches(std::size_t k, unsigned& count) const {
    count = found_[k + 1].begin - found_[k].begin;
    return matches_.data() + found_[k].begin;
  }

  // Whether any of the n searched positions from pos has a match.
  bool AnyMatch(std::uint32_t pos, unsigned n) const {
    const std::size_t k = FirstAt(pos);
    return found_[k].pos < pos + n;
  }

  // The input bytes from a searched position on.
  const std::uint8_t* Bytes(std::uint32_t pos) const { return bytes_.data() + (pos - first_); }

  // Positions below pos will not be asked for again. Their bytes and matches are dropped once
  // they are the larger part of the store, so each is moved at most once on average.
  void Forget(std::uint32_t pos) {
    const std::uint32_t drop = pos - first_;
    if (drop < next_ - pos || drop < BlockSize) return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + drop);
    first_ = pos;
    const std::size_t k = FirstAt(pos);
    const std::uint32_t base = found_[k].begin;
    matches_.erase(matches_.begin(), matches_.begin() + base);
    found_.erase(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(k));
    for (Found& f : found_) f.begin -= base;
  }

 private:
  std::vector<Match> matches_;
  // The positions with matches, in order, then an end mark whose begin is the end of the list.
  static constexpr std::uint32_t EndMark = 0xFFFFFFFF;
  std::vector<Found> found_ = {{EndMark, 0}};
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

constexpr std::uint32_t UnknownPrice = std::numeric_limits<std::uint32_t>::max();

// The prices of one block, each computed when it is first asked for: a block of data that does
// not compress asks only for the symbols of its few chance matches, a block that is searched
// for all of them. compute(s) gives the price of symbol s; compute_all(prices) sets every price
// still UnknownPrice, and may set the others again to the same value.
template <class Compute, class ComputeAll>
class LazyPrices {
 public:
  LazyPrices(Compute compute, ComputeAll compute_all)
      : compute_(compute), compute_all_(compute_all) {
    price_.fill(UnknownPrice);
  }

  std::uint32_t operator[](unsigned s) {
    if (price_[s] == UnknownPrice) price_[s] = compute_(s);
    return price_[s];
  }

  // Every price.
  const Prices& All() {
    compute_all_(price_);
    return price_;
  }

 private:
  Compute compute_;
  ComputeAll compute_all_;  // sets every price in one pass
  Prices price_;
};

// The shortest-path search over one block: finds the cheapest parse of positions start ..
// start + n under the prices and appends the items that start in the first `commit` positions
// to items (the last of them may reach past commit).
class BlockParser {
 public:
  BlockParser() : steps_(Horizon + 1) { path_.reserve(Horizon); }

  // Returns false where no match could pay and the items are the literals alone.
  template <class PriceList>
  bool Parse(const MatchStore& store, std::uint32_t start, unsigned n, unsigned commit,
             PriceList& prices, std::vector<Item>& items) {
    const std::uint8_t* data = store.Bytes(start);
    const std::size_t first = store.FirstAt(start);
    if (!AnyMatchPays(store, first, start, n, prices, data)) {
      // Every path with a match costs more than the literals in its place, so the cheapest path
      // is the literals alone, which the search below would find too.
      Literals(start, commit, items);
      return false;
    }
    const Prices& price = prices.All();
    steps_[0] = {0, 0, 0};
    for (unsigned i = 1; i <= n; ++i) steps_[i].price = Unreached;
    std::size_t k = first;  // the next position with matches
    for (unsigned i = 0; i < n; ++i) {
      const std::uint32_t here = steps_[i].price;
      const std::uint32_t literal = here + price[data[i]];
      if (literal < steps_[i + 1].price) steps_[i + 1] = {literal, 1, 0};
      if (store.Entry(k).pos != start + i) continue;
      unsigned found;
      const Match* match = store.Matches(k++, found);
      const unsigned room = n - i;  // matches are cut at the horizon
      unsigned length = MinMatch;
      for (unsigned m = 0; m < found && length <= room; ++m) {
        const unsigned top = std::min<unsigned>(match[m].length, room);
        const std::uint32_t with_position =
            here + PriceScale * kPositionFields.length[match[m].distance - 1u];
        for (; length <= top; ++length) {
          std::uint32_t cost = with_position + price[length + LengthSymbolBase];
          if (cost < steps_[i + length].price) {
            steps_[i + length] = {cost, static_cast<std::uint16_t>(length), match[m].distance};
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
  // so there this costs a few prices for each of those matches. first is the store's first
  // entry at or after start.
  template <class PriceList>
  static bool AnyMatchPays(const MatchStore& store, std::size_t first, std::uint32_t start,
                           unsigned n, PriceList& price, const std::uint8_t* data) {
    for (std::size_t k = first; store.Entry(k).pos < start + n; ++k) {
      const unsigned i = store.Entry(k).pos - start;
      unsigned found;
      const Match* match = store.Matches(k, found);
      const unsigned room = n - i;  // matches are cut at the horizon
      if (room < MinMatch) continue;
      std::uint32_t literals = price[data[i]] + price[data[i + 1]];  // of the match's bytes
      unsigned length = MinMatch;
      for (unsigned m = 0; m < found && length <= room; ++m) {
        const unsigned top = std::min<unsigned>(match[m].length, room);
        const std::uint32_t position = PriceScale * kPositionFields.length[match[m].distance - 1u];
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
// model, which it updates with its own choices. Keeps the symbol it chose at each position until
// the writing parse has passed it, and counts those in the writer's look-ahead.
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
        // Where the scout's model is behind, the writer's is where it starts again.
        const ModelEncoder& model = behind_ ? writer : model_;
        LazyPrices price([&model](unsigned s) { return PriceScale * model.CodeLength(s); },
                         [&model](Prices& all) {
                           std::array<std::uint8_t, SymbolCount> bits;
                           model.CodeLengths(bits);
                           for (unsigned s = 0; s < SymbolCount; ++s) all[s] = PriceScale * bits[s];
                         });
        paid = parser_.Parse(store, pos_, n, commit, price, block_);
        if (paid && behind_) model_.CopyFrom(writer);
      }
      behind_ = !paid;
      if (!paid) {
        // The ring's two pieces, each copied in one pass.
        const std::uint8_t* bytes = store.Bytes(pos_);
        const std::uint32_t at = pos_ & ChosenMask;
        const unsigned first = std::min<std::uint32_t>(commit, ChosenMask + 1 - at);
        std::copy_n(bytes, first, chosen_.begin() + at);
        std::copy_n(bytes + first, commit - first, chosen_.begin());
        pos_ += commit;
        continue;
      }
      for (const Item& item : block_) {
        unsigned symbol = SymbolOf(item, *store.Bytes(item.pos));
        model_.Skip(symbol);
        chosen_[item.pos & ChosenMask] = static_cast<std::uint16_t>(symbol);
        for (unsigned i = 1; i < item.length; ++i) chosen_[(item.pos + i) & ChosenMask] = Inside;
        pos_ += item.length;
      }
    }
  }

  // Counts the symbols the scout chose at the positions from..to (they must be parsed): adds
  // those not counted yet and takes out those before from. from and to must not decrease from
  // one call to the next. Returns the number of symbols counted.
  std::uint32_t Count(std::uint32_t from, std::uint32_t to) {
    for (const std::uint32_t stop = std::min(from, counted_); dropped_ < stop; ++dropped_) {
      --counts_[chosen_[dropped_ & ChosenMask]];
    }
    dropped_ = from;
    counted_ = std::max(counted_, from);
    for (; counted_ < to; ++counted_) ++counts_[chosen_[counted_ & ChosenMask]];
    return counted_ - dropped_ - counts_[Inside];
  }

  // The counts of each symbol from the last Count.
  const std::uint32_t* Counts() const { return counts_.data(); }

 private:
  // The choices are kept for each position, in a ring that holds what lies between the writing
  // parse and the scout: LookAhead positions, the block that overshoots it and the horizon the
  // writer last searched.
  static constexpr std::uint32_t ChosenMask = (1u << 17) - 1;
  static_assert(ChosenMask + 1 >= LookAhead + 2 * Horizon + MaxMatch);
  static constexpr std::uint16_t Inside = SymbolCount;  // a position inside a match

  const std::uint32_t end_;
  std::uint32_t pos_ = StreamStart;  // positions below are parsed
  ModelEncoder model_;
  bool behind_ = false;  // model_ has missed the symbols of a block without a match that pays
  BlockParser parser_;
  std::vector<Item> block_;
  std::vector<std::uint16_t> chosen_ = std::vector<std::uint16_t>(ChosenMask + 1);
  std::uint32_t dropped_ = StreamStart;  // positions below are out of the counts
  std::uint32_t counted_ = StreamStart;  // positions dropped_ .. counted_ are in the counts
  std::array<std::uint32_t, SymbolCount + 1> counts_{};  // by symbol; Inside last
};

// The prices of the writing parse: -log2((w + c) / (W + C)) for each symbol, at least half a bit.
auto BlendedPrices(const ModelEncoder& model, const std::uint32_t* counts, std::uint32_t total) {
  constexpr unsigned Shift = Log2FractionBits - std::countr_zero(PriceScale);
  const std::int32_t all = Log2Fixed(model.TotalWeight() + total);
  auto price = [&model, counts, all](unsigned s) {
    std::int32_t bits = all - Log2Fixed(model.Weight(s) + counts[s]);
    return std::max<std::uint32_t>(PriceScale / 2, (bits + (1 << (Shift - 1))) >> Shift);
  };
  // Those not asked for yet.
  auto rest = [price](Prices& known) {
    for (unsigned s = 0; s < SymbolCount; ++s) {
      if (known[s] == UnknownPrice) known[s] = price(s);
    }
  };
  return LazyPrices(price, rest);
}

}  // namespace

void ParseOptimal(InputWindow& window, MatchTree& tree, ItemWriter& out) {
  const std::uint32_t end = window.End();
  MatchStore store;
  Scout scout(end);
  BlockParser parser;
  std::vector<Item> block;

  for (std::uint32_t start = StreamStart; start < end;) {
    const unsigned n = std::min<std::uint32_t>(Horizon, end - start);
    const std::uint32_t ahead = std::min<std::uint32_t>(end - start, LookAhead);
    scout.AdvanceTo(start + std::max<std::uint32_t>(ahead, n), window, tree, store, out.Model());
    const std::uint32_t counted = scout.Count(start, start + ahead);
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
    auto price = BlendedPrices(out.Model(), scout.Counts(), counted);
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
