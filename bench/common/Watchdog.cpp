#include "bench/common/Watchdog.h"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

namespace BenchCommon {

Watchdog& Watchdog::instance() {
  // Never destroyed: its detached thread may use it until the very end.
  static Watchdog* dog = new Watchdog;
  return *dog;
}

Watchdog::Watchdog() {
  std::thread([this] { loop(); }).detach();
}

void Watchdog::arm(double seconds, std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    line_ = std::move(line);
    due_ = Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  changed_.notify_all();
}

void Watchdog::disarm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  changed_.notify_all();
}

void Watchdog::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point due = due_;
    changed_.wait_until(lock, due);
    // Armed again meanwhile: a later deadline counts, not this one.
    if (armed_ && due_ == due && Clock::now() >= due) {
      std::fprintf(stderr, "%s\n", line_.c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(3);
    }
  }
}

}  // namespace BenchCommon
