// File expansion driver: expands one compressed file (the "!HZL" container) from a byte source
// into a byte sink, in blocks.
//
// Takes: a source and a sink, or for the file-to-file form the two module-level names.
// Guarantees: ExpandFile returns 1 with every expanded byte handed to the sink, or -1; no buffer
// is kept. The file-to-file form opens ExpandSourceName, creates ExpandTargetName and leaves no
// target behind once it had been created (an existing target is untouched when the failure comes
// before its creation), and no file open. The form with the caller's source and sink opens,
// closes and removes nothing: both ends stay the caller's, and after a failure what the sink was
// given is the caller's to throw away. DoExpandFile is the same run but raises ELzrw1Exception
// (or the decoder's ElzhException, or whatever the source or sink raised) instead of returning
// -1.
//
// Both directions are buffered in blocks of IOBlockSize bytes: the source is asked for whole
// blocks (and for 4 bytes for each header field), the sink is handed whole blocks, then the rest
// at the final flush. The decoder moves one byte at a time, but does not call ReadBlock and
// WriteBlock for every byte: its loop (UnpackWith with the driver's own block reader and writer,
// inlined) takes each byte straight from the source block and puts it straight into the target
// block, and calls ReadBlock and WriteBlock only when a block is used up or full. The source and
// sink are therefore called exactly as by a decoder that called ReadBlock and WriteBlock per
// byte. The run's source, sink, buffers and block positions are this file's module state, set up
// afresh by each run. Not reentrant; one run at a time.
//
// The messages begin with the tag "Lzrw1" (one with "Lzrw1/LZH") although the files are in the
// LZH format: they are the system's own texts, which lzhexpand prints and scripts around it may
// match, so they are kept exactly as they stand, tag, blanks and "!" included. They name the
// files by ExpandSourceName and ExpandTargetName, in both forms.
#pragma once

#include <cstdint>

#include "expander/lzh_format.h"
#include "platform/exception.h"
#include "platform/strings.h"

BRANNOCK_EXCEPTION_CLASS(ELzrw1Exception, Exception);

inline constexpr std::uint16_t IOBlockSize = 0x8000;  // bytes per block read or written
inline constexpr unsigned IOBufferSize = IOBlockSize + 16;

extern AnsiString ExpandSourceName;  // compressed file, set by the caller
extern AnsiString ExpandTargetName;  // expanded file, set by the caller

// Where the compressed file's bytes come from, from its first byte on. Read answers as a file
// read does: the number of bytes placed at `buffer` (up to count), 0 at the end of the source,
// -1 for a failure; after the end it is asked again and answers 0 again.
class ExpandSource {
 public:
  virtual std::int32_t Read(std::uint8_t* buffer, std::uint32_t count) = 0;

 protected:
  ~ExpandSource() = default;
};

// Where the expanded bytes go. Begin is told the size the header announces before the first
// Write (it may refuse the size by raising). Write answers as a file write does: the number of
// bytes taken (anything but count fails the run), -1 for a failure; the final flush hands over
// what is left, possibly nothing.
class ExpandSink {
 public:
  virtual void Begin(std::int32_t size) { static_cast<void>(size); }
  virtual std::int32_t Write(const std::uint8_t* data, std::uint32_t count) = 0;

 protected:
  ~ExpandSink() = default;
};

// The file-to-file form: ExpandSourceName into ExpandTargetName.
std::int32_t ExpandFile();
std::int32_t DoExpandFile();
// The same run from the caller's source into the caller's sink.
std::int32_t ExpandFile(ExpandSource& source, ExpandSink& sink);
std::int32_t DoExpandFile(ExpandSource& source, ExpandSink& sink);
// The part of a run after the signature check: the size field, the decoding, the final flush.
void ExpandStream();

// The driver's ByteSource: serves up to count bytes from the current block (a decoder asks for
// one), reading the next block when it is used up; actual is 0 at the end of the source.
// The decoding loop calls it only when the block is used up (see above).
void ReadBlock(std::uint8_t* dest, std::uint16_t count, std::uint16_t& actual);
// The driver's ByteSink: buffers count bytes (at most IOBlockSize), writing a full block first
// when they would not fit; count 0 writes what is buffered (the final flush). The decoding loop
// calls it only when the block is full, and ExpandStream for the final flush.
void WriteBlock(const std::uint8_t* data, std::uint16_t count, std::uint16_t& actual);

void CheckReadCount(std::int32_t got, std::int32_t wanted);
void CheckWriteCount(std::int32_t got, std::int32_t wanted);

// Whether the running file-to-file expansion has created its target and not yet finished with it
// (closed it complete, or removed it after a failure): what an interrupted run would leave half
// written. One read of a handle, so a signal handler may ask.
bool ExpandTargetInProgress();

// The test seam, for the driver's tests, its fuzz target and the decoder benchmark only.
struct ExpandFileTestSeam {
  // DoExpandFile with `decode` in place of the window decoder: it is called where LZHUnpack
  // would be, with the uncompressed size and the driver's ReadBlock and WriteBlock positioned at
  // the start of the stream. Everything around it is the driver's own: buffers, files, header,
  // final flush, clean-up and removal of the target on failure.
  using Decoder = void (*)(std::int32_t size, ByteSource source, ByteSink sink);
  static std::int32_t DoExpandFileWith(Decoder decode);

  // Whether the driver holds an I/O buffer, a file handle, or a source or sink (none between
  // runs).
  static bool HoldsBuffer();
  static bool HoldsFile();
};
