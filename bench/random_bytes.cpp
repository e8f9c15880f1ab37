// Writes bytes that do not compress: random_bytes SIZE SEED OUTPUT writes SIZE bytes of a
// xorshift64* sequence started from SEED, the same on every machine, for the benchmark corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: random_bytes SIZE SEED OUTPUT\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 0);
  std::uint64_t state = std::strtoull(argv[2], nullptr, 0) | 1;  // never the fixed point 0
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t word = state * 0x2545F4914F6CDD1Du;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = (word >> (56 - 8 * k)) & 0xFF;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out || std::fwrite(bytes.data(), 1, size, out) != size || std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
