// AnsiString and WideString: the std::string operations the program uses give std::string's
// results (positions past the end are clamped where std::string would raise), growth keeps every
// character and the terminator, text taken from the string itself survives a reallocation, and
// the host's strings convert both ways.
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(AnsiString, SearchesAndCutsAsStdStringDoes) {
  const std::string reference = "C:\\Users\\x.y\\Temp\\";
  const AnsiString text = "C:\\Users\\x.y\\Temp\\";
  EXPECT_EQ(text.size(), reference.size());
  EXPECT_EQ(text.find('.'), reference.find('.'));
  EXPECT_EQ(text.find('?'), AnsiString::npos);
  EXPECT_EQ(text.rfind('\\'), reference.rfind('\\'));
  // rfind only looks at positions up to 5, so both find the backslash at index 2.
  EXPECT_EQ(text.rfind('\\', 5), reference.rfind('\\', 5));
  // A start position of 0 lets rfind match only at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("C:", 0), 0u);
  EXPECT_EQ(text.find_last_of('\\'), reference.find_last_of('\\'));
  EXPECT_EQ(text.find_last_of("\\:"), reference.find_last_of("\\:"));
  EXPECT_EQ(text.find_last_of(":", 1), reference.find_last_of(":", 1));
  struct Case {
    std::size_t pos, count;
  };
  // The text is 18 characters long. Case {17, 5} asks for more than is left and gets the last
  // backslash. Case {18, 1} starts exactly at the end, which std::string allows, and gives an
  // empty result.
  for (Case c : {Case{0, 2}, Case{3, AnsiString::npos}, Case{17, 5}, Case{18, 1}, Case{5, 0}}) {
    EXPECT_EQ(text.substr(c.pos, c.count), reference.substr(c.pos, c.count)) << c.pos;
    AnsiString erased = text;
    std::string reference_erased = reference;
    erased.erase(c.pos, c.count);
    reference_erased.erase(c.pos, c.count);
    EXPECT_EQ(erased, reference_erased) << c.pos;
  }
  // Where std::string raises out_of_range, the position is clamped.
  EXPECT_EQ(text.substr(99), "");
  AnsiString unchanged = text;
  // erase(99) starts past the 18 characters, so it removes nothing and returns the whole text.
  EXPECT_EQ(unchanged.erase(99), text);
}

TEST(AnsiString, GrowsKeepingEveryCharacterAndTheTerminator) {
  AnsiString empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty, "");

  AnsiString text;
  std::string reference;
  // 200 rounds of two characters give 400 characters, which forces the buffer to grow many times.
  for (int i = 0; i < 200; ++i) {
    char c = static_cast<char>('a' + i % 26);
    text += c;
    text += "-";
    reference += c;
    reference += "-";
  }
  EXPECT_EQ(text, reference);
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  EXPECT_EQ(text.back(), '-');

  // Shrinking keeps the first three characters, and the later resize pads with 'x' up to six.
  text.resize(3);
  EXPECT_STREQ(text.c_str(), "a-b");
  text.resize(6, 'x');
  EXPECT_STREQ(text.c_str(), "a-bxxx");
  text.pop_back();
  EXPECT_STREQ(text.c_str(), "a-bxx");
  text[0] = 'A';
  EXPECT_EQ(text, "A-bxx");
  AnsiString counted(4, '*');
  EXPECT_EQ(counted, "****");
  // The count gives the size, so the embedded null character and "def" are kept.
  EXPECT_EQ(AnsiString("abc\0def", 7).size(), 7u);
}

TEST(AnsiString, AppendsItselfAcrossAReallocation) {
  AnsiString text = "0123456789";
  // Each round appends the string to itself and doubles it: 10 × 2⁶ = 640 characters.
  for (int i = 0; i < 6; ++i) text += text;  // each time the block is too small for the sum
  EXPECT_EQ(text.size(), 640u);
  EXPECT_EQ(text.substr(630), "0123456789");
  // The source is the string's own characters "567" at index 5, read while it may reallocate. The
  // size becomes 643, so the substring from 636 has seven characters.
  text.append(text.data() + 5, 3);
  EXPECT_EQ(text.substr(636), "6789567");
  // Assigning from index 630 of its own buffer copies the last 13 characters.
  text = text.data() + 630;  // assigned from its own characters
  EXPECT_EQ(text, "0123456789567");
}

TEST(AnsiString, CopiesAreIndependentAndAMovedFromStringIsEmpty) {
  AnsiString original = "Brannock";
  AnsiString copy = original;
  copy[0] = 'b';
  EXPECT_EQ(original, "Brannock");
  AnsiString moved = std::move(copy);
  EXPECT_EQ(moved, "brannock");
  EXPECT_TRUE(copy.empty());  // a moved-from string is empty, as documented
  copy = moved;
  moved = std::move(original);
  EXPECT_EQ(copy, "brannock");
  EXPECT_EQ(moved, "Brannock");
}

TEST(AnsiString, JoinsAndComparesWithCStringsAndTheHostsStrings) {
  const AnsiString folder = "C:\\Temp";
  const std::string name = "Brannock.ex_";
  AnsiString path = folder + "\\" + name;
  EXPECT_EQ(path, "C:\\Temp\\Brannock.ex_");
  EXPECT_EQ("C:\\Temp\\Brannock.ex_", path);
  EXPECT_EQ(path, std::string("C:\\Temp\\Brannock.ex_"));
  EXPECT_NE(path, folder);
  // A C string, then the AnsiString, then a C string, so the + operators are used with the
  // AnsiString on each side.
  EXPECT_EQ("Lzrw1 : " + path + " !", "Lzrw1 : C:\\Temp\\Brannock.ex_ !");
  EXPECT_EQ(folder + '\\', "C:\\Temp\\");

  std::string back = path;  // the host's string, implicitly
  EXPECT_EQ(back, "C:\\Temp\\Brannock.ex_");
  std::string_view view = path;
  EXPECT_EQ(view, "C:\\Temp\\Brannock.ex_");
  EXPECT_EQ(AnsiString(view.substr(3, 4)), "Temp");
}

TEST(WideString, WorksOnWideCharacters) {
  WideString path = L"\\\\?\\UNC\\server\\share";
  EXPECT_EQ(path.rfind(L"\\\\?\\UNC\\", 0), 0u);
  // substr(7) drops the seven characters of "\\?\UNC" and leaves one backslash. The added
  // backslash makes the usual two.
  WideString plain = L"\\" + path.substr(7);
  EXPECT_EQ(plain, L"\\\\server\\share");
  plain += L'\\';
  EXPECT_EQ(plain.back(), L'\\');
  // Searching from size − 2 skips the trailing backslash, so the cut falls after the backslash
  // before "share".
  EXPECT_EQ(plain.substr(plain.find_last_of(L'\\', plain.size() - 2) + 1), L"share\\");
  // Wide null characters count toward the size just as other characters do.
  EXPECT_EQ(WideString(3, L'\0').size(), 3u);
}

}  // namespace
