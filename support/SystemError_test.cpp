#include "support/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using Utilities::systemError;

TEST(SystemError, TheSystemsWordsForACode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, "Connection refused"},
      {EFBIG, "File too large"},
      {ENOENT, "No such file or directory"},
      {ETIMEDOUT, "Connection timed out"},
      {0, "Success"},
      {123456, "Unknown error 123456"},
      {-7, "Unknown error -7"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemError(c.code), c.text) << c.code;
}

// Texts of unknown codes are made on each call; a buffer shared between threads would mix them.
TEST(SystemError, SeveralThreadsAtOnceEachGetTheirOwnText) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const int unknown = 100000 + t;
      const std::string expected = "Unknown error " + std::to_string(unknown);
      for (int i = 0; i < kCalls; ++i) {
        if (systemError(unknown) != expected) ++wrong[t];
        if (systemError(t % 2 == 0 ? EPIPE : EAGAIN) !=
            (t % 2 == 0 ? "Broken pipe" : "Resource temporarily unavailable"))
          ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
