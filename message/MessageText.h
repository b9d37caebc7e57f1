#pragma once

#include <cstddef>
#include <string_view>

#include "support/StringHelpers.h"

// Scanning message texts without building messages: where one ends and what its attribute
// lines hold, read exactly as Message::fromString reads them. Views only: any thread, nothing
// allocates.
namespace MsgPassingCommunication::MessageText {

// One past the empty line that ends the first message text in `text`, or npos when there is
// none yet. The first `scanned` bytes are known to hold none, so a caller that reads a stream
// in pieces looks at each byte about once.
inline size_t end(std::string_view text, size_t scanned = 0) {
  if (!text.empty() && text[0] == '\n') return 1;  // a message without attributes
  // The "\n\n" may begin on the last byte already looked at.
  const size_t at = text.find("\n\n", scanned > 0 ? scanned - 1 : 0);
  return at == std::string_view::npos ? at : at + 2;
}

// Calls `attribute(key, value)` for each line of `text` that holds an attribute, in order:
// each line trimmed of blanks at both ends, then split at its first colon. Lines with no
// colon, or with nothing before it, are skipped.
template <typename F>
void forEachAttribute(std::string_view text, F&& attribute) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = Utilities::trimmed(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    attribute(line.substr(0, colon), line.substr(colon + 1));
  }
}

}  // namespace MsgPassingCommunication::MessageText
