/*
 * Compares systemError with literal texts, first one code at a time, then from eight threads at
 * once, where mismatches are counted per thread and asserted after the join.
 */
#include "support/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using Utilities::systemError;

// The literals are glibc's untranslated wording; another C library may word 0 or an unknown code
// differently.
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

// How many of `calls` texts of `code` differ from `expected`.
int wrongTexts(int code, const std::string& expected, int calls) {
  int wrong = 0;
  for (int i = 0; i < calls; ++i) wrong += systemError(code) == expected ? 0 : 1;
  return wrong;
}

// Texts of unknown codes are made on each call; a buffer shared between threads would mix them.
TEST(SystemError, SeveralThreadsAtOnceEachGetTheirOwnText) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  // One slot per thread, sized before any starts, so no two threads write the same int and no lock
  // is needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      // Differs per thread: thread 3 expects "Unknown error 100003", so a neighbour's 100004
      // counts as wrong.
      const int unknown = 100000 + t;
      wrong[t] = wrongTexts(unknown, "Unknown error " + std::to_string(unknown), kCalls) +
                 (t % 2 == 0 ? wrongTexts(EPIPE, "Broken pipe", kCalls)
                             : wrongTexts(EAGAIN, "Resource temporarily unavailable", kCalls));
    });
  }
  // Joining first makes the slots safe to read.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
