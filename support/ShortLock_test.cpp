/*
 * Checks that threads racing for the lock lose no increment, and that a waiter past its spinning
 * gets the lock once the holder releases it.
 */
#include "support/ShortLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testsupport/AwaitState.h"

using Utilities::ShortLock;
using namespace std::chrono_literals;

TEST(ShortLock, KeepsOutEveryOtherThreadWhileHeld) {
  ShortLock lock;
  size_t counter = 0;  // plain: the lock alone keeps the increments apart
  constexpr size_t kThreads = 8;
  constexpr size_t kEach = 20000;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < kEach; ++i) {
        std::lock_guard<ShortLock> held(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kEach);
  // Free again once every guard is gone; the second try fails even on the holding thread, as the
  // lock is not recursive.
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

TEST(ShortLock, AThreadThatWaitsInTheKernelIsWokenByTheUnlock) {
  ShortLock lock;
  lock.lock();
  auto waiter = std::async(std::launch::async, [&] {
    std::lock_guard<ShortLock> held(lock);
    return true;
  });
  // Without this wait the unlock could come while the waiter still spins, and the test would pass
  // with no wake-up needed.
  TestSupport::awaitState([&] { return lock.contended(); }, "the waiter spun out its turn");
  EXPECT_NE(waiter.wait_for(0s), std::future_status::ready);
  lock.unlock();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "the unlock woke nobody";
  EXPECT_TRUE(waiter.get());
  // The waiter's guard is destroyed before its future becomes ready, so this single try cannot
  // meet a held lock.
  EXPECT_TRUE(lock.try_lock()) << "the waiter let it go";
  lock.unlock();
}
