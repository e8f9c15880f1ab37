// Progress of long work on a terminal, as 7z and innoextract show it: one line on stderr,
// rewritten in place ("mksetup: 42% of 999 MiB: row 3 (TEST3, Quernholt.Zeph_)"; "of 12 KiB",
// "of 300 bytes" for small work) and cleared when the work ends. Only when stderr is a terminal and
// the tool was not asked to be quiet: what goes to a file or a pipe, and everything on stdout,
// never holds progress text.
#pragma once

#include <cstdint>
#include <string>

class Progress {
 public:
  // `total`: the bytes the work will go through (0: only the step's name is shown).
  Progress(const char* tool, bool wanted, std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Shown() const { return shown_; }
  // `what` is being worked on, `done` bytes of the total are through. The line is rewritten only
  // when its text changes (at most once per percent and step), so calling for every block costs
  // next to nothing.
  void Step(const std::string& what, std::uint64_t done);
  // From now on `done` counts against `total` (a new step of other work; 0: only the step's
  // name is shown).
  void SetTotal(std::uint64_t total);
  // Takes the line off the terminal (before other output on stderr, and at the end).
  void Clear();
  // Prints `line` and a line break on stderr, on a line of its own: the progress line is cleared
  // first and comes back with the next Step.
  void Note(const std::string& line);

  // "998 MiB", "12 KiB", "300 bytes": a size as the line shows it (rounded up).
  static std::string SizeText(std::uint64_t bytes);

  // Whether stderr is a terminal.
  static bool StderrIsTerminal();

 private:
  const char* tool_;
  bool shown_;
  std::uint64_t total_;
  std::string line_;  // what the terminal shows now
  std::size_t width_ = 0;
};
