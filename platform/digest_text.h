// SHA-256 for the host tools' convenience, beside the hashing itself (sha256.h): the digest of
// one buffer, raising instead of returning false, and digests as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/exception.h"
#include "platform/sha256.h"

BRANNOCK_EXCEPTION_CLASS(EDigestError, Exception);

// The digest of the bytes; raises EDigestError "SHA-256 failed" when the provider fails.
Sha256Digest DigestOf(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, as sha256sum prints it.
std::string Hex(std::span<const std::uint8_t> bytes);
