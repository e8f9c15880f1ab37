#include "expander/expand_file.h"

#include <cstring>

#include "expander/lzh_format.h"
#include "expander/window_decoder.h"
#include "platform/file_io.h"
#include "platform/heap.h"

AnsiString ExpandSourceName;
AnsiString ExpandTargetName;

namespace {

// The driver's module state: the run's source and sink, its two block buffers and the positions
// in the blocks; for the file-to-file form, its two files. Each run sets them up afresh (ends and
// buffers in DoExpandFile, positions in ExpandStream) and leaves no handle, no end and no buffer
// behind.
ExpandSource* Source = nullptr;
ExpandSink* Target = nullptr;
FileHandle SourceHandle = kNoFile;
FileHandle TargetHandle = kNoFile;
std::uint8_t* SourceBuffer = nullptr;
std::uint8_t* TargetBuffer = nullptr;
std::uint16_t SourcePos = 1;   // 1-based position of the next unread byte of SourceBuffer
std::int32_t SourceCount = 0;  // valid bytes in SourceBuffer
std::uint16_t TargetPos = 1;   // 1-based position of the next free byte of TargetBuffer

[[noreturn]] void RaiseWriteError() {
  Raise<ELzrw1Exception>("Lzrw1 : ERROR WRITING TO " + ExpandTargetName + " !");
}

// The driver's own source and sink for the decoding loop. They do what ReadBlock and WriteBlock
// do for one byte, with the block position held as a pointer in the loop's registers instead of
// in SourcePos and TargetPos (every byte stored to a buffer could otherwise change those, as far
// as the compiler knows, and force a reload). Only at the block's end do they hand over to
// ReadBlock and WriteBlock, with the module position brought up to date first, so every call of
// the run's source and sink happens exactly where the plain callbacks would make it.
struct BlockSource {
  const std::uint8_t* next;  // next unread byte of SourceBuffer
  const std::uint8_t* end;   // end of the valid bytes (== next when none are left)

  std::uint8_t Fetch() {
    if (next != end) [[likely]]
      return *next++;
    // Passed and returned by value, so that the object never leaves the loop's registers.
    Refilled refilled = FetchFromNextBlock(next);
    next = refilled.next;
    end = refilled.end;
    return refilled.byte;
  }

  void Load() { *this = Cursor(); }
  void Save() const { SourcePos = static_cast<std::uint16_t>(next - SourceBuffer + 1); }

 private:
  struct Refilled {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint8_t byte;
  };

  // The unread part of the block, from SourcePos and SourceCount.
  static BlockSource Cursor() {
    const std::uint8_t* next = SourceBuffer + SourcePos - 1;
    return {next, SourcePos <= SourceCount ? SourceBuffer + SourceCount : next};
  }

  [[gnu::noinline]] static Refilled FetchFromNextBlock(const std::uint8_t* next) {
    SourcePos = static_cast<std::uint16_t>(next - SourceBuffer + 1);
    std::uint8_t byte = 0;
    std::uint16_t actual = 0;
    ReadBlock(&byte, 1, actual);
    BlockSource cursor = Cursor();
    return {cursor.next, cursor.end, actual == 1 ? byte : std::uint8_t{0}};
  }
};

struct BlockSink {
  std::uint8_t* next;  // next free byte of TargetBuffer
  std::uint8_t* end;   // TargetBuffer + IOBlockSize

  void Put(std::uint8_t byte) {
    if (next != end) [[likely]] {
      *next++ = byte;
      return;
    }
    next = PutIntoNextBlock(next, byte);
  }

  void Load() {
    next = TargetBuffer + TargetPos - 1;
    end = TargetBuffer + IOBlockSize;
  }
  // Room for n bytes in the current block, to be written directly and handed over with Commit;
  // nullptr when they do not all fit (Put then writes the block at the right byte).
  std::uint8_t* Reserve(unsigned n) const {
    return static_cast<unsigned>(end - next) >= n ? next : nullptr;
  }
  void Commit(std::uint8_t* written_to) { next = written_to; }
  void Save() const { TargetPos = static_cast<std::uint16_t>(next - TargetBuffer + 1); }

 private:
  // Writes the full block and starts the next one with byte; returns the new position.
  [[gnu::noinline]] static std::uint8_t* PutIntoNextBlock(std::uint8_t* next, std::uint8_t byte) {
    TargetPos = static_cast<std::uint16_t>(next - TargetBuffer + 1);
    std::uint16_t actual = 0;
    WriteBlock(&byte, 1, actual);
    return TargetBuffer + TargetPos - 1;
  }
};

// One 32-bit header field, read straight from the source, not through the block.
std::uint32_t ReadHeaderField() {
  std::uint8_t bytes[4] = {};
  CheckReadCount(Source->Read(bytes, 4), 4);
  return ReadLittleEndian32(bytes);
}

// The file-to-file form's ends: its two files, through the file layer.
struct SourceFile final : ExpandSource {
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t count) override {
    return FileRead(SourceHandle, buffer, count);
  }
};
struct TargetFile final : ExpandSink {
  std::int32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    return FileWrite(TargetHandle, data, count);
  }
};

void CloseFile(FileHandle& file) {
  if (file > 0) {
    FileFlush(file);
    FileClose(file);
  }
  file = kNoFile;
}

}  // namespace

void CheckReadCount(std::int32_t got, std::int32_t wanted) {
  if (got != wanted) {
    Raise<ELzrw1Exception>("Lzrw1 : ERROR READING FROM " + ExpandSourceName + " !");
  }
}

void CheckWriteCount(std::int32_t got, std::int32_t wanted) {
  if (got != wanted) RaiseWriteError();
}

void ReadBlock(std::uint8_t* dest, std::uint16_t count, std::uint16_t& actual) {
  if (SourcePos > SourceCount) {
    SourceCount = Source->Read(SourceBuffer, IOBlockSize);
    if (SourceCount < 0) {
      Raise<ELzrw1Exception>("Lzrw1/LZH : READ ERROR ON " + ExpandSourceName + " !");
    }
    if (SourceCount == 0) {
      actual = 0;
      return;
    }
    SourcePos = 1;
  }
  if (count == 1) {  // the decoder's case
    *dest = SourceBuffer[SourcePos - 1];
    ++SourcePos;
    actual = 1;
    return;
  }
  std::int32_t available = SourceCount - SourcePos + 1;
  std::uint16_t served = count < available ? count : static_cast<std::uint16_t>(available);
  std::memcpy(dest, SourceBuffer + SourcePos - 1, served);
  SourcePos = static_cast<std::uint16_t>(SourcePos + served);
  actual = served;
}

void WriteBlock(const std::uint8_t* data, std::uint16_t count, std::uint16_t& actual) {
  if (count == 0) {
    CheckWriteCount(Target->Write(TargetBuffer, TargetPos - 1u), TargetPos - 1);
    return;
  }
  if (count > IOBlockSize) RaiseWriteError();  // would overrun the buffer
  if (TargetPos - 1 + count > IOBlockSize) {
    CheckWriteCount(Target->Write(TargetBuffer, TargetPos - 1u), TargetPos - 1);
    TargetPos = 1;
  }
  if (count == 1) {
    TargetBuffer[TargetPos - 1] = *data;
  } else {
    std::memcpy(TargetBuffer + TargetPos - 1, data, count);
  }
  TargetPos = static_cast<std::uint16_t>(TargetPos + count);
  actual = count;
}

namespace {

// ExpandStream's first step: the size field, told to the sink, and the block positions for the
// first ReadBlock, which reads the block that begins with the stream (offset 8).
std::int32_t BeginStream() {
  std::int32_t size = static_cast<std::int32_t>(ReadHeaderField());
  Target->Begin(size);
  SourcePos = 1;
  SourceCount = 0;
  TargetPos = 1;
  return size;
}

// ExpandStream's last step: the final flush.
void EndStream() {
  std::uint16_t unused = 0;
  WriteBlock(nullptr, 0, unused);
}

// The run's two block buffers, obtained first and given back last, on every path.
class IOBuffers {
 public:
  IOBuffers() {
    SourceBuffer = static_cast<std::uint8_t*>(HeapAllocate(IOBufferSize));
    TargetBuffer = static_cast<std::uint8_t*>(HeapAllocate(IOBufferSize));
    if (!SourceBuffer || !TargetBuffer) {
      Release();  // the one that was obtained, so a failed run leaks nothing
      Raise<ELzrw1Exception>("Lzrw1 : no memory for I/O Buffers !!");
    }
  }
  ~IOBuffers() { Release(); }
  IOBuffers(const IOBuffers&) = delete;
  IOBuffers& operator=(const IOBuffers&) = delete;

 private:
  static void Release() {
    if (SourceBuffer) HeapRelease(SourceBuffer);
    if (TargetBuffer) HeapRelease(TargetBuffer);
    SourceBuffer = TargetBuffer = nullptr;
  }
};

// The run between `source` and `sink`, the buffers obtained: the signature, then expand_stream
// (ExpandStream; for the test seam, its decoder between BeginStream and EndStream). The two ends
// are the run's only while it lasts.
template <class ExpandStep>
void ExpandBetween(ExpandSource& source, ExpandSink& sink, ExpandStep expand_stream) {
  struct Ends {
    Ends(ExpandSource& source, ExpandSink& sink) {
      Source = &source;
      Target = &sink;
    }
    ~Ends() {
      Source = nullptr;
      Target = nullptr;
    }
  } ends(source, sink);
  std::uint32_t signature = ReadHeaderField();
  if (signature != LZHSignature) {
    Raise<ELzrw1Exception>("Lzrw1 : " + ExpandSourceName + " : NOT A COMPRESSED FILE !");
  }
  expand_stream();
}

// The file-to-file run: the buffers, then the two files, then the run between them; clean-up on
// every path once the buffers exist: source, then target, then the buffers.
template <class ExpandStep>
std::int32_t ExpandFiles(ExpandStep expand_stream) {
  IOBuffers buffers;
  SourceHandle = kNoFile;
  TargetHandle = kNoFile;
  auto close_files = [] {
    CloseFile(SourceHandle);
    CloseFile(TargetHandle);
  };
  try {
    SourceHandle = FileOpenRead(ExpandSourceName.c_str());
    if (SourceHandle < 0) {
      Raise<ELzrw1Exception>("Lzrw1 : Inputfile " + ExpandSourceName + " not found !");
    }
    TargetHandle = FileCreate(ExpandTargetName.c_str());
    if (TargetHandle < 0) {
      Raise<ELzrw1Exception>("Lzrw1 : Outputfile " + ExpandTargetName + " can not be opened !");
    }
    try {
      SourceFile source;
      TargetFile target;
      ExpandBetween(source, target, expand_stream);
    } catch (...) {
      // A partly written target must not survive: close it unflushed and delete it.
      FileClose(TargetHandle);
      TargetHandle = kNoFile;
      FileDelete(ExpandTargetName.c_str());
      throw;
    }
  } catch (...) {
    close_files();
    throw;
  }
  close_files();
  return 1;
}

}  // namespace

void ExpandStream() {
  std::int32_t size = BeginStream();
  BlockSource source;
  BlockSink sink;
  source.Load();
  sink.Load();
  UnpackWith(size, source, sink);
  source.Save();
  sink.Save();
  EndStream();
}

std::int32_t DoExpandFile() {
  return ExpandFiles(ExpandStream);
}

std::int32_t ExpandFile() {
  try {
    return DoExpandFile();
  } catch (...) {
    return -1;
  }
}

std::int32_t DoExpandFile(ExpandSource& source, ExpandSink& sink) {
  IOBuffers buffers;
  ExpandBetween(source, sink, ExpandStream);
  return 1;
}

std::int32_t ExpandFile(ExpandSource& source, ExpandSink& sink) {
  try {
    return DoExpandFile(source, sink);
  } catch (...) {
    return -1;
  }
}

bool ExpandTargetInProgress() {
  return *static_cast<volatile FileHandle*>(&TargetHandle) > 0;
}

std::int32_t ExpandFileTestSeam::DoExpandFileWith(Decoder decode) {
  return ExpandFiles([decode] {
    std::int32_t size = BeginStream();
    decode(size, ReadBlock, WriteBlock);
    EndStream();
  });
}

bool ExpandFileTestSeam::HoldsBuffer() {
  return SourceBuffer != nullptr || TargetBuffer != nullptr;
}

bool ExpandFileTestSeam::HoldsFile() {
  return SourceHandle != kNoFile || TargetHandle != kNoFile || Source || Target;
}
