#pragma once

// Ends the process when a run overruns, so no wait in it can hang the program. One watchdog
// thread serves the process: it starts at the first instance() call and is detached, living
// until the process ends (it may still be waiting at exit). arm() sets the deadline and the line
// to print, replacing any earlier one; disarm() clears it. At a deadline still armed the line
// goes to standard error, both standard streams are flushed, and the process ends with
// _exit(3). Any thread may arm and disarm.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace BenchCommon {

class Watchdog {
 public:
  static Watchdog& instance();

  void arm(double seconds, std::string line);
  void disarm();

 private:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::string line_;
  Clock::time_point due_;
};

}  // namespace BenchCommon
