#include "sockets/SocketListener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sockets/SocketTestSupport.h"

namespace {

using namespace SocketTest;
using Sockets::Socket;
using Sockets::SocketConnecter;
using Sockets::SocketListener;
using Utilities::BlockingQueue;

TEST(SocketListener, BindLogsPortsAndAcceptsLocalhostOnIp6) {
  LogCapture log;
  {
    Pair p(20201);
    EXPECT_TRUE(p.client.send(1, "x"));
    char c;
    EXPECT_TRUE(p.server.recv(1, &c));
  }
  const std::string text = log.text();
  const std::string expected = "\n  -- staring bind operation\n  -- Listen port   = " +
                               std::to_string(configuredFor(20201)) +
                               "\n  -- netstat uport = 20201\n  -- server created ListenSocket"
                               "\n  -- bind operation complete"
                               "\n  -- starting TCP listening socket setup"
                               "\n  -- server TCP listening socket setup complete";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(SocketListener, SecondListenerOnTakenPortFails) {
  Acceptor first(20202);
  ASSERT_TRUE(first.started);
  LogCapture log;
  {
    SocketListener second(configuredFor(20202));
    EXPECT_FALSE(second.start(first.collect));
    EXPECT_FALSE(second.validState());
  }
  const std::string text = log.text();
  EXPECT_EQ(
      count(text, "\n  -- bind failed with error: " + Sockets::Platform::describe(EADDRINUSE)), 1u)
      << text;
  EXPECT_EQ(count(text, "\n  -- listen failed with error: "), 0u) << text;  // bind said no
  // No accept thread: its destruction would have woken it and logged its end.
  EXPECT_EQ(count(text, "server accept failed"), 0u) << text;
  EXPECT_EQ(count(text, "Listen thread stopping"), 0u) << text;
}

// Reports how many calls its own copy has served; a shared object would count past 1.
struct CountingHandler {
  BlockingQueue<int>* reports;
  int served = 0;
  void operator()(Socket s) {
    ++served;
    char c;
    s.recv(1, &c);
    reports->enQ(served);
  }
};

TEST(SocketListener, EachClientGetsItsOwnCopy) {
  BlockingQueue<int> reports;
  CountingHandler handler{&reports};
  SocketListener listener(configuredFor(20203));
  ASSERT_TRUE(listener.start(handler));
  for (int i = 0; i < 3; ++i) {
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", configuredFor(20203)));
    EXPECT_TRUE(c.send(1, "x"));
    EXPECT_EQ(takeWithin(reports), 1);
  }
  EXPECT_EQ(handler.served, 0);  // the caller's object is only copied
}

struct ThrowingHandler {
  BlockingQueue<int>* served;
  void operator()(Socket) {
    served->enQ(1);
    throw std::runtime_error("handler broke");
  }
};

// A handler that throws (say, out of memory) ends its connection, not the process.
TEST(SocketListener, HandlerThatThrowsEndsOnlyItsConnection) {
  LogCapture log;
  BlockingQueue<int> served;
  ThrowingHandler handler{&served};
  {
    SocketListener listener(configuredFor(20210));
    ASSERT_TRUE(listener.start(handler));
    for (int i = 0; i < 2; ++i) {
      SocketConnecter c;
      ASSERT_TRUE(c.connect("localhost", configuredFor(20210)));
      EXPECT_EQ(takeWithin(served), 1);
      EXPECT_EQ(drain(c), "");  // closed by the listener's side
    }
  }
  const std::string text = log.text();
  EXPECT_EQ(count(text, "\n  -- connection ended by its handler's failure: handler broke"), 2u)
      << text;
}

TEST(SocketListener, AfterStopTheNextConnectionIsStillServed) {
  LogCapture log;
  {
    Acceptor acceptor(20204);
    ASSERT_TRUE(acceptor.started);
    acceptor.listener.stop();
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", configuredFor(20204)));
    Socket served = acceptor.next();
    EXPECT_TRUE(served.validState());
  }
  const std::string text = log.text();
  EXPECT_EQ(count(text, "\n  -- Listen thread stopping"), 1u) << text;
  EXPECT_EQ(count(text, "server accept failed"), 0u) << text;  // the loop ended on the flag
}

TEST(SocketListener, DestructionWakesBlockedAccept) {
  LogCapture log;
  {
    Acceptor acceptor(20205);
    ASSERT_TRUE(acceptor.started);
  }
  const std::string text = log.text();
  const std::string tail =
      "\n  -- server accept failed with error: " + Sockets::Platform::describe(EINVAL) +
      "\n  -- this occurs when application shuts down while listener thread is blocked on Accept "
      "call\n  -- Listen thread stopping";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
}

// Blocks in recv until its connection ends, then says so.
struct Holder {
  std::shared_ptr<std::atomic<int>> ended;
  BlockingQueue<int>* started;
  void operator()(Socket s) {
    started->enQ(1);
    char c;
    while (s.recv(1, &c)) {
    }
    ++*ended;
  }
};

TEST(SocketListener, DestructionEndsOpenConnectionsAndWaitsForThem) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  BlockingQueue<int> started;
  SocketConnecter a, b;
  {
    Holder holder{ended, &started};
    SocketListener listener(configuredFor(20206));
    ASSERT_TRUE(listener.start(holder));
    ASSERT_TRUE(a.connect("localhost", configuredFor(20206)));
    ASSERT_TRUE(b.connect("localhost", configuredFor(20206)));
    takeWithin(started);
    takeWithin(started);
    listener.stop();
  }
  // The peers still hold their connections open, yet both threads have finished.
  EXPECT_EQ(ended->load(), 2);
  char c;
  EXPECT_FALSE(a.recv(1, &c));
}

TEST(SocketListener, RestartBindsOverTimeWait) {
  for (int round = 0; round < 2; ++round) {
    Acceptor acceptor(20207);
    ASSERT_TRUE(acceptor.started) << "round " << round;
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", configuredFor(20207)));
    Socket s = acceptor.next();
    // The server closes first, so its side of the connection waits in TIME_WAIT.
    s.shutDown();
    s.close();
    char ch;
    EXPECT_FALSE(c.recv(1, &ch));
  }
}

size_t descriptorCeiling() {
  size_t highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max<size_t>(highest, std::stoul(entry.path().filename().string()));
  }
  return highest + 1;
}

rlimit savedLimit{};
std::vector<int> fillers;
std::atomic<int> pauses{0};
// Called by the accept retry: frees descriptors again, as a closing connection would.
void releaseDescriptors(size_t) {
  ++pauses;
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &savedLimit);
}

// Running out of descriptors used to end the accept loop for good.
TEST(SocketListener, AcceptWaitsOutRunningOutOfDescriptors) {
  SocketListener listener(configuredFor(20209));
  ASSERT_TRUE(listener.bind());
  ASSERT_TRUE(listener.listen());
  SocketConnecter c;
  ASSERT_TRUE(c.connect("localhost", configuredFor(20209)));
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &savedLimit), 0);
  // Whatever happens below, the process gets its descriptors and its limit back.
  struct Restore {
    ~Restore() {
      Sockets::Platform::setSleepFunction(nullptr);
      releaseDescriptors(0);
    }
  } restore;
  rlimit tight = savedLimit;
  tight.rlim_cur = descriptorCeiling() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Take every descriptor left, so not one remains for the accepted connection.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  Sockets::Platform::setSleepFunction(releaseDescriptors);
  pauses = 0;
  Socket s = listener.accept();
  EXPECT_TRUE(s.validState());
  EXPECT_GE(pauses.load(), 1);
}

// Its accept thread and connection threads point at it, so it stays where it was made.
static_assert(!std::is_move_constructible_v<SocketListener> &&
              !std::is_move_assignable_v<SocketListener>);

}  // namespace
