// The stored files of tests/fixtures and the digest that pins what they expand to.
//
// Each stored file is a compressed file made once by lzhpack (default and --best) from one of two
// inputs that tests/packer/pins_test.cpp generates, and committed. They stand for files that
// users already have: a change of the model or of the decoder that the compressor shares would
// still pass every round trip, but would expand these wrongly. Never make them again, and never
// change a pin below to make a failure go away: a failure here means stored files no longer
// expand as they did.
#pragma once

#include <cstddef>
#include <string>

#include "test_support.h"

// The digest as 64 lower-case hexadecimal digits (SHA-256, FIPS 180-4).
std::string Sha256Hex(const Bytes& bytes);

struct StoredFile {
  const char* name;   // in tests/fixtures
  const char* input;  // the generated input it was made from: "mixed" or "settings"
  bool best;          // made by lzhpack --best, else by lzhpack
  std::size_t size;   // the file itself
  const char* sha256;
  std::size_t expanded_size;  // what it expands to: its input
  const char* expanded_sha256;
};

// Each crosses three to five rebuilds of the model, holds matches of 3 and of 60 bytes (of 3 to 23
// in the settings list), positions of every upper six-bit value and copies across the window's
// end (pins_test.cpp checks all of it).
inline constexpr StoredFile kStoredFiles[] = {
    {"mixed_default.lzh", "mixed", false, 86029,
     "45aed37493c0ea24698ad9bfc59d97ee90311122db47d5e6de5945d23ba1c6b7", 170210,
     "f1eda20e40f0fb8231c9e6ef8118093461ae6e07f547e36f86f75b12bb0e76a7"},
    {"mixed_best.lzh", "mixed", true, 84018,
     "b7f484cae415b76605fb6dccd893f6ee19b1dc23c1d2fa9b617ebd077e0028a8", 170210,
     "f1eda20e40f0fb8231c9e6ef8118093461ae6e07f547e36f86f75b12bb0e76a7"},
    {"settings_default.lzh", "settings", false, 94300,
     "f52f1bb8512e329a5ae7ac84ca393d608497161f6fcc4a389b681cae29416b2f", 250065,
     "9188766e7f2da2f4b91bf5edadb7ba9f7d4047ca4d8aaa8c0d10d7d2f0c71460"},
    {"settings_best.lzh", "settings", true, 87896,
     "5303063742059e0141291aa5b543c2deb3f8426a96fbb0485525ab09a45ea28a", 250065,
     "9188766e7f2da2f4b91bf5edadb7ba9f7d4047ca4d8aaa8c0d10d7d2f0c71460"},
};

#ifdef BRANNOCK_SOURCE_DIR
// The full name of a file in tests/fixtures (under Wine, the host's root is drive Z:).
inline std::string FixturePath(const std::string& name) {
#ifdef _WIN32
  return "Z:" BRANNOCK_SOURCE_DIR "/tests/fixtures/" + name;
#else
  return BRANNOCK_SOURCE_DIR "/tests/fixtures/" + name;
#endif
}
#endif
