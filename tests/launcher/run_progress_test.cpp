// The run's progress through its seam: a clock the test sets and a display that writes down what
// it is told. When the bar comes on (by time only), which value it shows for the bytes done on
// one scale, that it moves only when the shown step changes, that it is cleared before the start
// and shows the error state when a run ends without being cleared (the box follows).
#include "launcher/run_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_display.h"

namespace {

DWORD g_now = 0;
DWORD WINAPI Now() {
  return g_now;
}

using Calls = std::vector<std::string>;

// One run: started at `start`, total 4,000 bytes; each step advances the clock to `at` and
// reports `bytes`; the run then clears or not; what the display was told is compared.
struct Step {
  DWORD at;
  std::uint64_t bytes;
};

Calls Record(DWORD start, std::uint64_t total, std::vector<Step> steps, bool clear) {
  Calls calls;
  RecordingDisplay display(calls);
  g_now = start;
  {
    RunProgress progress(display, Now);
    progress.SetTotal(total);
    for (const Step& step : steps) {
      g_now = step.at;
      progress.Advance(step.bytes);
    }
    if (clear) progress.Clear();
  }
  return calls;
}

TEST(RunProgress, ComesOnOnlyAfterASecondAndShowsTheShareDoneOnOneScale) {
  struct Case {
    const char* label;
    DWORD start;
    std::uint64_t total;
    std::vector<Step> steps;
    bool clear;
    Calls expected;
  };
  const Case cases[] = {
      {"a small run, done within the second: nothing at all",
       0,
       4000,
       {{10, 1000}, {500, 2000}, {999, 1000}},
       true,
       {}},
      {"a small run that fails within the second: no error state either",
       0,
       4000,
       {{10, 1000}, {999, 1000}},
       false,
       {}},
      {"on at the first report after a second, with what was done before it",
       0,
       4000,
       {{500, 1000}, {1000, 1000}, {1500, 2000}},
       true,
       {"normal", "500/1000", "1000/1000", "none"}},
      {"only step changes pass: 4 bytes is one step of 4,000, 3 bytes none",
       0,
       4000,
       {{2000, 1000}, {2001, 3}, {2002, 1}, {2003, 3}, {2004, 1}},
       true,
       {"normal", "250/1000", "251/1000", "252/1000", "none"}},
      {"the time counts from the start, across the clock's wrap",
       0xFFFFFF00,
       4000,
       {{0xFFFFFF00 + 999, 1000}, {0xFFFFFF00 + 1000, 1000}},
       true,
       {"normal", "500/1000", "none"}},
      {"an estimate that falls short stops at the end of the scale",
       0,
       4000,
       {{1000, 3000}, {1100, 3000}, {1200, 3000}},
       true,
       {"normal", "750/1000", "1000/1000", "none"}},
      {"a run without bytes to count shows an empty bar",
       0,
       0,
       {{1000, 0}},
       true,
       {"normal", "0/1000", "none"}},
      {"a large total: 64-bit bytes",
       0,
       std::uint64_t{6} << 30,
       {{1000, std::uint64_t{3} << 30}, {1001, std::uint64_t{3} << 30}},
       true,
       {"normal", "500/1000", "1000/1000", "none"}},
      {"a failure after it came on: the error state at the value reached, for the box",
       0,
       4000,
       {{1000, 1000}, {1200, 1000}},
       false,
       {"normal", "250/1000", "500/1000", "error"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Record(c.start, c.total, c.steps, c.clear), c.expected) << c.label;
  }
}

// After Clear (before the second stage starts), nothing more reaches the button: not the bytes
// counted after it, not the error state when the start then fails and the box comes up.
TEST(RunProgress, NothingReachesTheButtonAfterItIsCleared) {
  Calls calls;
  RecordingDisplay display(calls);
  g_now = 0;
  {
    RunProgress progress(display, Now);
    progress.SetTotal(100);
    g_now = 5000;
    progress.Advance(50);
    progress.Clear();
    progress.Advance(50);
    progress.Clear();
  }
  EXPECT_EQ(calls, (Calls{"normal", "500/1000", "none"}));
}

}  // namespace
