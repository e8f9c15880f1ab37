// A progress display for tests: writes down what it is told, in order ("normal", "error" and
// "none" for the states, "done/total" for a value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/taskbar_progress.h"

class RecordingDisplay final : public ProgressDisplay {
 public:
  explicit RecordingDisplay(std::vector<std::string>& calls) : calls_(calls) {}
  void SetState(State state) override {
    calls_.push_back(state == State::kNormal  ? "normal"
                     : state == State::kError ? "error"
                                              : "none");
  }
  void SetValue(std::uint32_t done, std::uint32_t total) override {
    calls_.push_back(std::to_string(done) + "/" + std::to_string(total));
  }

 private:
  std::vector<std::string>& calls_;
};
