#include "expander/huffman_model.h"

#include <cstring>

#include "expander/bit_reader.h"

std::uint16_t* Freq = nullptr;
std::uint16_t* Parent = nullptr;
std::uint16_t* Child = nullptr;

void StartHuff() {
  StartHuff(Freq, Parent, Child);
}

void StartHuff(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child) {
  for (unsigned s = 0; s < SymbolCount; ++s) {
    freq[s] = 1;
    child[s] = static_cast<std::uint16_t>(s + NodeCount);
    parent[s + NodeCount] = static_cast<std::uint16_t>(s);
  }
  // Internal nodes join neighbouring pairs: 314 joins 0 and 1, ..., 626 is the root.
  for (unsigned i = 0, p = SymbolCount; p < NodeCount; ++p, i += 2) {
    freq[p] = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
    child[p] = static_cast<std::uint16_t>(i);
    parent[i] = parent[i + 1] = static_cast<std::uint16_t>(p);
  }
  freq[NodeCount] = 0xFFFF;
  parent[RootPos] = 0;
}

unsigned DecodeChar(ByteSource source) {
  CallbackSource callback{source};
  LocalBitReader reader(callback);
  unsigned symbol = WalkTree(Child, reader);
  reader.Store();
  UpdateModel(symbol);
  return symbol;
}

void UpdateModel(unsigned symbol) {
  UpdateTree(Freq, Parent, Child, symbol);
}

void Reconst() {
  Reconst(Freq, Parent, Child);
}

void Reconst(std::uint16_t* freq, std::uint16_t* parent, std::uint16_t* child) {
  // Collect the leaves in their order at 0..313, with halved weights (rounded up).
  unsigned j = 0;
  for (unsigned p = 0; p < NodeCount; ++p) {
    if (child[p] >= NodeCount) {
      freq[j] = static_cast<std::uint16_t>((freq[p] + 1u) / 2);
      child[j] = child[p];
      ++j;
    }
  }
  // Join pairs from the bottom, inserting each new node after all nodes of equal weight.
  for (unsigned i = 0, k; j < NodeCount; i += 2, ++j) {
    unsigned f = freq[i] + freq[i + 1];
    for (k = j - 1; f < freq[k]; --k) {
    }
    ++k;
    std::memmove(&freq[k + 1], &freq[k], (j - k) * sizeof freq[0]);
    std::memmove(&child[k + 1], &child[k], (j - k) * sizeof child[0]);
    freq[k] = static_cast<std::uint16_t>(f);
    child[k] = static_cast<std::uint16_t>(i);
  }
  // Re-link every parent from the children.
  for (unsigned p = 0; p < NodeCount; ++p) {
    unsigned c = child[p];
    parent[c] = static_cast<std::uint16_t>(p);
    if (c < NodeCount) parent[c + 1] = static_cast<std::uint16_t>(p);
  }
}
