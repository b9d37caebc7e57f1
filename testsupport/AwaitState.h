#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace TestSupport {

// Waits until `done()` holds, failing the test after `timeout` instead of hanging. The test's
// threads may still use its objects, so a failure ends the process.
template <typename Done>
void awaitState(Done done, const char* what,
                std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << what;
      std::abort();
    }
    std::this_thread::yield();
  }
}

}  // namespace TestSupport
