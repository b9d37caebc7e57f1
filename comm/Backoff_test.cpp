/*
 * Checks the retry timing by passing Backoff made-up time points, so no test sleeps or depends on
 * how fast it runs. One test walks tables of failures through a fresh Backoff per case, the other
 * checks that ending a series reports its length and clears its state.
 */
#include "comm/Backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using MsgPassingCommunication::Sending::Backoff;
using std::chrono::milliseconds;

// Each case: failures at these times (ms after the first), and the pause each one gets before
// the next try, -1 when the tries are over and the messages are reported.
struct Case {
  const char* what;
  milliseconds window;
  milliseconds latest;  // the stop grace's end, after the first failure (0: none)
  // Failures and pauses are paired by index, so both lists need the same length.
  std::vector<long> failures;
  std::vector<long> pauses;
};

TEST(Backoff, PausesDoubleToTheLastAndEndWithTheWindowOrTheGrace) {
  // Each failure time is the previous one plus its pause, as if every try failed at once: 150 +
  // 200 gives 350. In the long window, 3550 + 1000 is still below 5000, but 4550 + 1000 is not.
  // With the grace, the third try would start at 350, past 200.
  const std::vector<Case> cases = {
      {"no window: reported at once", milliseconds(0), milliseconds(0), {0}, {-1}},
      {"doubling up to a second",
       milliseconds(5000),
       milliseconds(0),
       {0, 50, 150, 350, 750, 1550, 2550, 3550},
       {50, 100, 200, 400, 800, 1000, 1000, 1000}},
      {"a try that would start after the window ends them",
       milliseconds(5000),
       milliseconds(0),
       {0, 50, 150, 350, 750, 1550, 2550, 3550, 4550},
       {50, 100, 200, 400, 800, 1000, 1000, 1000, -1}},
      {"a window shorter than the first pause", milliseconds(40), milliseconds(0), {0}, {-1}},
      {"the stop grace ends them first",
       milliseconds(5000),
       milliseconds(200),
       {0, 50, 150},
       {50, 100, -1}},
  };
  for (const Case& c : cases) {
    Backoff backoff;
    const Backoff::Clock::time_point t0 = Backoff::Clock::now();
    const Backoff::Clock::time_point latest =
        c.latest.count() == 0 ? Backoff::Clock::time_point::max() : t0 + c.latest;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const auto at = t0 + milliseconds(c.failures[i]);
      const bool again = backoff.failed(at, c.window, latest);
      EXPECT_EQ(again, c.pauses[i] >= 0) << c.what << ", failure " << i;
      // retryAt is checked only after a true result, because a refused failure leaves it
      // unchanged.
      if (again) {
        EXPECT_EQ(backoff.retryAt() - at, milliseconds(c.pauses[i])) << c.what << ", " << i;
      }
    }
  }
}

TEST(Backoff, EndingTellsHowLongItTriedAndStartsAfresh) {
  Backoff backoff;
  const auto t0 = Backoff::Clock::now();
  EXPECT_FALSE(backoff.end(t0).has_value());  // never failed: nothing to tell
  ASSERT_TRUE(backoff.failed(t0, milliseconds(5000)));
  // A second failure must not move the start of the series: the 120 ms below count from t0, not
  // from here.
  ASSERT_TRUE(backoff.failed(t0 + milliseconds(50), milliseconds(5000)));
  const std::optional<Backoff::Clock::duration> tried = backoff.end(t0 + milliseconds(120));
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(*tried, milliseconds(120));
  EXPECT_FALSE(backoff.trying());
  // This lies beyond the first window, which ended at 5000 ms. Had end() kept the old state, the
  // call would return false, and the pause would have grown to 200 ms instead of restarting at 50.
  const auto t1 = t0 + milliseconds(10000);
  ASSERT_TRUE(backoff.failed(t1, milliseconds(5000)));
  EXPECT_EQ(backoff.retryAt() - t1, Backoff::FirstRetry);
}

}  // namespace
