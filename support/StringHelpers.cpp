#include "support/StringHelpers.h"

namespace Utilities {

namespace {

// The length of the valid UTF-8 sequence that starts `text`, or 0 when it starts with none.
size_t utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower where overlong or surrogate
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069: they reorder the text that
// follows them on a terminal, so a name can show as another.
bool isBidiControl(std::string_view c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() == 2) return byte(0) == 0xd8 && byte(1) == 0x9c;
  if (c.size() != 3 || byte(0) != 0xe2) return false;
  if (byte(1) == 0x80)
    return byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae);
  return byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
}

void appendEscaped(unsigned char c, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  switch (c) {
    case '\0':
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
  }
}

}  // namespace

std::string printable(std::string_view text, size_t most) {
  std::string shown;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    piece.clear();
    size_t used = 1;
    if (c < 0x20 || c == 0x7f) {
      appendEscaped(c, piece);
    } else if (c < 0x80) {
      piece += static_cast<char>(c);
    } else if ((used = utf8Length(text.substr(i))) == 0) {
      used = 1;
      appendEscaped(c, piece);
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080 to U+009F: terminals may act on these as they do on ESC sequences.
      appendEscaped(c, piece);
      appendEscaped(static_cast<unsigned char>(text[i + 1]), piece);
    } else if (isBidiControl(text.substr(i, used))) {
      for (size_t k = 0; k < used; ++k)
        appendEscaped(static_cast<unsigned char>(text[i + k]), piece);
    } else {
      piece.assign(text.substr(i, used));
    }
    if (shown.size() + piece.size() > most) {
      return shown + "...[" + std::to_string(text.size()) + " bytes]";
    }
    shown += piece;
    i += used;
  }
  return shown;
}

void title(const std::string& text, std::ostream& out, char underline) {
  out << "\n  " << text << "\n " << std::string(text.size() + 2, underline);
}

std::string trim(const std::string& src) {
  return std::string(trimmed(src));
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
