// SHA-256 from the system: the FIPS 180-4 examples, the same digest as the tests' own SHA-256
// (stored_files.h) on random buffers, and whatever the pieces the message is fed in. The same
// test runs on the host (OpenSSL) and under Wine (bcrypt); the setup tests (mksetup_test.py)
// compare both with Python's SHA-256 on the payload. Under Wine also the system's random bits,
// from the same bcrypt.dll.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stored_files.h"
#include "test_support.h"

#ifdef _WIN32
#include "platform/system_random.h"
#endif

namespace {

std::string Hex(const Sha256Digest& digest) {
  std::string text;
  char byte[3];
  for (std::uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// The digest of the message fed in one piece.
bool DigestOfWhole(const void* data, std::size_t size, Sha256Digest& digest) {
  Sha256 hash;
  hash.Update(data, size);
  return hash.Finish(digest);
}

TEST(SystemSha256, GivesTheFipsExampleDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256Digest digest{};
    ASSERT_TRUE(DigestOfWhole(c.message.data(), c.message.size(), digest)) << c.message.size();
    EXPECT_EQ(Hex(digest), c.digest) << "message of " << c.message.size() << " bytes";
  }
}

TEST(SystemSha256, PiecesGiveTheDigestOfTheWhole) {
  // Pseudo-random bytes; lengths around the 64-byte block and the 55/56-byte padding edge.
  std::vector<std::uint8_t> message(100003);
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : message) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  for (std::size_t size :
       {std::size_t{55}, std::size_t{56}, std::size_t{64}, std::size_t{65}, message.size()}) {
    Sha256Digest whole{}, pieces{};
    ASSERT_TRUE(DigestOfWhole(message.data(), size, whole));
    Sha256 hash;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < size; piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, size - at);
      hash.Update(message.data() + at, n);
      at += n;
    }
    ASSERT_TRUE(hash.Finish(pieces));
    EXPECT_EQ(Hex(pieces), Hex(whole)) << size << " bytes";
  }
}

TEST(SystemSha256, AgreesWithTheTestsOwnOnRandomBuffers) {
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 4096, 65537, 1 << 20}) {
    Bytes bytes = RandomBytes(size, static_cast<std::uint32_t>(size) + 7);
    Sha256Digest digest{};
    ASSERT_TRUE(DigestOfWhole(bytes.data(), bytes.size(), digest));
    EXPECT_EQ(Hex(digest), Sha256Hex(bytes)) << size << " bytes";
  }
}

TEST(SystemSha256, FinishesOnce) {
  Sha256 hash;
  Sha256Digest digest{};
  EXPECT_TRUE(hash.Finish(digest));
  EXPECT_FALSE(hash.Finish(digest));
}

#ifdef _WIN32
// The random bits behind the launcher's fresh names: every byte of the buffer filled (a buffer
// of zeros and one of ones both change), and two draws differ.
TEST(SystemRandomBytes, FillsTheWholeBufferAnewEachTime) {
  std::vector<std::uint8_t> zeros(64, 0x00), ones(64, 0xFF);
  SystemRandomBytes(zeros.data(), zeros.size());
  SystemRandomBytes(ones.data(), ones.size());
  EXPECT_NE(zeros, ones);
  // 64 random bytes keep a byte at its old value 1/256 of the time: the last 16 of 64 never all.
  EXPECT_FALSE(std::all_of(zeros.end() - 16, zeros.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(ones.end() - 16, ones.end(), [](std::uint8_t b) { return b == 0xFF; }));
}
#endif

}  // namespace
