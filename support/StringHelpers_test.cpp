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
