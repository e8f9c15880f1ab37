#include "expander/memory_expansion.h"

#include <algorithm>

#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "platform/exception.h"
#include "platform/little_endian.h"

namespace {

// Bytes the decoder may fetch past the end of a complete stream: its bit reader tops up at most
// 16 bits ahead of the last bit it uses (lzhpack's files need one byte past their end). A
// truncated file makes it fetch one more for every missing byte.
constexpr std::uint64_t kReadAheadSlack = 2;

// Raised by the source once the decoder has run past the slack: the rest of the stream is
// missing, and decoding the zeros that would stand for it could take minutes for nothing.
struct StreamEnded {};

// The compressed bytes for the decoder, a chunk at a time.
struct ChunkedSource {
  const ChunkSource& next;
  const std::uint8_t* at = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint64_t past_end = 0;

  std::uint8_t Fetch() {
    if (at != end) [[likely]]
      return *at++;
    return Refill();
  }
  std::uint8_t Refill() {
    if (NextChunk()) return *at++;
    if (++past_end > kReadAheadSlack) throw StreamEnded{};
    return 0;
  }
  bool NextChunk() {
    std::span<const std::uint8_t> chunk = next();
    if (chunk.empty()) return false;
    at = chunk.data();
    end = at + chunk.size();
    return true;
  }
  // The container's header; false when the bytes end before it does.
  bool Header(std::uint8_t (&header)[HeaderSize]) {
    for (std::uint8_t& byte : header) {
      if (at == end && !NextChunk()) return false;
      byte = *at++;
    }
    return true;
  }
};

// Keeps the first `size` bytes (the decoder may emit up to one match more): hashes them, keeps
// the head, and hands them on in blocks.
struct DigestSink {
  std::uint64_t wanted;
  RecordHash& hash;
  std::vector<std::uint8_t>& head;
  const std::function<void(std::span<const std::uint8_t>)>& out;
  std::vector<std::uint8_t> block;
  std::uint64_t seen = 0;

  void Put(std::uint8_t byte) {
    if (seen == wanted) return;
    ++seen;
    block.push_back(byte);
    if (block.size() == block.capacity()) Flush();
  }
  void Flush() {
    if (head.size() < kExpansionHeadSize) {
      std::size_t take = std::min(kExpansionHeadSize - head.size(), block.size());
      head.insert(head.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    hash.Update(block.data(), block.size());
    if (out) out(block);
    block.clear();
  }
};

}  // namespace

Expansion ExpandChunks(const ChunkSource& compressed,
                       const std::function<void(std::span<const std::uint8_t>)>& out) {
  Expansion result;
  ChunkedSource source{compressed};
  std::uint8_t header[HeaderSize];
  if (!source.Header(header) || ReadLittleEndian32(header) != LZHSignature) {
    result.problem = "not a compressed file (no \"!HZL\" header)";
    return result;
  }
  std::int32_t size = static_cast<std::int32_t>(ReadLittleEndian32(header + 4));
  if (size < 0) {
    result.problem = "damaged: its header announces a negative size";
    return result;
  }
  result.size = static_cast<std::uint64_t>(size);
  RecordHash hash;
  DigestSink sink{result.size, hash, result.head, out, {}};
  sink.block.reserve(1 << 16);
  try {
    UnpackWith(size, source, sink);
  } catch (const StreamEnded&) {
    result.problem = "truncated: its stream ends before the " + std::to_string(result.size) +
                     " bytes its header announces";
    return result;
  } catch (const Exception& error) {
    result.problem = "cannot be expanded: " + error.Message();
    return result;
  }
  sink.Flush();
  if (!hash.Finish(result.digest)) {
    result.problem = std::string("cannot be hashed (") + RecordDigestName + " failed)";
  }
  return result;
}

Expansion ExpandInMemory(std::span<const std::uint8_t> compressed,
                         const std::function<void(std::span<const std::uint8_t>)>& out) {
  bool given = false;
  return ExpandChunks(
      [&]() -> std::span<const std::uint8_t> {
        if (given) return {};
        given = true;
        return compressed;
      },
      out);
}
