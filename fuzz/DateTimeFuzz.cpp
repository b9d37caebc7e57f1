// DateTime text: parsing any text either gives an instant or throws what DateTime documents,
// and the text of a parsed instant parses back to it. The first byte picks the time zone: UTC
// or one with daylight saving time, where an hour that repeats reads back as either instant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "apps/testresults/DateTime.h"

namespace {

constexpr const char* kUtc = "UTC0";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

void useZone(const char* zone) {
  static const char* current = nullptr;
  if (zone == current) return;
  setenv("TZ", zone, 1);
  tzset();
  current = zone;
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "datetime: %s: \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool summerTime = (data[0] & 1) != 0;
  useZone(summerTime ? kNewYork : kUtc);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  DateTime parsed;
  try {
    parsed = DateTime(text);
  } catch (const std::exception&) {
    return 0;  // unreadable text
  } catch (const char* what) {
    // The documented report of a calendar time with no representation.
    if (std::strcmp(what, "invalid system time") != 0) fail("unexpected text thrown", what);
    return 0;
  }
  // The calendar fields of any instant it gives can be read.
  volatile std::size_t fields = parsed.year() + parsed.month() + parsed.day() + parsed.hour() +
                                parsed.minute() + parsed.second();
  (void)fields;

  const std::string printed = parsed.time();
  if (printed.empty()) return 0;  // a year the ctime form cannot show
  DateTime again;
  try {
    again = DateTime(printed);
  } catch (...) {
    fail("the text of a parsed time does not parse", printed);
  }
  if (again == parsed) return 0;
  if (summerTime && again.time() == printed) return 0;  // the other instant of a repeated hour
  fail("the text of a parsed time reads back as another instant", printed);
}
