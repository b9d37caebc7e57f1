#include "support/BlockingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Utilities::BlockingQueue;
constexpr auto kTimeout = std::chrono::seconds(20);

TEST(BlockingQueue, SizeCountsEnqueuesAndDequeues) {
  BlockingQueue<int> q;
  EXPECT_EQ(q.size(), 0u);
  q.enQ(1);
  q.enQ(2);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.deQ(), 1);
  EXPECT_EQ(q.size(), 1u);
}

TEST(BlockingQueue, HoldsCopiesInOrder) {
  BlockingQueue<std::string> q;
  std::string s = "first";
  q.enQ(s);
  s = "changed";
  q.enQ(s);
  q.enQ("quit");  // a stop value is an ordinary element
  EXPECT_EQ(q.deQ(), "first");
  EXPECT_EQ(q.deQ(), "changed");
  EXPECT_EQ(q.deQ(), "quit");
}

TEST(BlockingQueue, BlockedDeQReleasedByEnQ) {
  BlockingQueue<std::string> q;
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    waiting.set_value();
    return q.deQ();
  });
  waiting.get_future().wait();
  q.enQ("hello");
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), "hello");
}

TEST(BlockingQueue, TwoConsumersOneElementReleasesExactlyOne) {
  BlockingQueue<int> q;
  BlockingQueue<int> done;
  std::thread a([&] { done.enQ(q.deQ()); });
  std::thread b([&] { done.enQ(q.deQ()); });
  q.enQ(7);
  EXPECT_EQ(done.deQ(), 7);
  // The other consumer is still waiting: only a second element releases it.
  EXPECT_EQ(done.size(), 0u);
  q.enQ(8);
  EXPECT_EQ(done.deQ(), 8);
  a.join();
  b.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingQueue, SeveralProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  BlockingQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.enQ({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto [p, i] = q.deQ();
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
