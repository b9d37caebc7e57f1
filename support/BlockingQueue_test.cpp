#include "support/BlockingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/AwaitState.h"

namespace {

using Utilities::BlockingQueue;
constexpr auto kTimeout = std::chrono::seconds(20);

using TestSupport::awaitState;

template <typename T>
void readyInTime(std::future<T>& f, const char* what) {
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << what;
    std::abort();
  }
}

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

TEST(BlockingQueue, BatchMovesInBehindWhatIsQueued) {
  BlockingQueue<std::unique_ptr<int>> q;  // move-only: nothing on the way is copied
  q.enQ(std::make_unique<int>(0));
  std::vector<std::unique_ptr<int>> batch;
  for (int i = 1; i <= 3; ++i) batch.push_back(std::make_unique<int>(i));
  q.enQAll(batch);
  EXPECT_TRUE(batch.empty());
  q.enQAll(batch);  // an empty batch adds nothing
  EXPECT_EQ(q.size(), 4u);
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(*q.deQ(), i);
}

// One batch wakes one consumer; the elements it leaves must still reach the other sleepers.
TEST(BlockingQueue, OneBatchReleasesEveryBlockedConsumer) {
  constexpr int kConsumers = 4;
  BlockingQueue<int> q;
  std::vector<std::future<int>> taken;
  for (int i = 0; i < kConsumers; ++i) {
    taken.push_back(std::async(std::launch::async, [&q] { return q.deQ(); }));
  }
  awaitState([&] { return q.waiters() == kConsumers; }, "the consumers never blocked");
  std::vector<int> batch(kConsumers);
  std::iota(batch.begin(), batch.end(), 0);
  q.enQAll(batch);
  std::set<int> got;
  for (auto& f : taken) {
    readyInTime(f, "a consumer was never woken");
    got.insert(f.get());
  }
  EXPECT_EQ(got, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(q.waiters(), 0u);
}

// Producers and consumers that keep meeting an empty queue: every element is taken exactly
// once and no consumer sleeps through one, whatever mix of single, batched and spinning calls.
TEST(BlockingQueue, ProducersAndConsumersLoseNoWakeup) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kEach = 3000;
  constexpr int kStop = -1;
  BlockingQueue<int> q;
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(std::async(std::launch::async, [&q, c] {
      std::vector<int> mine;
      for (int i = 0;; ++i) {
        // Waits that time out race the producers' wakes too; none may strand an element.
        std::optional<int> v;
        switch ((c + i) % 3) {
          case 0:
            v = q.deQ();
            break;
          case 1:
            v = q.deQSpinning(std::chrono::microseconds(5));
            break;
          default:
            while (!v)
              v = q.deQUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(20));
        }
        if (*v == kStop) return mine;
        mine.push_back(*v);
      }
    }));
  }
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(std::async(std::launch::async, [&q, p] {
      std::mt19937 gen(static_cast<unsigned>(p));
      std::vector<int> batch;
      for (int i = 0; i < kEach;) {
        if (gen() % 2 == 0) {
          q.enQ(p * kEach + i++);
          continue;
        }
        for (int n = static_cast<int>(gen() % 5) + 1; n > 0 && i < kEach; --n) {
          batch.push_back(p * kEach + i++);
        }
        q.enQAll(batch);
      }
    }));
  }
  for (auto& f : producers) readyInTime(f, "a producer did not finish");
  std::vector<int> stops(kConsumers, kStop);
  q.enQAll(stops);  // one batch must reach every consumer still asleep
  std::vector<int> all;
  for (auto& f : consumers) {
    readyInTime(f, "a consumer slept through an element");
    const std::vector<int> mine = f.get();
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kEach);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(BlockingQueue, SpinningConsumerTakesWhatIsThereOrBlocksUntilItComes) {
  BlockingQueue<std::string> q;
  q.enQ("ready");
  EXPECT_EQ(q.deQSpinning(std::chrono::seconds(100)), "ready");  // no waiting when there is one
  auto later =
      std::async(std::launch::async, [&q] { return q.deQSpinning(std::chrono::microseconds(50)); });
  // The spin is bounded: the consumer goes to sleep, and an element still wakes it.
  awaitState([&] { return q.waiters() == 1; }, "the spinning consumer never blocked");
  q.enQ("late");
  readyInTime(later, "the spinning consumer was not woken");
  EXPECT_EQ(later.get(), "late");
}

TEST(BlockingQueue, TimedConsumerGivesUpAtItsTimeOrTakesWhatCame) {
  using std::chrono::steady_clock;
  BlockingQueue<std::string> q;
  EXPECT_FALSE(q.deQUntil(steady_clock::now()));  // a past time only looks
  const auto until = steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(q.deQUntil(until));
  EXPECT_GE(steady_clock::now(), until);
  q.enQ("there");
  EXPECT_EQ(q.deQUntil(steady_clock::now() - std::chrono::seconds(1)), "there");
  // A wait that has not yet ended is woken by the element, long before its time.
  auto waiting = std::async(std::launch::async, [&q] {
    return q.deQUntil(steady_clock::now() + std::chrono::hours(1), std::chrono::microseconds(50));
  });
  awaitState([&] { return q.waiters() == 1; }, "the timed consumer never blocked");
  q.enQ("late");
  readyInTime(waiting, "the timed consumer was not woken");
  EXPECT_EQ(waiting.get(), "late");
}

}  // namespace
