#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

// One instant of the system clock at 100 ns resolution. Text is the 24-character ctime form in
// the local time zone ("Tue Mar 05 14:07:09 2019", day always two digits) at one-second
// resolution; calendar fields are those of the local time. Every operation works on buffers of
// its own, so text, field and parsing operations may run on several threads at once.
// A time whose text does not fit the ctime form (a year beyond 9999) gives an empty text.
class DateTime {
 public:
  using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

  // The system clock's reading now.
  DateTime();
  // Parses "<weekday> <month> <day> <hh>:<mm>:<ss> <year>" in local time; the weekday is not
  // checked, an unknown month counts as 0 (December of the year before) and out-of-range fields
  // are normalised. Throws an std::invalid_argument "invalid DateTime string" when the two words
  // or any of the five numbers cannot be read, and the character pointer "invalid system time"
  // when the calendar time has no representation.
  explicit DateTime(std::string text);
  explicit DateTime(const TimePoint& tp);

  // The ctime text of the clock's reading at the call; the held value is not used.
  std::string now() const;
  std::string time() const;
  operator std::string() const;

  TimePoint timepoint() const;
  std::int64_t epochSeconds() const;
  // Fields of the local calendar time, unchanged: years since 1900, month 0..11, day 1..31.
  std::size_t year() const;
  std::size_t month() const;
  std::size_t day() const;
  std::size_t hour() const;
  std::size_t minute() const;
  std::size_t second() const;

  // A total beyond the range of Duration gives Duration::max().
  static Duration makeDuration(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds,
                               std::uint32_t milliseconds);
  // A local calendar time: the full year and month 1..12. Throws "invalid system time" as a
  // character pointer when it has no representation as a TimePoint.
  static TimePoint makeTime(int year, int month, int day, int hour, int minute, int second);

  DateTime operator+(const Duration& d) const;
  DateTime operator-(const Duration& d) const;
  // Both change this object and return a copy of it, not a reference.
  DateTime operator+=(const Duration& d);
  DateTime operator-=(const Duration& d);

  bool operator==(const DateTime& other) const;
  bool operator!=(const DateTime& other) const;
  bool operator<(const DateTime& other) const;
  bool operator<=(const DateTime& other) const;
  bool operator>(const DateTime& other) const;
  bool operator>=(const DateTime& other) const;

 private:
  TimePoint tp_;
};
