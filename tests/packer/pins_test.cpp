// Pins of the compressor's exact output, and the stored files of tests/fixtures checked against
// the inputs they were made from.
//
// What these pins protect. The compressor is deterministic: the same input and mode always give
// the same bytes. Round trips cannot see a change of the model or of a parse that the compressor
// and the expander share (a rebuild of the tree that orders nodes of equal weight differently
// still round-trips, yet expands every file made before it wrongly), nor a parse that grows a
// little. So each mode's output for two fixed inputs is pinned here by size and SHA-256. A change
// of the compressor that changes these pins must update them knowingly, in the same commit, with
// the reason in its message; the stored files in tests/fixtures are never regenerated: they stand
// for files that users already have (see tests/expander/golden_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expander/lzh_format.h"
#include "packer/lzh_pack.h"
#include "stored_files.h"
#include "stream_trace.h"
#include "test_support.h"

namespace {

// --- the inputs --------------------------------------------------------------------------------
//
// Made by std::mt19937, whose sequence the C++ standard fixes; only its raw outputs are used,
// never a distribution (their results are left to each library), so every build and platform
// makes the same bytes. Their digests are pinned with the stored files (StoredInputs).

void AppendWords(Bytes& data, std::mt19937& random, unsigned words) {
  static const char* const kWords[] = {
      "Brannock", "Quernholt", "setup",   "the",   "folder", "of",       "a",     "file",
      "expands",  "window",    "into",    "temp",  "and",    "payload",  "match", "installs",
      "code",     "model",     "adapts",  "every", "byte",   "position", "LZH",   "Windows",
      "second",   "stage",     "version", "notes", "terms",  "use",      "help",  "viewer"};
  for (unsigned i = 0; i < words; ++i) {
    const char* word = kWords[random() % std::size(kWords)];
    data.insert(data.end(), word, word + std::strlen(word));
    unsigned mark = random() % 16;
    data.push_back(mark == 0 ? '\n' : mark == 1 ? ',' : mark == 2 ? '.' : ' ');
  }
}

// Text, noise (of all 256 values, and of 32 values: mostly literals), runs of one byte, short
// periodic patterns, and copies of 3 to 60 bytes from every distance of the window (the noise
// around them keeps each copy's source the only one).
Bytes StoredMixedInput() {
  std::mt19937 random(0x48'5A'4C'21);
  Bytes data;
  while (data.size() < 170000) {
    switch (random() % 10) {
      case 0:
        AppendWords(data, random, 5 + random() % 40);
        break;
      case 1:
        for (unsigned n = 1 + random() % 40; n > 0; --n) {
          data.push_back(static_cast<std::uint8_t>(random()));
        }
        break;
      case 2:
      case 3:
      case 4:
        for (unsigned n = 20 + random() % 400; n > 0; --n) {
          data.push_back(static_cast<std::uint8_t>(0x40 + random() % 32));
        }
        break;
      case 5:
        data.insert(data.end(), 3 + random() % 200, static_cast<std::uint8_t>(random()));
        break;
      case 6: {
        std::uint8_t pattern[9];
        unsigned period = 2 + random() % 8;
        for (unsigned i = 0; i < period; ++i) pattern[i] = static_cast<std::uint8_t>(random());
        for (unsigned n = 10 + random() % 150, i = 0; i < n; ++i)
          data.push_back(pattern[i % period]);
        break;
      }
      default: {
        std::size_t distance = 1 + random() % WindowSize;
        unsigned length = MinMatch + random() % (MaxMatch - MinMatch + 1);
        if (distance > data.size()) break;
        for (unsigned i = 0; i < length; ++i) data.push_back(data[data.size() - distance]);
        data.push_back(static_cast<std::uint8_t>(random()));
        break;
      }
    }
  }
  return data;
}

// A settings list: sections in square brackets and key=value lines, the values decimal and
// hexadecimal numbers (mostly literals from a few digits), the keys words that repeat.
Bytes StoredSettingsInput() {
  std::mt19937 random(0x4C'5A'48'21);
  Bytes data;
  const auto append = [&data](const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
  };
  for (unsigned section = 0; data.size() < 250000; ++section) {
    append("[Section" + std::to_string(section) + "]\r\n");
    for (unsigned n = 2 + random() % 12; n > 0; --n) {
      AppendWords(data, random, 1 + random() % 3);
      data.back() = '=';
      std::uint32_t value = random();
      if (random() % 2) {
        append(std::to_string(value % 1000000));
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        append("0x");
        for (int shift = 28; shift >= 0; shift -= 4) data.push_back(kHex[value >> shift & 0xF]);
      }
      append("\r\n");
    }
  }
  return data;
}

Bytes StoredInput(const std::string& name) {
  return name == "mixed" ? StoredMixedInput() : StoredSettingsInput();
}

// --- the pins ----------------------------------------------------------------------------------

// The generators still make the inputs that the stored files were made from.
TEST(PackPins, TheInputsAreTheStoredFilesContents) {
  for (const StoredFile& stored : kStoredFiles) {
    SCOPED_TRACE(stored.name);
    Bytes input = StoredInput(stored.input);
    EXPECT_EQ(input.size(), stored.expanded_size);
    EXPECT_EQ(Sha256Hex(input), stored.expanded_sha256);
  }
}

// Default and Best still write the stored files byte for byte (the same size and digest as the
// files in tests/fixtures); Greedy, the reference parse, has pins of its own.
TEST(PackPins, EachModeWritesItsPinnedOutput) {
  for (const StoredFile& stored : kStoredFiles) {
    SCOPED_TRACE(stored.name);
    Bytes packed =
        PackBuffer(StoredInput(stored.input), stored.best ? PackMode::Best : PackMode::Default);
    EXPECT_EQ(packed.size(), stored.size);
    EXPECT_EQ(Sha256Hex(packed), stored.sha256);
  }
  const struct {
    const char* input;
    std::size_t size;
    const char* sha256;
  } kGreedy[] = {
      {"mixed", 86081, "37d367537669ee40cf54d3cebe3bd66de362097593f20db9556911ad0c72fe52"},
      {"settings", 98630, "556a687423ce604e99b44a3a1ecef23d6538bced918fd6677dd8f53b3fe46f0e"},
  };
  for (const auto& pin : kGreedy) {
    SCOPED_TRACE(pin.input);
    Bytes packed = PackBuffer(StoredInput(pin.input), PackMode::Greedy);
    EXPECT_EQ(packed.size(), pin.size);
    EXPECT_EQ(Sha256Hex(packed), pin.sha256);
  }
}

// The stored files hold what they are there to protect: at least three rebuilds of the model,
// short and long matches, every upper six-bit value of a position (every length of its code),
// copies whose source runs across the end of the window, and well-formed streams that expand to
// their inputs.
TEST(PackPins, TheStoredFilesCoverWhatTheyProtect) {
  for (const StoredFile& stored : kStoredFiles) {
    SCOPED_TRACE(stored.name);
    StreamTrace trace = TraceStream(ReadBytes(FixturePath(stored.name)));
    EXPECT_EQ(trace.fault, "");
    EXPECT_EQ(Sha256Hex(trace.output), stored.expanded_sha256);
    EXPECT_GE(trace.rebuilds, 3u);

    std::vector<bool> upper(WindowSize / 64);
    unsigned shortest = MaxMatch, longest = 0, across_the_end = 0;
    unsigned w = InitialWritePos;
    for (const auto& item : trace.items) {
      if (item.length == 0) {
        w = (w + 1) % WindowSize;
        continue;
      }
      upper[item.value / 64] = true;
      shortest = std::min(shortest, item.length);
      longest = std::max(longest, item.length);
      unsigned start = (w + WindowSize - item.value - 1) % WindowSize;
      if (start + item.length > WindowSize) ++across_the_end;
      w = (w + item.length) % WindowSize;
    }
    EXPECT_EQ(shortest, MinMatch);
    if (std::string(stored.input) == "mixed") {
      EXPECT_EQ(longest, MaxMatch);
    }
    EXPECT_EQ(std::count(upper.begin(), upper.end(), false), 0);
    EXPECT_GT(across_the_end, 0u);
  }
}

}  // namespace
