// The integrity record's digest, in one place: which digest the record's entries hold, its name
// in the tools' texts, and how it is computed. The stub checks its payload and the second stage
// it expands with it; mksetup records it and checks a built setup with it. Nothing else names the
// algorithm: another digest is a change here, in this library's link line and, since a stub
// refuses a record of another version, a new IntegrityVersion in setup_layout.h (with
// IntegrityDigestSize when its size differs).
//
// The hashing is the system's (platform/sha256.h): bcrypt on Windows, OpenSSL's libcrypto on the
// host. RecordHash takes the bytes in as many pieces as convenient, then Finish once; Finish and
// RecordDigestOf return false when the provider fails, and the digest is then not to be used.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/sha256.h"
#include "setup/setup_layout.h"

// The digest's name in texts ("SHA-256 differs from the integrity record").
inline constexpr char RecordDigestName[] = "SHA-256";

// The digest of a payload row, or of the expanded second stage, as an entry of the record holds
// it.
using RecordDigest = Sha256Digest;
static_assert(std::is_same_v<RecordDigest, std::array<std::uint8_t, IntegrityDigestSize>>,
              "an entry of the integrity record holds exactly one RecordDigest");

// The digest of bytes fed in pieces: Update(data, size)..., then Finish(RecordDigest&) once.
using RecordHash = Sha256;

// The digest of `bytes` in one call.
bool RecordDigestOf(std::span<const std::uint8_t> bytes, RecordDigest& digest);
