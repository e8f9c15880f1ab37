// Stored files expanded by the driver, and the signature checked byte by byte.
//
// What these fixtures protect: tests/fixtures holds compressed files made once by lzhpack and
// lzhpack --best and committed. They stand for the files users already have (the installer's
// second stage among them), so they are never made again: each must expand to exactly the bytes
// pinned in tests/support/stored_files.h, natively and under Wine. The compressor shares the
// adaptive model with the expander, so a fault in the model (a rebuild that orders nodes of equal
// weight differently, say) passes every round trip and is caught only here. If a test here
// fails, the expander has changed what stored files expand to: mend the expander, not the pins.
#include <gtest/gtest.h>

#include <string>

#include "expander/expand_file.h"
#include "stored_files.h"
#include "test_support.h"

namespace {

class StoredFiles : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// The stored file as committed, and what the installer's own driver makes of it.
TEST_F(StoredFiles, ExpandToThePinnedBytes) {
  for (const StoredFile& stored : kStoredFiles) {
    SCOPED_TRACE(stored.name);
    ExpandSourceName = FixturePath(stored.name);
    ExpandTargetName = dir_.File("expanded.bin");
    Bytes file = ReadBytes(ExpandSourceName);
    ASSERT_EQ(file.size(), stored.size) << "the stored file is missing or was made again";
    ASSERT_EQ(Sha256Hex(file), stored.sha256) << "the stored file was made again";

    EXPECT_EQ(ExpandFile(), 1);
    Bytes expanded = ReadBytes(ExpandTargetName);
    EXPECT_EQ(expanded.size(), stored.expanded_size);
    EXPECT_EQ(Sha256Hex(expanded), stored.expanded_sha256);
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(FromText("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks: the padding no longer fits after 56 bytes.
  EXPECT_EQ(Sha256Hex(FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every byte of "!HZL" counts: a file that differs in any one of them is not a compressed file,
// whether the rest is a whole stream or nothing (a file of exactly four bytes), and no target is
// left behind. Four bytes that are the signature lack the size field: a failed header read.
TEST(Signature, EachOfItsFourBytesIsChecked) {
  ScratchDir dir;
  ExpandSourceName = dir.File("Brannock.ex_");
  ExpandTargetName = dir.File("Brannock.exe");
  const std::string not_compressed = "Lzrw1 : " + ExpandSourceName + " : NOT A COMPRESSED FILE !";
  const Bytes whole = FromHex("21485A4C 09000000 F6FBBDF1E020");  // "abcabcabc"
  struct Case {
    std::string label;
    Bytes file;
    std::string message;
  };
  std::vector<Case> cases;
  for (std::size_t wrong = 0; wrong < 4; ++wrong) {
    for (std::uint8_t flip : {0x01, 0x20, 0x80}) {
      Bytes file = whole;
      file[wrong] ^= flip;
      std::string label = "byte " + std::to_string(wrong) + " ^ " + std::to_string(flip);
      cases.push_back({label, file, not_compressed});
      cases.push_back(
          {label + ", four bytes", Bytes(file.begin(), file.begin() + 4), not_compressed});
    }
  }
  cases.push_back({"reversed", FromHex("4C5A4821 09000000 F6FBBDF1E020"), not_compressed});
  cases.push_back({"signature alone", FromHex("21485A4C"),
                   "Lzrw1 : ERROR READING FROM " + ExpandSourceName + " !"});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    WriteBytes(ExpandSourceName, test.file);
    FileDelete(ExpandTargetName.c_str());
    try {
      DoExpandFile();
      ADD_FAILURE() << "expanded";
    } catch (const ELzrw1Exception& error) {
      EXPECT_EQ(error.Message(), test.message);
    }
    EXPECT_FALSE(FileExists(ExpandTargetName));
    EXPECT_EQ(ExpandFile(), -1);
    EXPECT_FALSE(FileExists(ExpandTargetName));
  }
  // The unchanged file expands: the cases above fail for their signature alone.
  WriteBytes(ExpandSourceName, whole);
  EXPECT_EQ(ExpandFile(), 1);
  EXPECT_EQ(ReadBytes(ExpandTargetName), FromText("abcabcabc"));
}

}  // namespace
