#include "launcher/run_progress.h"

RunProgress::RunProgress(ProgressDisplay& display, Clock clock)
    : display_(display), clock_(clock), started_(clock()) {}

RunProgress::~RunProgress() {
  if (shown_ && !cleared_) display_.SetState(ProgressDisplay::State::kError);
}

std::uint32_t RunProgress::Step() const {
  if (total_ == 0) return 0;
  std::uint64_t done = done_ < total_ ? done_ : total_;  // an estimate may fall short
  std::uint64_t total = total_;
  // In 32 bits (no 64-bit division in the program): below 2^22, done times kSteps fits.
  while (total >= (std::uint64_t{1} << 22)) {
    total >>= 1;
    done >>= 1;
  }
  return static_cast<std::uint32_t>(done) * kSteps / static_cast<std::uint32_t>(total);
}

void RunProgress::Advance(std::uint64_t bytes) {
  done_ += bytes;
  if (cleared_) return;
  const std::uint32_t step = Step();
  if (!shown_) {
    if (clock_() - started_ < kDelay) return;  // unsigned: right across the clock's wrap
    shown_ = true;
    display_.SetState(ProgressDisplay::State::kNormal);
  } else if (step == step_) {
    return;
  }
  step_ = step;
  display_.SetValue(step_, kSteps);
}

void RunProgress::Clear() {
  if (shown_ && !cleared_) display_.SetState(ProgressDisplay::State::kNone);
  cleared_ = true;
}
