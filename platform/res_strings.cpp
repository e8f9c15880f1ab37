/*
 * Fetches entries of the running program's string table and fills them with FormatText, a small
 * printf subset; WriteHexDigits makes the digit text a %p argument is expected to carry.
 */
#include "platform/res_strings.h"

#include <windows.h>

#include "platform/main_instance.h"

AnsiString LoadResString(unsigned id) {
  // The longest entry is well below this; LoadStringA cuts (and terminates) a longer one.
  char text[1024];
  // LoadStringA returns 0 for a missing entry, which yields an empty string.
  int length = LoadStringA(MainInstance(), id, text, sizeof text);
  return AnsiString(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

AnsiString FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  AnsiString text;
  text.reserve(format.size() + 64);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character, or before any other letter, is copied as it stands.
    if (c == '%' && i + 1 < format.size()) {
      char kind = format[i + 1];
      if (kind == '%') {
        text += '%';
        ++i;
        continue;
      }
      if (kind == 's' || kind == 'p') {
        // A placeholder with no argument left adds nothing; arguments beyond the placeholders are
        // ignored.
        if (next != args.end()) text += *next++;
        ++i;
        continue;
      }
    }
    text += c;
  }
  return text;
}

void WriteHexDigits(std::uint64_t value, char* digits, unsigned count, bool upper_case) {
  const char* letters = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  // Fills from the right: 0x1A2B with count 8 gives "00001A2B"; digits above count are dropped.
  for (unsigned i = count; i > 0; --i, value >>= 4) digits[i - 1] = letters[value & 0xF];
}
