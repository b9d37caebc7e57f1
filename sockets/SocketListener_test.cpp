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
  const ReservedPort port;  // the log shows the port asked for, so it is known before
  LogCapture log;
  {
    Pair p(port.tcp());
    EXPECT_TRUE(p.client.send(1, "x"));
    char c;
    EXPECT_TRUE(p.server.recv(1, &c));
  }
  const std::string text = log.text();
  const std::string expected =
      "\n  -- staring bind operation\n  -- Listen port   = " + std::to_string(port.configured()) +
      "\n  -- netstat uport = " + std::to_string(port.tcp()) +
      "\n  -- server created ListenSocket"
      "\n  -- bind operation complete"
      "\n  -- starting TCP listening socket setup"
      "\n  -- server TCP listening socket setup complete";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(SocketListener, SecondListenerOnTakenPortFails) {
  Acceptor first;
  ASSERT_TRUE(first.started);
  LogCapture log;
  {
    SocketListener second(first.port());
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

// The port a listener reports is the one it holds, in configured form: its byte exchange is
// the TCP port bound. Until bound, and after a failed bind, it is the port asked for.
TEST(SocketListener, PortIsTheOneBoundInConfiguredForm) {
  const ReservedPort reserved;
  for (const size_t tcp : {size_t{0}, reserved.tcp()}) {
    const size_t asked = configuredFor(tcp);
    Acceptor acceptor(tcp);
    ASSERT_TRUE(acceptor.started) << asked;
    const size_t port = acceptor.port();
    EXPECT_EQ(Sockets::servicePort(port), Sockets::Platform::boundPort(acceptor.listener.handle()));
    EXPECT_NE(port, 0u);
    if (asked != 0) {
      EXPECT_EQ(port, asked);
    }
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", port)) << asked;
    EXPECT_TRUE(acceptor.next().validState());
    SocketListener taken(port);
    EXPECT_EQ(taken.port(), port);
    EXPECT_FALSE(taken.bind());
    EXPECT_EQ(taken.port(), port);
  }
  SocketListener unbound(0);
  EXPECT_EQ(unbound.port(), 0u);
}

size_t localhostAddresses() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  size_t n = 0;
  if (Sockets::Platform::resolve("localhost", "0", &hints, &list) == 0) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) ++n;
  }
  Sockets::Platform::freeAddresses(list);
  return n;
}

// Given port 0 and a host of several addresses, the listener takes the port the kernel chose
// for the first address on all the others, so one port reaches it at each.
TEST(SocketListener, PortZeroOnSeveralAddressesServesOnePortOnAll) {
  if (localhostAddresses() < 2) GTEST_SKIP() << "\"localhost\" names one address here";
  BlockingQueue<Socket> accepted;
  Collect collect{&accepted};
  SocketListener listener("localhost", 0);
  ASSERT_TRUE(listener.start(collect));
  ASSERT_NE(listener.port(), 0u);
  for (const char* address : {"127.0.0.1", "::1"}) {
    SocketConnecter c;
    ASSERT_TRUE(c.connect(address, listener.port())) << address;
    EXPECT_TRUE(c.send(1, "x"));
    Socket s = takeWithin(accepted);
    char got = 0;
    EXPECT_TRUE(s.recv(1, &got)) << address;
    EXPECT_EQ(got, 'x');
  }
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
  SocketListener listener(0);
  ASSERT_TRUE(listener.start(handler));
  for (int i = 0; i < 3; ++i) {
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", listener.port()));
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
    SocketListener listener(0);
    ASSERT_TRUE(listener.start(handler));
    for (int i = 0; i < 2; ++i) {
      SocketConnecter c;
      ASSERT_TRUE(c.connect("localhost", listener.port()));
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
    Acceptor acceptor;
    ASSERT_TRUE(acceptor.started);
    acceptor.listener.stop();
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", acceptor.port()));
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
    Acceptor acceptor;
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
    SocketListener listener(0);
    ASSERT_TRUE(listener.start(holder));
    ASSERT_TRUE(a.connect("localhost", listener.port()));
    ASSERT_TRUE(b.connect("localhost", listener.port()));
    takeWithin(started);
    takeWithin(started);
    listener.stop();
  }
  // The peers still hold their connections open, yet both threads have finished.
  EXPECT_EQ(ended->load(), 2);
  char c;
  EXPECT_FALSE(a.recv(1, &c));
}

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A connection takes one descriptor in the listener, its own socket's: the registry shuts it
// down through that one. Both ends are in this process, so each connection counts two.
TEST(SocketListener, EachConnectionTakesOneDescriptor) {
  constexpr size_t kConnections = 32;
  auto ended = std::make_shared<std::atomic<int>>(0);
  BlockingQueue<int> started;
  std::vector<SocketConnecter> peers(kConnections);
  {
    Holder holder{ended, &started};
    SocketListener listener(0);
    ASSERT_TRUE(listener.start(holder));
    const size_t before = openDescriptors();
    for (SocketConnecter& p : peers) ASSERT_TRUE(p.connect("localhost", listener.port()));
    for (size_t i = 0; i < kConnections; ++i) takeWithin(started);
    EXPECT_EQ(openDescriptors() - before, 2 * kConnections);
    EXPECT_EQ(listener.connectionCount(), kConnections);
  }
  EXPECT_EQ(ended->load(), static_cast<int>(kConnections));
  char c;
  for (SocketConnecter& p : peers) EXPECT_FALSE(p.recv(1, &c)) << "shut down by the listener";
}

// Uses most of a megabyte of stack, which the default for connection threads does not have.
struct DeepStack {
  BlockingQueue<int>* served;
  void operator()(Socket s) {
    volatile char deep[768 * 1024];
    for (size_t i = 0; i < sizeof(deep); i += 4096) deep[i] = static_cast<char>(i);
    char c = 0;
    if (s.recv(1, &c)) served->enQ(c + deep[4096]);
  }
};

TEST(SocketListener, ACallObjectThatNeedsADeepStackGetsTheStackSet) {
  BlockingQueue<int> served;
  DeepStack deep{&served};
  SocketListener listener(0);
  listener.connectionStack(2 * 1024 * 1024);
  ASSERT_TRUE(listener.start(deep));
  SocketConnecter peer;
  ASSERT_TRUE(peer.connect("localhost", listener.port()));
  ASSERT_TRUE(peer.send(1, "\x01"));
  EXPECT_EQ(takeWithin(served), 1);
}

TEST(SocketListener, RestartBindsOverTimeWait) {
  const ReservedPort port;  // the same port in both rounds, and nobody else's meanwhile
  for (int round = 0; round < 2; ++round) {
    Acceptor acceptor(port.tcp());
    ASSERT_TRUE(acceptor.started) << "round " << round;
    SocketConnecter c;
    ASSERT_TRUE(c.connect("localhost", port.configured()));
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
  SocketListener listener(0);
  ASSERT_TRUE(listener.bind());
  ASSERT_TRUE(listener.listen());
  SocketConnecter c;
  ASSERT_TRUE(c.connect("localhost", listener.port()));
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
