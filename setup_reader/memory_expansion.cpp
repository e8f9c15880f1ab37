#include "setup_reader/memory_expansion.h"

#include <algorithm>
#include <cstring>

#include "expander/expand_file.h"
#include "platform/exception.h"

namespace {

// Bytes the decoder may fetch past the end of a complete stream: its bit reader tops up at most
// 16 bits ahead of the last bit it uses (lzhpack's files need one byte past their end). A
// truncated file makes it fetch one more for every missing byte.
constexpr std::uint64_t kReadAheadSlack = 2;

// Raised by the source once the decoder has run past the slack: the rest of the stream is
// missing, and decoding the zeros that would stand for it could take minutes for nothing.
struct StreamEnded {};
// Raised by the sink for a header that announces a negative size.
struct NegativeSize {};

// The compressed bytes for the driver, a chunk at a time. The driver asks again at the end of
// the source once for every byte the decoder fetches there.
class ChunkedSource final : public ExpandSource {
 public:
  explicit ChunkedSource(const ChunkSource& next) : next_(next) {}

  std::int32_t Read(std::uint8_t* buffer, std::uint32_t count) override {
    asked_ = true;
    std::uint32_t done = 0;
    while (done < count && (at_ != end_ || NextChunk())) {
      std::uint32_t take =
          static_cast<std::uint32_t>(std::min<std::size_t>(count - done, end_ - at_));
      std::memcpy(buffer + done, at_, take);
      at_ += take;
      done += take;
    }
    if (done == 0 && count != 0 && ++past_end_ > kReadAheadSlack) throw StreamEnded{};
    return static_cast<std::int32_t>(done);
  }

  // Whether the driver has begun to read (it asks nothing before its buffers exist).
  bool Asked() const { return asked_; }

 private:
  bool NextChunk() {
    std::span<const std::uint8_t> chunk = next_();
    at_ = chunk.data();
    end_ = at_ + chunk.size();
    return !chunk.empty();
  }

  const ChunkSource& next_;
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t past_end_ = 0;  // reads that found nothing
  bool asked_ = false;
};

// Keeps the first `size` bytes the header announces (the decoder may emit up to one match more):
// hashes them, keeps the head, and hands them on in the driver's blocks.
class DigestSink final : public ExpandSink {
 public:
  DigestSink(Expansion& result, RecordHash& hash, const ByteBlocks& out)
      : result_(result), hash_(hash), out_(out) {}

  void Begin(std::int32_t size) override {
    if (size < 0) throw NegativeSize{};
    result_.size = static_cast<std::uint64_t>(size);
    begun_ = true;
  }

  std::int32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    std::uint32_t take =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count, result_.size - seen_));
    if (take != 0) {
      std::vector<std::uint8_t>& head = result_.head;
      if (head.size() < kExpansionHeadSize) {
        head.insert(head.end(), data,
                    data + std::min<std::size_t>(kExpansionHeadSize - head.size(), take));
      }
      hash_.Update(data, take);
      if (out_) out_({data, take});
      seen_ += take;
    }
    return static_cast<std::int32_t>(count);
  }

  // Whether the header was read in full (Begin was told its size).
  bool Begun() const { return begun_; }

 private:
  Expansion& result_;
  RecordHash& hash_;
  const ByteBlocks& out_;
  std::uint64_t seen_ = 0;
  bool begun_ = false;
};

}  // namespace

Expansion ExpandChunks(const ChunkSource& compressed, const ByteBlocks& out) {
  Expansion result;
  RecordHash hash;
  ChunkedSource source(compressed);
  DigestSink sink(result, hash, out);
  try {
    DoExpandFile(source, sink);
  } catch (const StreamEnded&) {
    result.problem = "truncated: its stream ends before the " + std::to_string(result.size) +
                     " bytes its header announces";
    return result;
  } catch (const NegativeSize&) {
    result.problem = "damaged: its header announces a negative size";
    return result;
  } catch (const Exception& error) {
    // The driver's header checks fail with its own messages, which name no file here.
    if (source.Asked() && !sink.Begun()) {
      result.problem = "not a compressed file (no \"!HZL\" header)";
    } else {
      result.problem = "cannot be expanded: " + error.Message();
    }
    return result;
  }
  if (!hash.Finish(result.digest)) {
    result.problem = std::string("cannot be hashed (") + RecordDigestName + " failed)";
  }
  return result;
}

Expansion ExpandInMemory(std::span<const std::uint8_t> compressed, const ByteBlocks& out) {
  bool given = false;
  return ExpandChunks(
      [&]() -> std::span<const std::uint8_t> {
        if (given) return {};
        given = true;
        return compressed;
      },
      out);
}
