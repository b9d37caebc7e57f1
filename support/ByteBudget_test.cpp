#include "support/ByteBudget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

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

// Gives too small for every waiter wake none, yet each waiter is woken once room for it has
// come in pieces, the small one while the large one still waits.
TEST(ByteBudget, WaitersGetRoomThatComesInPieces) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.tryTake(100));
  auto large = std::async(std::launch::async, [&] { return budget.take(60); });
  TestSupport::awaitState([&] { return budget.waiting() == 1; }, "the large taker waits");
  auto small = std::async(std::launch::async, [&] { return budget.take(20); });
  TestSupport::awaitState([&] { return budget.waiting() == 2; }, "both takers wait");
  for (int i = 0; i < 4; ++i) budget.give(5);
  ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(small.get());
  EXPECT_EQ(large.wait_for(0s), std::future_status::timeout);
  for (int i = 0; i < 12; ++i) budget.give(5);
  ASSERT_EQ(large.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(large.get());
  EXPECT_EQ(budget.held(), 100u);
}

// Waiters that want the same are woken one at a time, each waking the next while room is
// left: one give of room for all of them lets every one go on.
TEST(ByteBudget, OneGiveOfRoomForAllWaitersLetsEveryOneGoOn) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.tryTake(100));
  std::vector<std::future<bool>> takers;
  for (int i = 0; i < 4; ++i) {
    takers.push_back(std::async(std::launch::async, [&] { return budget.take(10); }));
  }
  TestSupport::awaitState([&] { return budget.waiting() == 4; }, "all four takers wait");
  budget.give(40);
  for (auto& taker : takers) {
    ASSERT_EQ(taker.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(taker.get());
  }
  EXPECT_EQ(budget.held(), 100u);
}

TEST(ByteBudget, WaitEndsAtItsDeadline) {
  ByteBudget budget(1);
  ASSERT_TRUE(budget.tryTake(1));
  EXPECT_FALSE(budget.take(1, ByteBudget::Clock::now() + 20ms));
  EXPECT_EQ(budget.held(), 1u);
}

// The kept-back room is for the one taker in the lane: the others together never reach it, so
// that one can always grow into it; a second lane taker waits until the first leaves.
TEST(ByteBudget, KeptRoomIsForTheOneInTheLane) {
  ByteBudget budget(100, 40);
  const auto now = ByteBudget::Clock::now;
  EXPECT_TRUE(budget.tryTake(50));
  EXPECT_FALSE(budget.tryTake(11)) << "the open room is 60";
  EXPECT_FALSE(budget.take(11, now() + 10ms));
  bool first = false;
  EXPECT_TRUE(budget.takeInLane(5, now(), first));
  EXPECT_FALSE(first) << "it fitted in the open room: no lane needed";
  EXPECT_TRUE(budget.takeInLane(40, now(), first));
  EXPECT_TRUE(first);
  EXPECT_EQ(budget.held(), 95u);
  EXPECT_FALSE(budget.tryTake(1)) << "past the open room";
  bool second = false;
  auto waiter = std::async(std::launch::async, [&] {
    return budget.takeInLane(20, ByteBudget::Clock::now() + 10s, second);
  });
  TestSupport::awaitState([&] { return budget.waiting() == 1; }, "the second waits");
  budget.give(45);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout)
      << "room alone is not enough: the lane is taken and the open room short";
  budget.leaveLane(first);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(second);
  budget.leaveLane(second);
  EXPECT_EQ(budget.held(), 70u);
}
