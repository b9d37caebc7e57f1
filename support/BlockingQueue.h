#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace Utilities {

// An unbounded FIFO that any number of threads may fill and drain at once.
// `deQ` blocks while the queue is empty; there is no time-out and no close:
// owners stop their consumers by enqueuing a stop value of their own.
// Neither copyable nor movable; owners hold it by value and hand out pointers.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void enQ(const T& t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(t);
    }
    // Notify after unlocking so the woken consumer does not block on the mutex at once.
    ready_.notify_one();
  }

  void enQ(T&& t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(t));
    }
    ready_.notify_one();
  }

  T deQ() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    // A copy that throws leaves the element in the queue; a non-throwing move is taken as is.
    T temp = std::move_if_noexcept(items_.front());
    items_.pop_front();
    return temp;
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
    return n;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::deque<T> items_;
  std::mutex mutex_;
  std::condition_variable ready_;
};

}  // namespace Utilities
