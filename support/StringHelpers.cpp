#include "support/StringHelpers.h"

namespace Utilities {

namespace {

// The classic locale's white space, newline excepted: trim never removes a newline.
bool isTrimmable(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void title(const std::string& text, std::ostream& out, char underline) {
  out << "\n  " << text << "\n " << std::string(text.size() + 2, underline);
}

std::string trim(const std::string& src) {
  size_t first = 0;
  while (first < src.size() && isTrimmable(src[first])) ++first;
  size_t last = src.size();
  while (last > first && isTrimmable(src[last - 1])) --last;
  return src.substr(first, last - first);
}

std::vector<std::string> split(const std::string& src, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : src) {
    if (c == separator) {
      pieces.push_back(trim(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(trim(piece));
  return pieces;
}

}  // namespace Utilities
