// What a program sees of a Comm beyond posting and taking: receiving with a time limit, where
// console lines go, and starting once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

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
