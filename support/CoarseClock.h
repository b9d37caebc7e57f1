#pragma once

#include <time.h>

#include <chrono>

namespace Utilities {

// The monotonic clock at its coarse resolution (a few milliseconds): the clock behind
// std::chrono::steady_clock here, read for a few nanoseconds instead of tens (or a system
// call, where the processor's counter cannot be used). For deadlines and rates of
// milliseconds and more that are looked at on every read or block.
inline std::chrono::steady_clock::time_point coarseNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) +
                                               std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace Utilities
