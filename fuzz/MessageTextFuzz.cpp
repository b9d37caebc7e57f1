// The message text form: any text parses without harm, what it parses to is printed and parsed
// back unchanged, and a message built of attributes the form can carry survives it too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "message/Message.h"

using MsgPassingCommunication::Message;

namespace {

// The blanks fromString trims off both ends of a line.
bool isTrimmable(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Whether the line "key:value" reads back as this attribute: the line is split at its first
// colon after being trimmed, and a line with an empty key is skipped.
bool carries(const std::string& key, const std::string& value) {
  if (key.empty() || isTrimmable(key.front())) return false;
  if (key.find_first_of(":\n") != std::string::npos) return false;
  if (value.find('\n') != std::string::npos) return false;
  return value.empty() || !isTrimmable(value.back());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "message_text: %s\n", what);
  std::abort();
}

bool roundTrips(const Message& m) {
  return Message::fromString(m.toString()).attributes() == m.attributes();
}

// The typed accessors read any value without harm.
void readAll(const Message& m) {
  volatile size_t sink = m.contentLength() + m.to().port + m.from().port;
  sink = sink + m.name().size() + m.command().size() + m.file().size() + m.keys().size();
  std::ostringstream shown;
  m.show(shown);
  std::string buffer = "prefix";
  m.appendTo(buffer);
  if (buffer != "prefix" + m.toString()) fail("appendTo does not append the text form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Message parsed = Message::fromString(text);
  for (const auto& [key, value] : parsed.attributes()) {
    if (!carries(key, value)) fail("fromString gave an attribute the text form cannot carry");
  }
  if (!roundTrips(parsed)) fail("a parsed message does not survive toString and fromString");
  readAll(parsed);

  // The same bytes as key/value pairs: one attribute survives exactly when the form carries it,
  // and a message of carried attributes survives whole.
  FuzzedDataProvider pairs(data, size);
  Message carried;
  while (pairs.remaining_bytes() > 0) {
    const std::string key = pairs.ConsumeRandomLengthString(64);
    const std::string value = pairs.ConsumeRandomLengthString(256);
    Message one;
    one.attribute(key, value);
    if (roundTrips(one) != carries(key, value)) {
      fail(carries(key, value) ? "a carried attribute does not survive the text form"
                               : "an attribute the form cannot carry came back unchanged");
    }
    if (carries(key, value)) carried.attribute(key, value);
  }
  if (!roundTrips(carried)) fail("a message of carried attributes does not survive");
  readAll(carried);
  return 0;
}
