/*
 * Runs real writer threads against string streams and compares what arrives. A stream is read only
 * after `stop` or `flush`, since until then the writer may still be changing it. Each local stream
 * is declared before its logger, so it outlives the logger's destructor, which joins the writer.
 */
#include "support/Logger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Utilities::Logger;

TEST(Logger, DropsTextsUntilStarted) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.write("early");
  log.start();
  log.write("a");
  log.write("b");
  log.stop();
  EXPECT_EQ(out.str(), "ab");
  EXPECT_FALSE(log.running());
}

TEST(Logger, StopTextIsWrittenLastAndIdleStopWritesNothing) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.stop("ignored");
  log.start();
  log.start();  // a second start starts no second writer
  log.title("Log", '=');
  log.stop("\n  done");
  // "Log" has 3 characters, so its underline has 3 + 2 = 5. The idle stop returned before queuing
  // "ignored", and "quit" itself never reaches the stream.
  EXPECT_EQ(out.str(), "\n  Log\n =====\n  done");
}

TEST(Logger, WriteOfQuitEndsTheWriter) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.start();
  log.write("x");
  log.write("quit");
  // flush waits until the writer has taken "quit", which ends its run.
  log.flush();
  EXPECT_FALSE(log.running());
  log.write("dropped");
  // Returns early because nothing is running, which leaves the finished thread for the destructor
  // to join.
  log.stop("also dropped");
  EXPECT_EQ(out.str(), "x");
}

TEST(Logger, RestartsAfterStop) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.start();
  log.write("1");
  log.stop();
  log.start();
  log.write("2");
  log.stop();
  EXPECT_EQ(out.str(), "12");
}

TEST(Logger, RunningWithoutStreamDropsTexts) {
  Logger log;
  log.start();
  log.write("nowhere");
  // The writer counts texts even when it has no stream for them, so this wait still ends.
  log.flush();
  log.stop();
  EXPECT_FALSE(log.running());
}

TEST(Logger, FlushWaitsForEverythingQueued) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.start();
  for (int i = 0; i < 100; ++i) log.write("x");
  log.flush();
  EXPECT_EQ(out.str(), std::string(100, 'x'));  // read while running: flush gives the order
  log.stop();
}

TEST(Logger, TextsFromManyThreadsStayWhole) {
  std::ostringstream out;
  Logger log;
  log.attach(&out);
  log.start();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.write("<" + std::string(8, char('a' + t)) + ">");
    });
  }
  for (auto& w : writers) w.join();
  log.stop();
  const std::string s = out.str();
  // Each text is '<', 8 equal letters and '>', 10 characters in all. Threads may interleave in any
  // order, but whole texts keep every boundary at a multiple of 10.
  ASSERT_EQ(s.size(), 4u * 200u * 10u);
  for (size_t i = 0; i < s.size(); i += 10) {
    EXPECT_EQ(s[i], '<');
    EXPECT_EQ(s.substr(i + 1, 8), std::string(8, s[i + 1]));
    EXPECT_EQ(s[i + 9], '>');
  }
}

TEST(DebugLog, CapturesWhenStarted) {
  std::ostringstream out;
  Utilities::DebugLog::write("dropped");
  Utilities::DebugLog::attach(&out);
  Utilities::DebugLog::start();
  Utilities::DebugLog::write("\n  -- starting");
  Utilities::DebugLog::stop();
  // The log lives on after this test while `out` does not, so the pointer must be taken back.
  Utilities::DebugLog::attach(nullptr);
  EXPECT_EQ(out.str(), "\n  -- starting");
}

}  // namespace
