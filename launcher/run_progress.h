// The run's progress, shown on the setup's taskbar button (see ProgressDisplay).
//
// A large second stage takes a while to check, write and expand before its window comes up, and
// the setup's own window has no size: its taskbar button is all the user sees. The run reports
// every byte it checks, writes and expands on one scale, the total given once (SetTotal): the
// rows' sizes checked, the rows' sizes written and the second stage's expanded size. Nothing is
// shown until the run has taken kDelay milliseconds (a small setup never flashes a bar); from the
// first report after that, the state is "moving" and the value the share done so far in kSteps
// steps, passed on only when the step changes. Clear takes the progress off the button before the
// second stage starts. A run that ends without Clear (an error on its way to the box) leaves the
// button in the error state at the value reached, while the box is up; one that never showed
// progress shows none.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/taskbar_progress.h"

// The piece in which a large row is hashed and written, so that its progress moves meanwhile.
inline constexpr std::uint32_t kProgressPiece = 1u << 20;

// Hands `each` the `size` bytes at `bytes` in order, in pieces of at most `most` bytes (and none
// for no bytes).
template <typename Each>
void InPieces(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t most, Each each) {
  while (size != 0) {
    std::uint32_t piece = size < most ? size : most;
    each(bytes, piece);
    bytes += piece;
    size -= piece;
  }
}

class RunProgress {
 public:
  using Clock = DWORD(WINAPI*)();  // milliseconds, wrapping around (GetTickCount)
  static constexpr DWORD kDelay = 1000;
  static constexpr std::uint32_t kSteps = 1000;

  // The run's time starts here.
  explicit RunProgress(ProgressDisplay& display, Clock clock = GetTickCount);
  ~RunProgress();
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  void SetTotal(std::uint64_t total) { total_ = total; }
  void Advance(std::uint64_t bytes);
  void Clear();

 private:
  std::uint32_t Step() const;

  ProgressDisplay& display_;
  Clock clock_;
  DWORD started_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::uint32_t step_ = 0;  // the step last shown
  bool shown_ = false;
  bool cleared_ = false;
};
