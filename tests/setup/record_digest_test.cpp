// The integrity record's digest and where the record keeps it. The digest is SHA-256 of the bytes
// as the tests' own SHA-256 (stored_files.h) and Python's in the mksetup tests compute it, the
// same whether the bytes come whole or in the pieces the stub and mksetup hash them in; the
// record holds each entry's size and digest at the layout's offsets and reads them back.
#include "setup/record_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/digest_text.h"
#include "platform/little_endian.h"
#include "setup/integrity_record.h"
#include "stored_files.h"
#include "test_support.h"

namespace {

TEST(RecordDigest, IsTheSha256OfTheBytesWholeOrInPieces) {
  for (std::size_t size : {0, 1, 63, 64, 65, 65537}) {
    Bytes bytes = RandomBytes(size, static_cast<std::uint32_t>(size) + 3);
    RecordDigest whole{}, pieces{};
    ASSERT_TRUE(RecordDigestOf(bytes, whole)) << size << " bytes";
    EXPECT_EQ(Hex(whole), Sha256Hex(bytes)) << size << " bytes";
    RecordHash hash;
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 2 + 1) {
      piece = std::min(piece, size - at);
      hash.Update(bytes.data() + at, piece);
    }
    ASSERT_TRUE(hash.Finish(pieces)) << size << " bytes";
    EXPECT_EQ(pieces, whole) << size << " bytes";
  }
}

TEST(IntegrityRecord, HoldsEachEntrysSizeAndDigestWhereTheLayoutSays) {
  IntegrityRecord record;
  std::vector<IntegrityEntry*> entries;
  for (IntegrityEntry& row : record.rows) entries.push_back(&row);
  entries.push_back(&record.installer);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Bytes bytes = RandomBytes(100 + i, static_cast<std::uint32_t>(i));
    entries[i]->size = static_cast<std::uint32_t>(bytes.size());
    ASSERT_TRUE(RecordDigestOf(bytes, entries[i]->digest));
  }

  IntegrityRecordBytes written = WriteIntegrityRecord(record);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* entry = written.data() + IntegrityHeaderSize + i * IntegrityEntrySize;
    EXPECT_EQ(ReadLittleEndian32(entry), entries[i]->size) << "entry " << i;
    EXPECT_TRUE(std::equal(entry + 4, entry + 4 + IntegrityDigestSize, entries[i]->digest.begin()))
        << "entry " << i;
  }
  IntegrityRecord read;
  ASSERT_TRUE(ReadIntegrityRecord(written.data(), written.size(), read));
  EXPECT_EQ(read.rows, record.rows);
  EXPECT_EQ(read.installer, record.installer);
}

}  // namespace
