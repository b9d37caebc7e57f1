/*
 * Converts between local calendar time, ctime-style text and a count of 100 ns ticks since the
 * epoch. Parsed text and makeTime both end in fromLocal, which lets mktime apply the time zone and
 * rejects what the tick count cannot hold. Text and fields go the other way, from ticks through
 * whole seconds to the C library's reentrant calls. Arithmetic passes through shifted, which
 * saturates, while comparisons work on the ticks directly.
 */
#include "apps/testresults/DateTime.h"

#include <climits>
#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace {

using Duration = DateTime::Duration;
using TimePoint = DateTime::TimePoint;

constexpr std::int64_t kTicksPerSecond = 10000000;
// Division rounds toward zero, so multiplying any second count within these two limits by
// kTicksPerSecond stays within 64 bits.
constexpr std::int64_t kMaxSeconds = Duration::max().count() / kTicksPerSecond;
constexpr std::int64_t kMinSeconds = Duration::min().count() / kTicksPerSecond;
constexpr const char* kInvalidText = "invalid DateTime string";

// The cast drops the fraction toward zero, also before the epoch: -19999999 ticks give -1, not -2.
std::time_t toSeconds(const TimePoint& tp) {
  return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
}

TimePoint clockReading() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

std::string ctimeText(std::time_t seconds) {
  // The ctime form takes 24 characters, a line break and the terminating null, 26 in all.
  char buffer[26] = {};
  if (ctime_r(&seconds, buffer) == nullptr) return {};
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The C library pads a one-digit day with a blank; the text form has a leading zero.
  if (text.size() > 8 && text[8] == ' ') text[8] = '0';
  return text;
}

std::tm localFields(const TimePoint& tp) {
  std::time_t seconds = toSeconds(tp);
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return fields;
}

// An unknown word counts as 0; the table is never changed, so concurrent lookups are safe.
int monthNumber(const std::string& word) {
  static const std::unordered_map<std::string, int> months = {
      {"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},  {"May", 5},  {"Jun", 6},
      {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12},
  };
  auto found = months.find(word);
  return found == months.end() ? 0 : found->second;
}

// The local calendar time as a TimePoint; `month0` counts from 0 and fields out of range are
// normalised. Times beyond the range of TimePoint have no representation either.
TimePoint fromLocal(long long year, long long month0, int day, int hour, int minute, int second) {
  // The subtraction is done in long long and checked before narrowing, so even the smallest int as
  // a year is rejected rather than wrapped.
  long long tmYear = year - 1900;
  if (tmYear < INT_MIN || tmYear > INT_MAX || month0 < INT_MIN || month0 > INT_MAX) {
    throw "invalid system time";
  }
  std::tm fields{};
  fields.tm_year = static_cast<int>(tmYear);
  fields.tm_mon = static_cast<int>(month0);
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative flag makes mktime work out whether daylight saving applies; 0 would read summer
  // times as standard time.
  fields.tm_isdst = -1;
  // -1 is also the second before the epoch; only an untouched day of the week tells failure.
  fields.tm_wday = -1;
  std::time_t seconds = std::mktime(&fields);
  const bool failed = seconds == -1 && fields.tm_wday == -1;
  // The range check must precede the multiplication below: the year 100000 fits a 64-bit time_t,
  // but its ticks would overflow.
  if (failed || seconds > kMaxSeconds || seconds < kMinSeconds) {
    throw "invalid system time";
  }
  return TimePoint(Duration(static_cast<std::int64_t>(seconds) * kTicksPerSecond));
}

// The time point moved by `ticks` (backwards with `back`); a result beyond the range of
// TimePoint stays at its end instead of overflowing.
TimePoint shifted(const TimePoint& tp, std::int64_t ticks, bool back = false) {
  std::int64_t result;
  const std::int64_t from = tp.time_since_epoch().count();
  const bool overflow = back ? __builtin_sub_overflow(from, ticks, &result)
                             : __builtin_add_overflow(from, ticks, &result);
  // The direction of the move picks the end: subtracting a positive count gives false != true, so
  // the result is the minimum, and subtracting a negative one gives the maximum.
  if (overflow) return (ticks < 0) != back ? TimePoint::min() : TimePoint::max();
  return TimePoint(Duration(result));
}

}  // namespace

DateTime::DateTime() : tp_(clockReading()) {}

DateTime::DateTime(std::string text) {
  std::istringstream in(text);
  // The classic locale keeps number parsing independent of the global locale's digit grouping.
  in.imbue(std::locale::classic());
  std::string weekday, month;
  in >> weekday >> month;
  // good() is also false at end of input, so "Tue Mar" is rejected here, while "Tue Mar " fails at
  // the day.
  if (!in.good()) throw std::invalid_argument(kInvalidText);
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  for (int* field : {&day, &hour, &minute, &second, &year}) {
    // Only one colon directly after the previous number is skipped. In "14 :07" peek sees the
    // blank, so the read then meets the colon and fails. Text after the year is never looked at.
    if (in.peek() == ':') in.get();
    // A missing or malformed number leaves the field undefined: reject the text.
    if (!(in >> *field)) throw std::invalid_argument(kInvalidText);
  }
  tp_ = fromLocal(year, monthNumber(month) - 1, day, hour, minute, second);
}

DateTime::DateTime(const TimePoint& tp) : tp_(tp) {}

std::string DateTime::now() const {
  return ctimeText(toSeconds(clockReading()));
}

std::string DateTime::time() const {
  return ctimeText(toSeconds(tp_));
}

DateTime::operator std::string() const {
  return time();
}

DateTime::TimePoint DateTime::timepoint() const {
  return tp_;
}

std::int64_t DateTime::epochSeconds() const {
  return toSeconds(tp_);
}

std::size_t DateTime::year() const {
  return localFields(tp_).tm_year;
}
std::size_t DateTime::month() const {
  return localFields(tp_).tm_mon;
}
std::size_t DateTime::day() const {
  return localFields(tp_).tm_mday;
}
std::size_t DateTime::hour() const {
  return localFields(tp_).tm_hour;
}
std::size_t DateTime::minute() const {
  return localFields(tp_).tm_min;
}
std::size_t DateTime::second() const {
  return localFields(tp_).tm_sec;
}

DateTime::Duration DateTime::makeDuration(std::uint32_t hours, std::uint32_t minutes,
                                          std::uint32_t seconds, std::uint32_t milliseconds) {
  // The sum is in milliseconds and cannot overflow 64 unsigned bits even with all arguments at
  // their maximum. One hour, 2 minutes, 3 seconds and 4 ms make 3723004 ms, or 37230040000 ticks.
  std::uint64_t total = std::uint64_t{hours} * 3600000 + std::uint64_t{minutes} * 60000 +
                        std::uint64_t{seconds} * 1000 + milliseconds;
  // The limit is in milliseconds, 10000 ticks each, so the check comes before the multiplication
  // that could overflow.
  constexpr std::uint64_t kLimit = Duration::max().count() / 10000;
  if (total > kLimit) return Duration::max();
  return Duration(static_cast<std::int64_t>(total) * 10000);
}

DateTime::TimePoint DateTime::makeTime(int year, int month, int day, int hour, int minute,
                                       int second) {
  // Widening before the subtraction keeps INT_MIN - 1 representable, so fromLocal can reject it.
  return fromLocal(year, static_cast<long long>(month) - 1, day, hour, minute, second);
}

DateTime DateTime::operator+(const Duration& d) const {
  return DateTime(shifted(tp_, d.count()));
}
DateTime DateTime::operator-(const Duration& d) const {
  // The count is passed with a flag instead of negated, because the smallest 64-bit value has no
  // positive counterpart.
  return DateTime(shifted(tp_, d.count(), true));
}

DateTime DateTime::operator+=(const Duration& d) {
  tp_ = shifted(tp_, d.count());
  return *this;
}

DateTime DateTime::operator-=(const Duration& d) {
  tp_ = shifted(tp_, d.count(), true);
  return *this;
}

bool DateTime::operator==(const DateTime& other) const {
  return tp_ == other.tp_;
}
bool DateTime::operator!=(const DateTime& other) const {
  return tp_ != other.tp_;
}
bool DateTime::operator<(const DateTime& other) const {
  return tp_ < other.tp_;
}
bool DateTime::operator<=(const DateTime& other) const {
  return tp_ <= other.tp_;
}
bool DateTime::operator>(const DateTime& other) const {
  return tp_ > other.tp_;
}
bool DateTime::operator>=(const DateTime& other) const {
  return tp_ >= other.tp_;
}
