// File expansion driver: expands the compressed file ExpandSourceName into ExpandTargetName.
//
// Takes: the two module-level names. Guarantees: ExpandFile returns 1 with the target written in
// full and both files closed, or -1 with no target left behind once it had been created (an
// existing target is untouched when the failure comes before its creation); no file stays open
// and no buffer is kept. DoExpandFile is the same run but raises ELzrw1Exception (or the
// decoder's ElzhException) with its message instead of returning -1.
//
// Both directions are buffered in blocks of IOBlockSize bytes. The decoder moves one byte at a
// time, but does not call ReadBlock and WriteBlock for every byte: its loop (UnpackWith with the
// driver's own source and sink, inlined) takes each byte straight from the source block and puts
// it straight into the target block, and calls ReadBlock and WriteBlock only when a block is used
// up or full. The file calls are therefore exactly those of a decoder that called them per byte.
// The handles, buffers and block positions are this file's module state, set up afresh by each run.
// Not reentrant; one run at a time.
//
// The messages begin with the tag "Lzrw1" (one with "Lzrw1/LZH") although the files are in the
// LZH format: they are the system's own texts, which lzhexpand prints and scripts around it may
// match, so they are kept exactly as they stand, tag, blanks and "!" included.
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

std::int32_t ExpandFile();
std::int32_t DoExpandFile();
void ExpandStream();

// The driver's ByteSource: serves up to count bytes from the current block (a decoder asks for
// one), reading the next block when it is used up; actual is 0 at the end of the source file.
// The decoding loop calls it only when the block is used up (see above).
void ReadBlock(std::uint8_t* dest, std::uint16_t count, std::uint16_t& actual);
// The driver's ByteSink: buffers count bytes (at most IOBlockSize), writing a full block first
// when they would not fit; count 0 writes what is buffered (the final flush). The decoding loop
// calls it only when the block is full, and ExpandStream for the final flush.
void WriteBlock(const std::uint8_t* data, std::uint16_t count, std::uint16_t& actual);

void CheckReadCount(std::int32_t got, std::int32_t wanted);
void CheckWriteCount(std::int32_t got, std::int32_t wanted);

// Whether the running expansion has created its target and not yet finished with it (closed it
// complete, or removed it after a failure): what an interrupted run would leave half written.
// One read of a handle, so a signal handler may ask.
bool ExpandTargetInProgress();

// The test seam, for the driver's tests, its fuzz target and the decoder benchmark only.
struct ExpandFileTestSeam {
  // DoExpandFile with `decode` in place of the window decoder: it is called where LZHUnpack
  // would be, with the uncompressed size and the driver's ReadBlock and WriteBlock positioned at
  // the start of the stream. Everything around it is the driver's own: buffers, files, header,
  // final flush, clean-up and removal of the target on failure.
  using Decoder = void (*)(std::int32_t size, ByteSource source, ByteSink sink);
  static std::int32_t DoExpandFileWith(Decoder decode);

  // Whether the driver holds an I/O buffer, or a file handle (neither between runs).
  static bool HoldsBuffer();
  static bool HoldsFile();
};
