/*
 * Draws one progress line on stderr using carriage returns. Step builds the text, skips it when it
 * is unchanged, and pads it over longer earlier text. Clear blanks the line; Note and the
 * destructor call it so other stderr output starts on an empty line.
 */
#include "tool_support/progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

bool Progress::StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

Progress::Progress(const char* tool, bool wanted, std::uint64_t total)
    : tool_(tool), shown_(wanted && StderrIsTerminal()), total_(total) {}

Progress::~Progress() {
  Clear();
}

void Progress::Step(const std::string& what, std::uint64_t done) {
  if (!shown_) return;
  std::string line = tool_;
  line += ": ";
  if (total_ != 0) {
    char percent[16];
    // Done is clamped to the total, so 1500 of 1000 shows 100%; 250 of 1000 gives 25.
    std::snprintf(percent, sizeof percent, "%3u%% of ",
                  static_cast<unsigned>((done > total_ ? total_ : done) * 100 / total_));
    line += percent + SizeText(total_) + ": ";
  }
  line += what;
  // Kept within a common terminal's 80 columns; padded over what the last line left.
  if (line.size() > 79) {
    // 76 characters plus "..." make 79, one short of 80 columns.
    line.resize(76);
    line += "...";
  }
  if (line == line_) return;
  std::string shown = "\r";
  shown += line;
  // Padding to the last width erases leftovers: "ab" after "abcd" is written as "ab" and two
  // spaces.
  if (line.size() < width_) shown.append(width_ - line.size(), ' ');
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
  line_ = line;
  width_ = line.size();
}

void Progress::SetTotal(std::uint64_t total) {
  total_ = total;
}

std::string Progress::SizeText(std::uint64_t bytes) {
  // Rounded up: 1048577 bytes shows as 2 MiB.
  if (bytes >= (1 << 20)) return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
  if (bytes >= (1 << 10)) return std::to_string((bytes + (1 << 10) - 1) >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

void Progress::Note(const std::string& line) {
  Clear();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Progress::Clear() {
  if (!shown_ || width_ == 0) return;
  std::string blank = "\r";
  blank.append(width_, ' ');
  blank += '\r';
  std::fputs(blank.c_str(), stderr);
  std::fflush(stderr);
  // Forgetting the line makes the next Step redraw even identical text.
  line_.clear();
  width_ = 0;
}
