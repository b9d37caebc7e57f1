/*
 * Checks the byte count on one thread, then `take` blocking on a second. The blocking test polls
 * waiting() before it gives back or closes: a taker is counted there only after its first try has
 * failed, so it cannot have skipped the wait path.
 */
#include "support/ByteBudget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testsupport/AwaitState.h"

using Utilities::ByteBudget;
using namespace std::chrono_literals;

TEST(ByteBudget, TakesWhatFitsAndNoMore) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.tryTake(60));
  // With 60 of 100 held, 41 is one too many; the refusal changes nothing, so the 40 left then fit
  // exactly.
  EXPECT_FALSE(budget.tryTake(41));
  EXPECT_TRUE(budget.tryTake(40));
  budget.give(70);
  EXPECT_EQ(budget.held(), 30u);
  budget.give(1000);  // more than is held empties it, never wraps
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.take(101, ByteBudget::Clock::now() + 10s)) << "beyond the bound at once";
  ByteBudget unbounded;
  EXPECT_TRUE(unbounded.tryTake(size_t{1} << 60));
}

TEST(ByteBudget, WaiterGetsRoomWhenGivenBackOrFailsWhenClosed) {
  ByteBudget budget(10);
  ASSERT_TRUE(budget.tryTake(10));
  auto waiter = std::async(std::launch::async, [&] { return budget.take(5); });
  TestSupport::awaitState([&] { return budget.waiting() == 1; }, "the taker waits");
  budget.give(5);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // The 5 still held plus the waiter's 5.
  EXPECT_EQ(budget.held(), 10u);

  auto closedOut = std::async(std::launch::async, [&] { return budget.take(1); });
  TestSupport::awaitState([&] { return budget.waiting() == 1; }, "the taker waits");
  budget.close();
  ASSERT_EQ(closedOut.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(closedOut.get());
  // Zero bytes fit even a full budget, so only the closed flag can refuse this.
  EXPECT_FALSE(budget.take(0)) << "closed for later takers too";
  budget.give(10);
  EXPECT_FALSE(budget.take(3)) << "room does not reopen it";
  EXPECT_EQ(budget.held(), 0u) << "a refused take holds nothing";
}

TEST(ByteBudget, WaitEndsAtItsDeadline) {
  ByteBudget budget(1);
  ASSERT_TRUE(budget.tryTake(1));
  EXPECT_FALSE(budget.take(1, ByteBudget::Clock::now() + 20ms));
  EXPECT_EQ(budget.held(), 1u);
}
