#include "support/SystemError.h"

#include <cstring>

namespace Utilities {

namespace {

// strerror_r comes in two forms: the GNU one returns the text (perhaps not in the buffer),
// the POSIX one returns 0 and fills the buffer.
[[maybe_unused]] const char* textOf(const char* text, const char* /*buffer*/) {
  return text;
}
[[maybe_unused]] const char* textOf(int failed, const char* buffer) {
  return failed == 0 ? buffer : nullptr;
}

}  // namespace

std::string systemError(int code) {
  char buffer[256] = {};
  const char* text = textOf(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

}  // namespace Utilities
