#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "support/Export.h"

namespace Utilities {

// A count of bytes that threads hold against one bound; a taker may wait for room. A bound of
// 0 means none. Taking and giving back cost no lock while nobody waits; `close` fails every
// wait, now and later, so that threads waiting here can be ended before what they use goes.
// Any thread may call any member. Only `take` waits, for others to give back; nothing throws.
class MSGPASS_API ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ByteBudget(size_t bound = 0) : bound_(bound) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t bound() const { return bound_; }
  size_t held() const { return held_.load(); }
  int waiting() const { return waiters_.load(); }

  // Takes `n` if it fits now, closed or not.
  bool tryTake(size_t n) {
    if (bound_ == 0) return true;
    size_t now = held_.load();
    do {
      if (n > bound_ - now) return false;
    } while (!held_.compare_exchange_weak(now, now + n));
    return true;
  }

  // Takes `n` once it fits; false at `until` or when closed. More than the bound never fits.
  bool take(size_t n, Clock::time_point until = Clock::time_point::max()) {
    if (tryTake(n)) {
      if (!closed_.load()) return true;
      give(n);  // a closed budget holds nothing new
      return false;
    }
    if (n > bound_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    bool got = false;
    while (!closed_.load() && !(got = tryTake(n))) {
      if (until == Clock::time_point::max()) {
        room_.wait(lock);
      } else if (room_.wait_until(lock, until) == std::cv_status::timeout) {
        got = tryTake(n);
        break;
      }
    }
    --waiters_;
    if (got && closed_.load()) {
      give(n);
      return false;
    }
    return got;
  }

  // Gives back `n` taken before; never more than is held.
  void give(size_t n) {
    if (bound_ == 0 || n == 0) return;
    size_t now = held_.load();
    while (!held_.compare_exchange_weak(now, now - (n < now ? n : now))) {
    }
    // A waiter checks for room under the lock, so passing through it here means the waiter
    // either saw the room or is asleep and gets this notice.
    if (waiters_.load() > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      room_.notify_all();
    }
  }

  void close() {
    closed_.store(true);
    { std::lock_guard<std::mutex> lock(mutex_); }
    room_.notify_all();
  }
  bool closed() const { return closed_.load(); }

 private:
  const size_t bound_;
  std::atomic<size_t> held_{0};
  std::atomic<int> waiters_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable room_;
};

}  // namespace Utilities
