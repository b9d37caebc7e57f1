#include "support/StringHelpers.h"

#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Utilities::Converter;

TEST(Title, TwoLinesUnderlinedTwoLongerWithoutNewline) {
  std::ostringstream out;
  Utilities::title("ab", out, '-');
  EXPECT_EQ(out.str(), "\n  ab\n ----");
  std::ostringstream banner;
  Utilities::title("KV5R8 - posting incoming messages", banner, '=');
  EXPECT_EQ(banner.str(), "\n  KV5R8 - posting incoming messages\n " + std::string(35, '='));
}

TEST(Trim, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ab \t", "ab"}, {" \n a ", "\n a"},     {"\r", ""},     {"", ""},
      {"a\n \t", "a\n"}, {"\v\fx\r\n", "x\r\n"}, {"a b", "a b"}, {"\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utilities::trim(c.in), c.out) << "input: " << c.in;
}

TEST(Split, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"a\n\n", V{"a", ""}},  {"a\nb", V{"a", "b"}}, {"", V{}},
      {"a\n   ", V{"a", ""}}, {"\n", V{""}},         {" a \r\n b\r\n", V{"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utilities::split(c.in, '\n'), c.out) << "input: " << c.in;
}

// What a console shows of a name a peer chose: plain text as it is, controls and broken UTF-8
// escaped, and never more than the bound, cut between characters.
TEST(Printable, EscapesControlsAndCuts) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    size_t most;
    std::string out;
  } cases[] = {
      {"sub\\deep.txt", 200, "sub\\deep.txt"},
      {"/tmp/SaveFile/plain name.txt", 200, "/tmp/SaveFile/plain name.txt"},
      {"ok.txt\0.attacker"s, 200, "ok.txt\\0.attacker"},
      {"\x1b[2J\a\t\r\n\x7f", 200, "\\x1b[2J\\x07\\t\\r\\n\\x7f"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", 200,
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "2J \x9b \xc3 \xed\xa0\x80 \xc0\xaf",
       200, "\\xc2\\x9b2J \\x9b \\xc3 \\xed\\xa0\\x80 \\xc0\\xaf"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef...[7 bytes]"},
      {"abcde\x1b", 6, "abcde...[6 bytes]"},
      {"abcd\xe2\x82\xac", 6, "abcd...[7 bytes]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utilities::printable(c.in, c.most), c.out) << c.in;
  }
  EXPECT_EQ(Utilities::printable(std::string(1 << 20, '\x1b')), [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\\x1b";
    return s + "...[1048576 bytes]";
  }());
}

// A name with a direction override or isolate would show its text reordered on a terminal;
// those controls are escaped as the other controls are, and their neighbours are not.
TEST(Printable, EscapesBidirectionalControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xd8\x9c", "\\xd8\\x9c"},                                       // U+061C letter mark
      {"\xe2\x80\x8e", "\\xe2\\x80\\x8e"},                              // U+200E LRM
      {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},                              // U+200F RLM
      {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},                              // U+202A LRE
      {"\xe2\x80\xab", "\\xe2\\x80\\xab"},                              // U+202B RLE
      {"\xe2\x80\xac", "\\xe2\\x80\\xac"},                              // U+202C PDF
      {"\xe2\x80\xad", "\\xe2\\x80\\xad"},                              // U+202D LRO
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},  // U+202E RLO
      {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},                              // U+2066 LRI
      {"\xe2\x81\xa7", "\\xe2\\x81\\xa7"},                              // U+2067 RLI
      {"\xe2\x81\xa8", "\\xe2\\x81\\xa8"},                              // U+2068 FSI
      {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},                              // U+2069 PDI
      // Their neighbours U+061B, U+200D, U+2010, U+2029, U+202F, U+2065 and U+206A.
      {"\xd8\x9b \xe2\x80\x8d \xe2\x80\x90 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
       "\xd8\x9b \xe2\x80\x8d \xe2\x80\x90 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utilities::printable(c.in), c.out) << c.in;
  // Cut before the whole escape, never inside it.
  EXPECT_EQ(Utilities::printable("ab\xe2\x80\xae", 13), "ab...[5 bytes]");
  EXPECT_EQ(Utilities::printable("ab\xe2\x80\xae", 14), "ab\\xe2\\x80\\xae");
}

TEST(Converter, NumbersToTextAndBack) {
  EXPECT_EQ(Converter<size_t>::toString(8081), "8081");
  EXPECT_EQ(Converter<int>::toString(-42), "-42");
  struct Case {
    std::string in;
    size_t out;
  } cases[] = {
      {"1024\n", 1024}, {"x12", 0}, {"", 0}, {"  12abc", 12}, {"007", 7}, {"\t 65536", 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(Converter<size_t>::toValue(c.in), c.out) << c.in;
}

// A global locale with digit grouping must not leak into message text.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Converter, IgnoresTheGlobalLocale) {
  std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  std::string text = Converter<size_t>::toString(1234567);
  size_t value = Converter<size_t>::toValue("1234567");
  std::locale::global(saved);
  EXPECT_EQ(text, "1234567");
  EXPECT_EQ(value, 1234567u);
}

}  // namespace
