#pragma once

#include <atomic>

namespace Utilities {

// Lets the processor know that this thread spins, so the other thread of its core runs on.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A lock for sections of a few dozen instructions that two threads meet on all the time, such
// as a queue's push and its take-all. A thread that finds it taken spins a little first, for
// the holder leaves within that, and only then waits in the kernel: a plain mutex waits at
// once, and both sides then pay a system call, and a wake-up, for a section far shorter.
// Meets the standard Lockable requirements, so it goes with std::lock_guard.
class ShortLock {
 public:
  ShortLock() = default;
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  bool try_lock() {
    int free = Free;
    return state_.compare_exchange_strong(free, Held, std::memory_order_acquire);
  }

  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) == Free && try_lock()) return;
      cpuRelax();
    }
    // Marked as waited for, so the holder's unlock wakes us.
    while (state_.exchange(Waited, std::memory_order_acquire) != Free) {
      state_.wait(Waited, std::memory_order_relaxed);
    }
  }

  void unlock() {
    if (state_.exchange(Free, std::memory_order_release) == Waited) state_.notify_one();
  }

  // Whether a thread that spun out its turn waits, or may wait, in the kernel.
  bool contended() const { return state_.load(std::memory_order_relaxed) == Waited; }

 private:
  static constexpr int Free = 0;
  static constexpr int Held = 1;
  static constexpr int Waited = 2;  // held, and somebody may wait in the kernel for it
  // About a microsecond of spinning: several times the sections it guards.
  static constexpr int kSpins = 64;

  std::atomic<int> state_{Free};
};

}  // namespace Utilities
