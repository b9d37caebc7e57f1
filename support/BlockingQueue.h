#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Utilities {

// An unbounded FIFO that any number of threads may fill and drain at once.
// `deQ` blocks while the queue is empty, `deQUntil` at most until a time; there is no close:
// owners stop their consumers by enqueuing a stop value of their own.
// Neither copyable nor movable; owners hold it by value and hand out pointers.
// Only the `deQ` calls wait for an element; every call may wait briefly for the lock. Only
// allocation or T's copy and move throw, leaving the queue as it was (`enQAll` says more).
//
// Wakes are counted: a producer notifies only when some consumer is blocked and not yet
// signalled, so a busy consumer costs its producers no system call. A batch wakes at most
// one consumer; a consumer that leaves elements behind for other blocked ones wakes the next.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void enQ(const T& t) {
    std::unique_lock<std::mutex> lock(mutex_);
    items_.push_back(t);
    wakeOne(lock);
  }

  void enQ(T&& t) {
    std::unique_lock<std::mutex> lock(mutex_);
    items_.push_back(std::move(t));
    wakeOne(lock);
  }

  // Moves every element of `batch` to the back in order, under one lock; `batch` is left
  // empty with its capacity, for reuse. Should a push throw, what was moved stays queued.
  void enQAll(std::vector<T>& batch) {
    if (batch.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      for (T& t : batch) items_.push_back(std::move(t));
    } catch (...) {
      wakeOne(lock);  // the part already queued must not wait unseen
      throw;
    }
    batch.clear();
    wakeOne(lock);
  }

  // As `deQ`, but an empty queue is first watched for up to `most` before the consumer
  // blocks: an element that comes soon spares it a sleep and a wake. It costs the CPU that
  // long, so `most` should stay in the tens of microseconds.
  T deQSpinning(std::chrono::nanoseconds most) {
    spinWhileEmpty(std::chrono::steady_clock::now() + most);
    return deQ();
  }

  T deQ() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      ++waiting_;
      ready_.wait(lock);
      --waiting_;
      // Every return retires a signal, a spurious one too: signals then never outnumber the
      // waiters released or about to be, so a skipped notify never strands a sleeper.
      if (signalled_ > 0) --signalled_;
    }
    return takeFront(lock);
  }

  // As `deQ`, but gives up at `until`: empty then. An element that is there when the wait
  // ends is taken, even if the time has passed meanwhile; a past `until` only looks. As in
  // `deQSpinning`, an empty queue can first be watched for up to `spin`.
  std::optional<T> deQUntil(std::chrono::steady_clock::time_point until,
                            std::chrono::nanoseconds spin = std::chrono::nanoseconds(0)) {
    if (spin.count() > 0) spinWhileEmpty(std::min(until, std::chrono::steady_clock::now() + spin));
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      ++waiting_;
      ready_.wait_until(lock, until);
      --waiting_;
      if (signalled_ > 0) --signalled_;  // as in deQ, a time-out too
    }
    return std::optional<T>(takeFront(lock));
  }

  // Moves every queued element to the back of `out` at once, without waiting; how many.
  size_t takeAll(std::deque<T>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = items_.size();
    if (out.empty()) {
      out.swap(items_);
    } else {
      for (T& t : items_) out.push_back(std::move(t));
      items_.clear();
    }
    count_.store(0, std::memory_order_relaxed);
    return n;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Consumers blocked in `deQ` right now, signalled or not.
  size_t waiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  // A copy that throws leaves the element in the queue; a non-throwing move is taken as is.
  T takeFront(std::unique_lock<std::mutex>& lock) {
    T temp = std::move_if_noexcept(items_.front());
    items_.pop_front();
    wakeOne(lock);
    return temp;
  }

  // Called with `lock` held on mutex_, which it releases. Notifies after unlocking so the
  // woken consumer does not block on the mutex at once.
  void wakeOne(std::unique_lock<std::mutex>& lock) {
    count_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = !items_.empty() && waiting_ > signalled_;
    if (wake) ++signalled_;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  void spinWhileEmpty(std::chrono::steady_clock::time_point until) {
    for (unsigned i = 1; count_.load(std::memory_order_relaxed) == 0; ++i) {
      relax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }

  // A pause that tells the core we are spinning, where the processor has one.
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::deque<T> items_;
  std::atomic<size_t> count_{0};  // items_.size() for spinners, who look without the lock
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t waiting_ = 0;    // consumers inside ready_.wait
  size_t signalled_ = 0;  // notifications not yet taken up by a returning waiter
};

}  // namespace Utilities
