/*
 * Hashes a whole span in one Update, returning Finish's success.
 */
#include "setup/record_digest.h"

bool RecordDigestOf(std::span<const std::uint8_t> bytes, RecordDigest& digest) {
  RecordHash hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Finish(digest);
}
