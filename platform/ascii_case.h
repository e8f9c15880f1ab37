// ASCII letters in one case, as Windows compares resource names and as the tools compare file
// names for their hints: only 'a'-'z' and 'A'-'Z' change; every other character, any byte of a
// multi-byte character included, stays as it is. For a character of any type, and for a string
// of them (std::string, std::u16string...).
#pragma once

#include <concepts>

template <std::integral Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - ('a' - 'A')) : c;
}

template <std::integral Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <class Text>
requires(!std::integral<Text>) Text AsciiUpper(Text text) {
  for (auto& c : text) c = AsciiUpper(c);
  return text;
}

template <class Text>
requires(!std::integral<Text>) Text AsciiLower(Text text) {
  for (auto& c : text) c = AsciiLower(c);
  return text;
}
