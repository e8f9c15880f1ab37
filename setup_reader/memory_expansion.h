// An "!HZL" file expanded by the installer's own driver and decoder (expander/expand_file.h, with a
// source and a sink of this file's), from memory or a chunk at a time, as the launcher expands the
// second stage: for the host tools, which check a second stage before they store it (mksetup's
// build) and read one back from a built setup (its --list, --test, --extract).
//
// Takes: any bytes. Guarantees: the expanded bytes go to the caller's callback in the driver's
// blocks, hashed (the integrity record's digest) and with their head kept on the way; a file that
// does not expand in full comes back with a one-phrase problem, never as an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "setup/record_digest.h"

// Bytes handed on a block at a time.
using ByteBlocks = std::function<void(std::span<const std::uint8_t>)>;

// How much of the expansion's start is kept: enough to reach past a program's headers.
inline constexpr std::size_t kExpansionHeadSize = 4096;

struct Expansion {
  std::string problem;             // empty: it expanded in full to `size` bytes
  std::uint64_t size = 0;          // the size its header announces
  RecordDigest digest{};           // of the expanded bytes (when there is no problem)
  std::vector<std::uint8_t> head;  // the first kExpansionHeadSize bytes
};

// Expands `compressed` as the launcher does, handing the expanded bytes to `out` in blocks (when
// given). "In full" means: a "!HZL" header with a size the driver accepts, and a stream that
// yields all of that size without the decoder running past the end of the file (a truncated
// file decodes into zeros there, which the launcher would write and start).
Expansion ExpandInMemory(std::span<const std::uint8_t> compressed, const ByteBlocks& out = {});

// The compressed bytes a piece at a time (a file read in chunks): an empty span at their end.
using ChunkSource = std::function<std::span<const std::uint8_t>()>;

// The same, with the compressed bytes from `compressed`, which is called until the decoder is
// done: it may stop before the last chunk (the caller reads the rest itself when it needs it).
// What is held at a time is one chunk, the driver's two blocks and the decoder's window and tables.
Expansion ExpandChunks(const ChunkSource& compressed, const ByteBlocks& out = {});
