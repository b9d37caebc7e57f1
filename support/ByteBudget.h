#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "support/Export.h"
#include "support/Processor.h"

namespace Utilities {

// A count of bytes that threads hold against one bound; a taker may wait for room. A bound of
// 0 means none. Taking and giving back cost no lock while nobody waits; `close` fails every
// wait, now and later, so that threads waiting here can be ended before what they use goes.
// Any thread may call any member. Only `take` waits, for others to give back; nothing throws.
//
// The last `kept` bytes of the bound are kept back for one taker at a time, the one in the
// lane (see takeInLane): the others together never hold more than bound - kept, so the one in
// the lane can always grow by `kept` without waiting for anybody.
class MSGPASS_API ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ByteBudget(size_t bound = 0, size_t kept = 0)
      : bound_(bound), open_(bound - (kept < bound ? kept : bound)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t bound() const { return bound_; }
  size_t held() const { return held_.load(); }
  int waiting() const { return waiters_.load(); }

  // Takes `n` if it fits now outside the kept-back room, closed or not.
  bool tryTake(size_t n) { return tryTakeWithin(n, open_); }

  // Takes `n` once it fits outside the kept-back room; false at `until` or when closed. More
  // than that room never fits.
  bool take(size_t n, Clock::time_point until = Clock::time_point::max()) {
    bool lane = false;
    return takeWithin(n, until, nullptr, lane);
  }

  // As `take`, but once the open room is short this taker enters the lane, when nobody else
  // is in it, and may then use the kept-back room too; `lane` tells whether it is in it. It
  // stays there until it calls leaveLane, which it must before it goes.
  bool takeInLane(size_t n, Clock::time_point until, bool& lane) {
    return takeWithin(n, until, &lane, lane);
  }
  void leaveLane(bool& lane) {
    if (!lane) return;
    lane = false;
    laneTaken_.store(false);
    wake();
  }

  // Gives back `n` taken before; never more than is held.
  void give(size_t n) {
    if (bound_ == 0 || n == 0) return;
    size_t now = held_.load();
    while (!held_.compare_exchange_weak(now, now - (n < now ? n : now))) {
    }
    wake();
  }

  void close() {
    closed_.store(true);
    { std::lock_guard<std::mutex> lock(mutex_); }
    room_.notify_all();
  }
  bool closed() const { return closed_.load(); }

 private:
  bool tryTakeWithin(size_t n, size_t most) {
    if (bound_ == 0) return true;
    size_t now = held_.load();
    do {
      if (now > most || n > most - now) return false;
    } while (!held_.compare_exchange_weak(now, now + n));
    return true;
  }

  // One try: the open room, else the lane's.
  bool tryTakeAny(size_t n, bool* wantsLane, bool& lane) {
    if (tryTakeWithin(n, open_)) return true;
    if (wantsLane == nullptr) return false;
    if (!lane) {
      bool taken = false;
      lane = laneTaken_.compare_exchange_strong(taken, true);
    }
    return lane && tryTakeWithin(n, bound_);
  }

  bool takeWithin(size_t n, Clock::time_point until, bool* wantsLane, bool& lane) {
    if (tryTakeAny(n, wantsLane, lane)) {
      if (!closed_.load()) return true;
      give(n);  // a closed budget holds nothing new
      return false;
    }
    if (n > (wantsLane != nullptr ? bound_ : open_)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    // Before the first look under the lock, so a giver that frees room after it sees this.
    if (n < leastWanted_.load()) leastWanted_.store(n);
    if (n > mostWanted_.load()) mostWanted_.store(n);
    if (wantsLane != nullptr) ++laneWaiters_;
    bool got = false;
    bool slept = false;
    while (!closed_.load() && !(got = tryTakeAny(n, wantsLane, lane))) {
      slept = true;
      if (until == Clock::time_point::max()) {
        room_.wait(lock);
      } else if (room_.wait_until(lock, until) == std::cv_status::timeout) {
        got = tryTakeAny(n, wantsLane, lane);
        break;
      }
    }
    if (wantsLane != nullptr) --laneWaiters_;
    if (--waiters_ == 0) {
      leastWanted_.store(SIZE_MAX);
      mostWanted_.store(0);
    }
    lock.unlock();  // giving back, below, may wake others
    if (got && slept)
      Processor::stepOffIfWokenHere(wakerProcessor_.load(std::memory_order_relaxed));
    if (got && closed_.load()) {
      give(n);
      return false;
    }
    // Woken alone, this taker passes the wake on while room is left for the next.
    if (got) wake();
    return got;
  }

  void wake() {
    // A waiter checks for room under the lock, so passing through it here means the waiter
    // either saw the room or is asleep and gets this notice. Waiters that all want more than
    // there is now are left asleep: many of them woken for every small give would cost more
    // than the room they wait for. The least wanted may be a past waiter's, only smaller, and
    // the most wanted a past one's, only larger.
    if (waiters_.load() == 0 || leastWanted_.load() > bound_ - std::min(held_.load(), bound_)) {
      return;
    }
    wakerProcessor_.store(static_cast<int16_t>(Processor::current()), std::memory_order_relaxed);
    { std::lock_guard<std::mutex> lock(mutex_); }
    // When every waiter wants the same and none may use the lane, one fits if any does: one
    // is woken, and it wakes the next once it has its room. Else all look.
    if (leastWanted_.load() == mostWanted_.load() && laneWaiters_.load() == 0) {
      room_.notify_one();
    } else {
      room_.notify_all();
    }
  }

  const size_t bound_;
  const size_t open_;  // the bound less the kept-back room
  // A cache line apart from the bound, which every taker and giver reads: takers and givers
  // on other threads write the count all the time (a receiving owner spent half its time
  // handing out a message waiting for the bound's line).
  alignas(64) std::atomic<size_t> held_{0};
  std::atomic<bool> laneTaken_{false};
  std::atomic<int> waiters_{0};
  // Bounds on what the waiters want, and how many of them may use the lane: changed under
  // mutex_, read by wake without it.
  std::atomic<size_t> leastWanted_{SIZE_MAX};
  std::atomic<size_t> mostWanted_{0};
  std::atomic<int> laneWaiters_{0};
  std::atomic<bool> closed_{false};
  // Where the latest wake came from; short, so that it fits beside the flag above.
  std::atomic<int16_t> wakerProcessor_{-1};
  std::mutex mutex_;
  std::condition_variable room_;
};

}  // namespace Utilities
