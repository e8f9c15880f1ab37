/*
 * Converts between the ANSI code page and UTF-16. Each conversion asks Windows for the length
 * first, with no buffer, then fills a buffer of that length. ToAnsiExactly refuses any loss;
 * ToAnsiForMessage accepts it.
 */
#include "platform/code_page.h"

#include <windows.h>

WideString ToWide(const AnsiString& ansi) {
  // A length of zero means an empty or failed conversion, and either gives an empty result.
  int length =
      MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  WideString wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), length);
  }
  return wide;
}

bool ToAnsiExactly(const WideString& wide, AnsiString& ansi) {
  ansi.clear();
  if (wide.empty()) return true;
  int wide_length = static_cast<int>(wide.size());
  // A UTF-8 code page holds everything; it takes neither of the two checks' arguments.
  bool utf8 = GetACP() == CP_UTF8;
  DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  // Without UTF-8, used_default reports any default character put in.
  BOOL* check = utf8 ? nullptr : &used_default;
  int length =
      WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_length, nullptr, 0, nullptr, check);
  // Both the sizing call and the filling call are checked.
  if (length <= 0 || used_default) return false;
  ansi.resize(static_cast<std::size_t>(length));
  if (WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_length, ansi.data(), length, nullptr,
                          check) != length ||
      used_default) {
    return false;
  }
  // Converting back must give as many characters as before, and the same ones;
  // MB_ERR_INVALID_CHARS makes invalid bytes fail.
  WideString back(wide.size(), L'\0');
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), length, back.data(),
                             wide_length) == wide_length &&
         back == wide;
}

AnsiString ToAnsiForMessage(const WideString& wide) {
  // The UTF-8 code page takes no best-fit flag.
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int wide_length = static_cast<int>(wide.size());
  int length =
      WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  AnsiString text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_length, text.data(), length, nullptr,
                        nullptr);
  }
  return text;
}
