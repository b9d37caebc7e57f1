/*
 * Checks parsing, formatting, calendar fields, arithmetic and clock reading of DateTime against
 * fixed instants. Results depend on the process's time zone, so the fixture starts every test in
 * UTC, and tests that need New York switch to it themselves. Expected instants are given as epoch
 * seconds and turned into ticks by atSeconds, which keeps them independent of the parser. Failures
 * to parse or represent a time are compared as strings produced by thrown, since the class throws
 * two unrelated types.
 */
#include "apps/testresults/DateTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Duration = DateTime::Duration;
using TimePoint = DateTime::TimePoint;

constexpr const char* kUtc = "UTC0";
// The POSIX rule is spelled out: five hours behind UTC, with daylight saving from the second
// Sunday of March to the first Sunday of November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Runs each test in a time zone of its choosing and restores the process's zone afterwards.
class DateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Kept apart from the value, because an unset TZ and an empty one mean different things to the
    // C library.
    hadZone_ = zone != nullptr;
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (hadZone_) savedZone_ = zone;
    useZone(kUtc);
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the change has to be announced with
    // tzset.
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string savedZone_;
};

// What `f` throws, as "exception: <what>", "text: <text>" or "nothing".
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (const char* text) {
    return std::string("text: ") + text;
  }
  return "nothing";
}

TimePoint atSeconds(std::int64_t seconds) {
  return TimePoint(Duration(seconds * 10000000));
}

TEST_F(DateTimeTest, TextRoundTripsInBothZones) {
  // The same wall-clock text names a later instant in New York, 5 * 3600 seconds after the UTC one
  // in March.
  struct Case {
    const char* zone;
    std::string text;
    std::int64_t epochSeconds;
    std::size_t hour;
  } cases[] = {
      {kUtc, "Tue Mar 05 14:07:09 2019", 1551794829, 14},
      {kNewYork, "Tue Mar 05 14:07:09 2019", 1551794829 + 5 * 3600, 14},
      {kNewYork, "Sun Jul 07 12:00:00 2019", 1562515200, 12},  // daylight saving time
      {kNewYork, "Sun Jan 06 12:00:00 2019", 1546794000, 12},
      {kUtc, "Thu Jan 01 00:00:00 1970", 0, 0},
  };
  for (const auto& c : cases) {
    // The zone must be set before the object is built, since parsing already uses it.
    useZone(c.zone);
    DateTime dt(c.text);
    EXPECT_EQ(dt.epochSeconds(), c.epochSeconds) << c.zone << " " << c.text;
    EXPECT_EQ(dt.hour(), c.hour) << c.zone << " " << c.text;
    EXPECT_EQ(dt.time(), c.text) << c.zone;
    EXPECT_EQ(std::string(dt), c.text) << c.zone;
    // Starting from the epoch seconds checks formatting alone, so that a parsing error and an
    // opposite formatting error cannot cancel out.
    EXPECT_EQ(DateTime(atSeconds(c.epochSeconds)).time(), c.text) << c.zone;
  }
}

TEST_F(DateTimeTest, FieldsAreTheLocalCalendarFieldsUnchanged) {
  DateTime dt("Tue Mar 05 14:07:09 2019");
  // Years count from 1900 and months from 0, so 2019 reads 119 and March reads 2.
  EXPECT_EQ(dt.year(), 119u);
  EXPECT_EQ(dt.month(), 2u);
  EXPECT_EQ(dt.day(), 5u);
  EXPECT_EQ(dt.hour(), 14u);
  EXPECT_EQ(dt.minute(), 7u);
  EXPECT_EQ(dt.second(), 9u);
  useZone(kNewYork);  // the same instant is five hours earlier there
  EXPECT_EQ(dt.hour(), 9u);
  // 03:30 UTC on the 1st of January is the evening of New Year's Eve in New York.
  DateTime newYear(atSeconds(1546313400));
  // Five hours back from 03:30 crosses day, month and year at once: 22:30 on December 31, 2018.
  EXPECT_EQ(newYear.year(), 118u);
  EXPECT_EQ(newYear.month(), 11u);
  EXPECT_EQ(newYear.day(), 31u);
  EXPECT_EQ(newYear.hour(), 22u);
  EXPECT_EQ(newYear.minute(), 30u);
}

// The weekday in the output is worked out from the date, so a wrong one in the input is corrected,
// as with "Xyz" becoming "Tue".
TEST_F(DateTimeTest, ParsingIsLenientAboutWeekdayMonthAndSpacing) {
  struct Case {
    std::string text, time;
  } cases[] = {
      {"Xyz Mar 05 14:07:09 2019", "Tue Mar 05 14:07:09 2019"},
      // An unknown month counts as 0, which is December of the year before.
      {"Tue Foo 05 14:07:09 2019", "Wed Dec 05 14:07:09 2018"},
      {"Tue mar 05 14:07:09 2019", "Wed Dec 05 14:07:09 2018"},
      {"Tue Mar  5 14:07:09 2019", "Tue Mar 05 14:07:09 2019"},
      {"  Tue\tMar 5   14:7:9\n2019 and more", "Tue Mar 05 14:07:09 2019"},
      {"Tue Mar 05 14 07 09 2019", "Tue Mar 05 14:07:09 2019"},
      {"Tue Mar 05:14:07:09:2019", "Tue Mar 05 14:07:09 2019"},
      {"Mon Feb 29 12:00:00 2019", "Fri Mar 01 12:00:00 2019"},
      {"Mon Dec 31 23:59:60 2018", "Tue Jan 01 00:00:00 2019"},
  };
  for (const auto& c : cases) {
    std::string got;
    // With the parse inside thrown, an unexpected error is reported next to its input and the loop
    // goes on with the remaining cases.
    EXPECT_EQ(thrown([&] { got = DateTime(c.text).time(); }), "nothing") << c.text;
    EXPECT_EQ(got, c.time) << "input: " << c.text;
  }
  // Unknown months leave the table as it was: a known month still reads right afterwards.
  EXPECT_EQ(DateTime("Tue Mar 05 14:07:09 2019").month(), 2u);
}

TEST_F(DateTimeTest, ReportsUnreadableTextAndUnrepresentableTimes) {
  const std::string badText = "exception: invalid DateTime string";
  const std::string badTime = "text: invalid system time";
  // The year 99999999999 counts as unreadable text because it does not fit an int. The years in
  // the last two cases can be read and fail only in the conversion to a TimePoint.
  struct Case {
    std::string text, report;
  } cases[] = {
      {"", badText},
      {"Tue", badText},
      {"Tue Mar", badText},
      {"Tue Mar ", badText},
      {"Tue Mar xx 14:07:09 2019", badText},
      {"Tue Mar 05 14:07", badText},
      {"Tue Mar 05 14:07:09", badText},
      {"Tue Mar 05 14::07:09 2019", badText},
      {"Tue Mar 05 14 :07:09 2019", badText},
      {"Tue Mar 05 14:07:09 99999999999", badText},
      // Valid calendar times beyond what a TimePoint holds.
      {"Mon Jan 01 00:00:00 100000", badTime},
      {"Mon Jan 01 00:00:00 -2147483000", badTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrown([&] { DateTime dt(c.text); }), c.report) << "input: " << c.text;
  }
  // INT_MAX less 1900 still fits tm_year, so this is turned down only after mktime is called. The
  // INT_MIN month in the next check falls outside int once reduced by one and never reaches
  // mktime.
  EXPECT_EQ(thrown([] { DateTime::makeTime(INT_MAX, 1, 1, 0, 0, 0); }), badTime);
  EXPECT_EQ(thrown([] { DateTime::makeTime(2019, INT_MIN, 1, 0, 0, 0); }), badTime);
  // mktime's -1 is also one second before the epoch in UTC: a time like any other.
  EXPECT_EQ(thrown([] { DateTime dt("Wed Dec 31 23:59:59 1969"); }), "nothing");
  EXPECT_EQ(DateTime("Wed Dec 31 23:59:59 1969").epochSeconds(), -1);
  EXPECT_EQ(DateTime(DateTime::makeTime(1969, 12, 31, 23, 59, 59)).time(),
            "Wed Dec 31 23:59:59 1969");
  // In New York the same text lies 17999 seconds after the epoch, so there it does not meet
  // mktime's ambiguous -1.
  useZone(kNewYork);
  EXPECT_EQ(thrown([] { DateTime dt("Wed Dec 31 23:59:59 1969"); }), "nothing");
}

TEST_F(DateTimeTest, MakeTimeTakesTheFullYearAndMonthsFromOne) {
  EXPECT_EQ(DateTime::makeTime(2019, 3, 5, 14, 7, 9), atSeconds(1551794829));
  // Month 13 is not an error: it is normalised to January of the following year.
  EXPECT_EQ(DateTime::makeTime(2019, 13, 1, 0, 0, 0), DateTime::makeTime(2020, 1, 1, 0, 0, 0));
  useZone(kNewYork);
  // Noon in July is 16:00 UTC, four hours apart instead of five, so this fails if daylight saving
  // is not detected.
  EXPECT_EQ(DateTime::makeTime(2019, 7, 7, 12, 0, 0), atSeconds(1562515200));
  EXPECT_EQ(DateTime::makeTime(2019, 7, 7, 12, 0, 0),
            DateTime("Sun Jul 07 12:00:00 2019").timepoint());
}

TEST_F(DateTimeTest, DurationsAndArithmetic) {
  EXPECT_EQ(DateTime::makeDuration(1, 2, 3, 4).count(), 37230040000);
  EXPECT_EQ(DateTime::makeDuration(0, 0, 0, 0).count(), 0);
  // 4294967295 ms times 10000 needs more than 32 bits, which shows that the arithmetic is done in
  // 64.
  EXPECT_EQ(DateTime::makeDuration(0, 0, 0, UINT32_MAX).count(), 42949672950000);
  // 256204778 hours still fit; one more overflows and saturates.
  EXPECT_EQ(DateTime::makeDuration(256204778, 0, 0, 0).count(), 256204778LL * 36000000000);
  EXPECT_EQ(DateTime::makeDuration(256204779, 0, 0, 0), Duration::max());
  EXPECT_EQ(DateTime::makeDuration(UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX),
            Duration::max());

  const Duration hour = DateTime::makeDuration(1, 0, 0, 0);
  DateTime dt(atSeconds(1551794829));
  EXPECT_EQ((dt + hour).time(), "Tue Mar 05 15:07:09 2019");
  EXPECT_EQ((dt - hour).time(), "Tue Mar 05 13:07:09 2019");
  // The plain operators above return new objects and leave dt as it was.
  EXPECT_EQ(dt.epochSeconds(), 1551794829);

  DateTime copy = (dt += hour);
  EXPECT_EQ(dt.time(), "Tue Mar 05 15:07:09 2019");
  copy += hour;  // a copy, not a reference: dt stays
  EXPECT_EQ(dt.time(), "Tue Mar 05 15:07:09 2019");
  EXPECT_EQ(copy.time(), "Tue Mar 05 16:07:09 2019");
  // dt goes from 15:07 to 14:07 and back starts as a copy of that, so the second subtraction moves
  // only back, to 13:07.
  DateTime back = (dt -= hour);
  back -= hour;
  EXPECT_EQ(dt.time(), "Tue Mar 05 14:07:09 2019");
  EXPECT_EQ(back.time(), "Tue Mar 05 13:07:09 2019");
}

TEST_F(DateTimeTest, ComparisonsUseEveryTick) {
  const TimePoint base = atSeconds(1551794829);
  // The two instants are one tick, 100 ns, apart, so their texts are equal and only the
  // comparisons can tell them apart.
  const DateTime earlier(base), later(base + Duration(1));
  EXPECT_EQ(earlier.time(), later.time());
  struct Case {
    DateTime a, b;
    bool eq, lt;
  } cases[] = {
      {earlier, later, false, true},
      {later, earlier, false, false},
      {earlier, DateTime(base), true, false},
  };
  for (const auto& c : cases) {
    // Failures are labelled with tick counts because the texts of these times are the same.
    SCOPED_TRACE(std::to_string(c.a.timepoint().time_since_epoch().count()) + " vs " +
                 std::to_string(c.b.timepoint().time_since_epoch().count()));
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a != c.b, !c.eq);
    EXPECT_EQ(c.a < c.b, c.lt);
    EXPECT_EQ(c.a <= c.b, c.lt || c.eq);
    EXPECT_EQ(c.a > c.b, !c.lt && !c.eq);
    EXPECT_EQ(c.a >= c.b, !c.lt);
  }
}

TEST_F(DateTimeTest, EpochSecondsTruncateTowardZero) {
  EXPECT_EQ(DateTime(TimePoint(Duration(19999999))).epochSeconds(), 1);
  // Rounding down would give -2 for -1.9999999 seconds.
  EXPECT_EQ(DateTime(TimePoint(Duration(-19999999))).epochSeconds(), -1);
  EXPECT_EQ(DateTime(TimePoint(Duration(9999999))).time(), "Thu Jan 01 00:00:00 1970");
}

TEST_F(DateTimeTest, NowReadsTheClockNotTheHeldValue) {
  // The held time is far from the present, so a now() that used it would fall outside the bounds
  // below.
  const DateTime old(atSeconds(946684800));  // 2000
  const DateTime before;
  const std::string now = old.now();
  const DateTime after;
  ASSERT_EQ(now.size(), 24u) << now;
  // The text has whole seconds, and the readings on both sides are cut to seconds too, so the
  // bounds hold even when a second ends in between. In UTC no hour repeats, so the text names a
  // single instant.
  const std::int64_t seconds = DateTime(now).epochSeconds();
  EXPECT_LE(before.epochSeconds(), seconds) << now;
  EXPECT_LE(seconds, after.epochSeconds()) << now;
  EXPECT_EQ(old.time(), "Sat Jan 01 00:00:00 2000");
}

// Shifting past either end of the time range stays at that end instead of overflowing.
TEST_F(DateTimeTest, ArithmeticSaturatesAtTheEndsOfTheRange) {
  // This many hours is more than a Duration holds, so huge is Duration::max().
  const Duration huge = DateTime::makeDuration(UINT32_MAX, 0, 0, 0);
  const DateTime now;
  EXPECT_EQ((now + huge).timepoint(), TimePoint::max());
  // -2 less the maximum lies exactly one tick below the minimum; starting from -1 would reach the
  // minimum without overflow.
  EXPECT_EQ((DateTime(TimePoint(Duration(-2))) - huge).timepoint(), TimePoint::min());
  DateTime moving = now;
  EXPECT_EQ((moving += huge).timepoint(), TimePoint::max());
  // The object stays at the maximum after saturating, and taking the same maximum away leaves
  // exactly 0.
  EXPECT_EQ((moving -= huge).timepoint(), TimePoint(Duration(0)));
  EXPECT_EQ((DateTime(TimePoint::min()) + Duration(-1)).timepoint(), TimePoint::min());
}

// Beyond year 9999 the ctime form cannot hold the text.
TEST_F(DateTimeTest, TextOfTimesBeyondTheFormIsEmpty) {
  EXPECT_EQ(DateTime(TimePoint::max()).time(), "");
  // This is the last second whose year has four digits, so its text still fits.
  EXPECT_EQ(DateTime(atSeconds(253402300799)).time(), "Fri Dec 31 23:59:59 9999");
}

// Text, fields and parsing (with unknown months) on several threads at once: no shared buffer,
// no shared table that grows.
TEST_F(DateTimeTest, TextAndFieldsAreSafeOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Each thread writes only its own element and the vector is not resized, so the counters need no
  // lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        DateTime known("Tue Mar 05 14:07:09 2019");
        // t * kRounds + i differs in every round of every thread, which gives 800 distinct unknown
        // words, so a table that stored them would keep growing during the lookups.
        DateTime unknown("Tue M" + std::to_string(t * kRounds + i) + " 05 14:07:09 2019");
        if (known.time() != "Tue Mar 05 14:07:09 2019" || known.day() != 5 ||
            unknown.time() != "Wed Dec 05 14:07:09 2018" || unknown.month() != 11) {
          ++failures[t];
        }
      }
    });
  }
  // Joining comes before the counters are read, and before TearDown changes TZ, which must not
  // happen while other threads convert times.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
