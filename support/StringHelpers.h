#pragma once

#include <cstddef>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/Export.h"

namespace Utilities {

// All of these depend on their arguments alone: any thread may call them, and only
// std::bad_alloc is thrown. None waits, but `title` on its stream.

// Writes "\n  <text>" and, on the next line, one blank and `underline` repeated
// text.size() + 2 times. Nothing follows the underline: no newline, no flush.
MSGPASS_API void title(const std::string& text, std::ostream& out, char underline);

// The blanks that a line loses at both ends, here and in message texts alike: the classic
// locale's white space, newline excepted.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// `src` without leading and trailing blanks. A newline is never removed and shields the white
// space beyond it.
MSGPASS_API std::string trim(const std::string& src);
constexpr std::string_view trimmed(std::string_view src) {
  while (!src.empty() && isBlank(src.front())) src.remove_prefix(1);
  while (!src.empty() && isBlank(src.back())) src.remove_suffix(1);
  return src;
}

// The trimmed pieces of `src` between separators. Two separators in a row give an
// empty piece; a separator at the very end gives no extra piece.
MSGPASS_API std::vector<std::string> split(const std::string& src, char separator);

// `text` made safe to show on a console or in a log: control bytes (below 0x20, 0x7f, and
// the C1 controls of UTF-8) are escaped as \0, \t, \n, \r or \xNN, as is every byte that is
// not part of valid UTF-8 and every byte of a bidirectional control (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which would reorder what follows it; a backslash is
// not escaped, as it is a separator in file names. A text whose shown form is longer than
// `most` bytes is cut there (never inside a character or an escape) and ends in
// "...[N bytes]", N being the length of `text`; with SIZE_MAX nothing is cut.
MSGPASS_API std::string printable(std::string_view text, size_t most = 200);

// Numbers to text and back with the classic formatting, whatever the global locale is.
template <typename T>
class Converter {
 public:
  static std::string toString(const T& t) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << t;
    return out.str();
  }

  // Reads a value from the start of `src` after white space; the rest is ignored.
  // Text that does not begin with a value gives a value-initialised T.
  static T toValue(const std::string& src) {
    T t{};
    std::istringstream in(src);
    in.imbue(std::locale::classic());
    in >> t;
    return t;
  }
};

}  // namespace Utilities
