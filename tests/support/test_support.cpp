/*
 * These are the shared test helpers: byte-buffer builders, scratch folders and whole-file I/O,
 * in-memory source and sink callbacks that drive a decoder through the global g_memory, and a
 * stream builder and reference window that reproduce the expander's rules apart from it. They also
 * include heap and file hook layers that count calls and can fail a chosen one. Unpack resets
 * g_memory before every run, so callback state never carries over between runs. CountingHeap and
 * CountingFiles point g_heap and g_files at themselves and install their hooks. Only one of each
 * may be live at a time, and it must outlive the code it observes.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "expander/huffman_model.h"
#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "packer/bit_writer.h"
#include "packer/lzh_pack.h"
#include "packer/model_encoder.h"

namespace fs = std::filesystem;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // `high` holds the first digit of a pair, or -1 while waiting for one. A trailing odd digit is
  // dropped, so "21 4" gives one byte, and std::stoi throws on a character that is not a
  // hexadecimal digit.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int digit = std::stoi(std::string(1, c), nullptr, 16);
    if (high < 0) {
      high = digit;
    } else {
      // For the digits '2' then '1', this gives 0x21.
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes RandomBytes(std::size_t size, std::uint32_t seed) {
  // With a fixed seed, every run gets the same bytes. Each byte is the low eight bits of one
  // generator output.
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes Container(std::int32_t size, const Bytes& stream) {
  Bytes file(HeaderSize + stream.size());
  WriteLittleEndian32(file.data(), LZHSignature);
  // The size is stored as its unsigned bit pattern, so a negative size can be written to test how
  // readers reject it.
  WriteLittleEndian32(file.data() + 4, static_cast<std::uint32_t>(size));
  std::copy(stream.begin(), stream.end(), file.begin() + HeaderSize);
  return file;
}

// --- files -------------------------------------------------------------------------------------

ScratchDir::ScratchDir() {
  // The generator is seeded once per process. The loop tries new names until create_directory
  // makes a fresh folder. A name that already exists gives false with no error and leads to
  // another try, while any real error throws.
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    fs::path candidate = fs::temp_directory_path() / ("brannock-test-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
    if (error) throw std::runtime_error("cannot create a scratch folder: " + error.message());
  }
}

ScratchDir::~ScratchDir() {
  std::error_code error;
  // Read-only files left by a test must not keep the folder alive.
  for (auto& entry : fs::recursive_directory_iterator(path_, error)) {
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

std::string ScratchDir::File(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, which yields an empty buffer.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The check comes after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// --- the decoder's callbacks, in memory --------------------------------------------------------

MemoryCallbacks g_memory;

void MemorySource(std::uint8_t* buffer, std::uint16_t count, std::uint16_t& actual) {
  ++g_memory.source_calls;
  g_memory.trace += 's';
  // The decoder must ask for exactly one byte per call, and anything else fails the test loudly.
  if (count != 1) throw std::logic_error("the decoder asked for more than one byte");
  // Reads past the input report 0 bytes and are counted, so tests can see how far beyond the
  // stream the decoder read.
  if (g_memory.next >= g_memory.input.size()) {
    ++g_memory.source_calls_past_end;
    actual = 0;
    return;
  }
  *buffer = g_memory.input[g_memory.next++];
  // The byte is always stored. `short_count` is 1 by default, and tests change it to make the
  // source report a different count for a delivered byte.
  actual = g_memory.short_count;
}

void MemorySink(const std::uint8_t* data, std::uint16_t count, std::uint16_t& actual) {
  ++g_memory.sink_calls;
  g_memory.trace += 'k';
  if (count != 1) throw std::logic_error("the decoder handed over more than one byte");
  // When `sink_raises_at` is 0 this never matches, because `sink_calls` is at least 1 here. On a
  // match, the sink records how many source calls preceded the failure and throws before storing
  // the byte, so `output` holds only earlier bytes.
  if (g_memory.sink_calls == g_memory.sink_raises_at) {
    g_memory.source_calls_at_raise = g_memory.source_calls;
    throw SinkFailure{};
  }
  g_memory.output.push_back(*data);
  actual = 1;
}

Bytes Unpack(std::int32_t size, const Bytes& stream, UnpackFunction unpack) {
  g_memory.Reset(stream);
  (unpack ? unpack : LZHUnpack)(size, MemorySource, MemorySink);
  return g_memory.output;
}

Bytes UnpackFile(const Bytes& file, UnpackFunction unpack) {
  if (file.size() < HeaderSize) return {};
  // The size field is read as signed, so a field with its top bit set arrives as a negative size.
  // The signature is never checked.
  std::int32_t size = static_cast<std::int32_t>(ReadLittleEndian32(file.data() + 4));
  return Unpack(size, Bytes(file.begin() + HeaderSize, file.end()), unpack);
}

// --- hand-made streams -------------------------------------------------------------------------

std::string CodeOf(unsigned symbol) {
  std::string code;
  // The loop starts at the node holding the symbol's leaf and climbs until the root. A node that
  // is its parent's first child adds '0' and its sibling adds '1', and prepending makes the string
  // read from root to leaf. It reads Parent and Child as the model has left them.
  for (unsigned p = Parent[symbol + NodeCount]; p != RootPos; p = Parent[p]) {
    code.insert(code.begin(), p == Child[Parent[p]] ? '0' : '1');
  }
  return code;
}

Bytes BuildStream(const std::vector<StreamItem>& items) {
  Bytes stream;
  VectorOutput output(stream);
  BitWriter bits(output);
  ModelEncoder model;
  for (const StreamItem& item : items) {
    // A length of 0 marks a literal, coded as the symbol of the byte itself.
    if (item.length == 0) {
      model.Put(item.value, bits);
      continue;
    }
    // Length MinMatch codes as FirstMatchSymbol, and each extra byte of length moves one symbol
    // up.
    model.Put(item.length + FirstMatchSymbol - MinMatch, bits);
    // The upper six bits of the position get a variable-length code and the lower six are written
    // raw. For example, position 200 gives code 3 followed by 8 in six bits.
    unsigned u = item.value >> 6;
    bits.Put(PositionCodeBits(u), PositionCodeLength(u));
    bits.Put(item.value & 63, 6);
  }
  bits.Finish();
  return stream;
}

ReferenceWindow::ReferenceWindow(std::function<void(std::uint8_t)> on_put)
    : bytes_(WindowSize, 0),
      written_(WindowSize, false),
      w_(InitialWritePos),
      on_put_(std::move(on_put)) {
  // The first InitialWritePos positions count as written spaces. The rest start as zeros marked
  // unwritten, so CopyMatch can report reads of them.
  std::fill(bytes_.begin(), bytes_.begin() + InitialWritePos, ' ');
  std::fill(written_.begin(), written_.begin() + InitialWritePos, true);
}

void ReferenceWindow::Put(std::uint8_t byte) {
  if (on_put_) on_put_(byte);
  output_.push_back(byte);
  bytes_[w_] = byte;
  written_[w_] = true;
  w_ = (w_ + 1) % WindowSize;
}

int ReferenceWindow::CopyMatch(unsigned length, unsigned position) {
  int unwritten = -1;
  // The source starts position + 1 behind the write position. For example, with w_ at 4036 and
  // position 0, it starts at 4035, the last byte written. Adding WindowSize keeps the difference
  // non-negative for positions below WindowSize.
  unsigned from = (w_ + WindowSize - position - 1) % WindowSize;
  for (unsigned k = 0; k < length; ++k, from = (from + 1) % WindowSize) {
    if (!written_[from] && unwritten < 0) unwritten = static_cast<int>(from);
    // Copying one byte at a time through Put lets a source that overlaps the write position repeat
    // fresh bytes. For example, position 0 with length 4 writes the last byte four more times.
    Put(bytes_[from]);
  }
  return unwritten;
}

Bytes ExpandItems(const std::vector<StreamItem>& items) {
  ReferenceWindow window;
  for (const StreamItem& item : items) {
    if (item.length == 0) {
      window.Put(static_cast<std::uint8_t>(item.value));
    } else {
      window.CopyMatch(item.length, item.value);
    }
  }
  return window.Output();
}

// --- counting heap and file layer --------------------------------------------------------------

namespace {

CountingHeap* g_heap = nullptr;
CountingFiles* g_files = nullptr;

void* CountedAllocate(std::size_t size) {
  ++g_heap->allocations;
  // Calls are counted from 1, and a failed call returns null without adding a live block.
  if (g_heap->allocations == g_heap->fail_allocation_at) return nullptr;
  void* block = SystemHeapHooks().allocate(size);
  if (block) ++g_heap->live;
  return block;
}

bool CountedRelease(void* block) {
  // Releasing null is accepted and not counted. When `fail_release` is set, the block is still
  // freed and uncounted, but the call reports failure.
  if (!block) return true;
  --g_heap->live;
  SystemHeapHooks().release(block);
  return !g_heap->fail_release;
}

constexpr HeapHooks kCountingHeap{CountedAllocate, CountedRelease};

bool FailNow() {
  // One counter is shared by open, create, create-new, move, read and write, so `fail_at` picks
  // the nth of any of them. Close, flush and remove are never counted and never fail.
  return ++g_files->calls == g_files->fail_at;
}

FileHandle CountedOpen(const char* path) {
  if (FailNow()) return -1;
  FileHandle file = SystemFileHooks().open_read(path);
  // Only handles greater than zero count as open.
  if (file > 0) ++g_files->open_handles;
  return file;
}

FileHandle CountedCreate(const char* path) {
  if (FailNow()) return -1;
  FileHandle file = SystemFileHooks().create(path);
  if (file > 0) ++g_files->open_handles;
  return file;
}

FileHandle CountedCreateNew(const char* path) {
  if (FailNow()) return -1;
  FileHandle file = SystemFileHooks().create_new(path);
  if (file > 0) ++g_files->open_handles;
  return file;
}

bool CountedMove(FileHandle file, const char* from, const char* to) {
  if (FailNow()) return false;
  return SystemFileHooks().move(file, from, to);
}

std::int32_t CountedRead(FileHandle file, void* buffer, std::uint32_t count) {
  ++g_files->reads;
  if (FailNow()) return -1;
  return SystemFileHooks().read(file, buffer, count);
}

std::int32_t CountedWrite(FileHandle file, const void* data, std::uint32_t count) {
  // The size is recorded even for the write that is made to fail.
  g_files->write_sizes.push_back(count);
  if (FailNow()) return -1;
  return SystemFileHooks().write(file, data, count);
}

void CountedClose(FileHandle file) {
  // Every close lowers the count, so `open_handles` going negative would reveal a double close.
  --g_files->open_handles;
  SystemFileHooks().close(file);
}

constexpr FileHooks kCountingFiles{CountedOpen,
                                   CountedCreate,
                                   CountedRead,
                                   CountedWrite,
                                   [](FileHandle file) { SystemFileHooks().flush(file); },
                                   CountedClose,
                                   [](const char* path) { SystemFileHooks().remove(path); },
                                   CountedCreateNew,
                                   CountedMove};

}  // namespace

CountingHeap::CountingHeap() {
  // The global is set before the hooks go in, and the destructor removes the hooks before clearing
  // it. This order means no counted call ever sees a null g_heap.
  g_heap = this;
  SetHeapHooks(&kCountingHeap);
}

CountingHeap::~CountingHeap() {
  SetHeapHooks(nullptr);
  g_heap = nullptr;
}

CountingFiles::CountingFiles() {
  // The same order applies as for the heap: g_files is valid for as long as the counting file
  // hooks are installed.
  g_files = this;
  SetFileHooks(&kCountingFiles);
}

CountingFiles::~CountingFiles() {
  SetFileHooks(nullptr);
  g_files = nullptr;
}
