// What a program sees of a Comm beyond posting and taking: receiving with a time limit, where
// console lines go, and starting once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"

namespace {

using namespace CommTest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(CommUse, TimedAndNonWaitingTakes) {
  StartedComm a("a");
  StartedComm b("b");
  EXPECT_FALSE(b.tryGetMessage());
  const auto before = steady_clock::now();
  EXPECT_FALSE(b.getMessage(milliseconds(40)));
  EXPECT_GE(steady_clock::now() - before, milliseconds(40));
  EXPECT_FALSE(b.getMessage(milliseconds(-5)));  // a negative time is no wait

  // Messages that arrive together are handed out in order by any mix of the three.
  for (const char* c : {"one", "two", "three", "four"})
    a.postMessage(command(b.endpoint(), a.endpoint(), c));
  const std::optional<Message> first = b.getMessage(kTimeout);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command(), "one");
  EXPECT_EQ(next(b).command(), "two");
  std::optional<Message> third;
  for (const auto until = steady_clock::now() + kTimeout; !third && steady_clock::now() < until;) {
    third = b.getMessage(milliseconds(1));
  }
  ASSERT_TRUE(third);
  EXPECT_EQ(third->command(), "three");
  const std::optional<Message> fourth = b.getMessage(kTimeout);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->command(), "four");
  EXPECT_FALSE(b.tryGetMessage());
}

TEST(CommUse, TimedTakeWaitsForItsTurnNoLongerThanItsTime) {
  StartedComm a("a");
  StartedComm b("b");
  auto blocked = std::async(std::launch::async, [&b] { return b.getMessage(); });
  // Whether or not the blocked caller has its turn yet, neither take may wait past its time.
  EXPECT_FALSE(b.tryGetMessage());
  EXPECT_FALSE(b.getMessage(milliseconds(20)));
  a.postMessage(command(b.endpoint(), a.endpoint(), "for the first"));
  ASSERT_EQ(blocked.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(blocked.get().command(), "for the first");
}

// Callers of all three kinds at once, some timing out while others hold the turn: every
// message is handed out once, and none is stranded while a caller waits.
TEST(CommUse, TakersOfEveryKindAtOnceGetEachMessageOnce) {
  constexpr int kMessages = 3000;
  StartedComm a("a");
  StartedComm b("b");
  std::atomic<int> taken{0};
  const auto take = [&](int kind) {
    std::vector<int> mine;
    while (taken.load() < kMessages) {
      std::optional<Message> m;
      if (kind == 0) {
        m = b.tryGetMessage();
      } else {
        m = b.getMessage(milliseconds(kind == 1 ? 0 : 2));
      }
      if (!m) continue;
      mine.push_back(std::stoi(m->command()));
      ++taken;
    }
    return mine;
  };
  std::vector<std::future<std::vector<int>>> takers;
  for (int t = 0; t < 6; ++t) takers.push_back(std::async(std::launch::async, take, t % 3));
  for (int i = 0; i < kMessages; ++i) {
    a.postMessage(command(b.endpoint(), a.endpoint(), std::to_string(i)));
  }
  std::vector<int> all;
  for (auto& f : takers) {
    ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready) << "a message was stranded";
    const std::vector<int> mine = f.get();
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "one taker saw them out of order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kMessages);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(b.tryGetMessage());
}

TEST(CommUse, ConsoleLinesGoWhereTheProgramSays) {
  CoutCapture standardOutput;
  std::ostringstream mine;
  Message m = command(at(0), at(0), "shout");
  m.attribute("verbose", "");
  {
    StartedComm b("b");
    b.setConsole(nullptr);
    StartedComm a("a");
    a.setConsole(&mine);
    m.to(b.endpoint());
    m.from(a.endpoint());
    a.postMessage(m);
    EXPECT_EQ(next(b).command(), "shout");
    Message missing = command(b.endpoint(), a.endpoint(), "file");
    missing.file("no such file, anywhere");
    a.postMessage(missing);
  }  // a's send thread has ended, so its lines are written
  std::ostringstream shown;
  m.show(shown);
  EXPECT_NE(mine.str().find("\n  Sending message:" + shown.str()), std::string::npos) << mine.str();
  EXPECT_NE(mine.str().find("\n  can't open \""), std::string::npos) << mine.str();
  EXPECT_EQ(standardOutput.text(), "");  // b's receiving line is off, a's lines went to `mine`
}

TEST(CommUse, StartIsOnceAndNotAfterStop) {
  Comm a(at(0), "a");
  a.start();
  a.start();
  EXPECT_TRUE(a.listening());
  a.stop();
  EXPECT_THROW(a.start(), std::logic_error);
}

}  // namespace
