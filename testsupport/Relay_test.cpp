#include "testsupport/Relay.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sockets/Socket.h"

namespace {

using TestSupport::Relay;

constexpr auto kTimeout = std::chrono::seconds(20);

// A plain descriptor, closed at the end of the scope.
struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(size_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The relay's target: a listener on a port the kernel chooses.
struct Target {
  Socket listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  size_t port = 0;
  Target() {
    sockaddr_in here = loopback(0);
    socklen_t size = sizeof(here);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&here), sizeof(here)), 0);
    EXPECT_EQ(::listen(listener.fd, 16), 0);
    EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&here), &size), 0);
    port = ntohs(here.sin_port);
  }
  // The next connection the relay opened, within the time-out.
  Socket next() const {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTimeout).count())) != 1) {
      ADD_FAILURE() << "the relay opened no connection to the target";
      return Socket();
    }
    return Socket(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
};

Socket connectTo(size_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in there = loopback(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&there), sizeof(there)), 0);
  return s;
}

// Writes all it can of `bytes`: 0, or the error that ended the connection first.
int sendAll(const Socket& s, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(s.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EPIPE;
    at += static_cast<size_t>(n);
  }
  return 0;
}

enum class End { Closed, Reset, TimedOut };

struct Received {
  std::string bytes;
  End end = End::TimedOut;
};

// Everything the connection carries until it ends, and how it ended.
Received readToEnd(const Socket& s) {
  Received r;
  char buf[16384];
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTimeout).count())) != 1) {
      return r;
    }
    const ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      r.end = End::Closed;
      return r;
    }
    if (n < 0) {
      r.end = errno == ECONNRESET ? End::Reset : End::TimedOut;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Whether the connection was reset: a write to it that failed with `writeError` has taken the
// news already, or else reading it tells.
bool wasReset(const Socket& s, int writeError = 0) {
  return writeError == ECONNRESET || readToEnd(s).end == End::Reset;
}

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

template <typename F>
auto onThread(F f) {
  return std::async(std::launch::async, std::move(f));
}

template <typename T>
T within(std::future<T>& f, const char* what) {
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish";
    std::abort();  // the thread still uses the test's sockets
  }
  return f.get();
}

TEST(Relay, GivesTheConfiguredPortThatReachesIt) {
  Target target;
  Relay relay(target.port);
  ASSERT_TRUE(relay.listening());
  EXPECT_NE(relay.tcpPort(), 0u);
  EXPECT_EQ(relay.configuredPort(), Sockets::servicePort(relay.tcpPort()));
  EXPECT_EQ(Relay::swapped(relay.configuredPort()), relay.tcpPort());
}

TEST(Relay, PassesBytesBothWaysUnchanged) {
  Target target;
  Relay relay(target.port);
  const std::string up = pattern(1 << 20, 1);
  const std::string down = pattern(300'000, 7);
  Socket client = connectTo(relay.tcpPort());
  Socket server = target.next();
  // Both ends write and read at once, so that the relay must move both ways together.
  auto serverSide = onThread([&] {
    auto sent = onThread([&] { return sendAll(server, down); });
    Received r = readToEnd(server);
    EXPECT_EQ(within(sent, "the target's writes"), 0);
    ::shutdown(server.fd, SHUT_WR);
    return r;
  });
  auto clientSends = onThread([&] {
    const int error = sendAll(client, up);
    ::shutdown(client.fd, SHUT_WR);
    return error;
  });
  const Received atClient = readToEnd(client);
  EXPECT_EQ(within(clientSends, "the client's writes"), 0);
  const Received atServer = within(serverSide, "the target's side");

  EXPECT_EQ(atServer.end, End::Closed);
  EXPECT_TRUE(atServer.bytes == up) << atServer.bytes.size() << " of " << up.size();
  EXPECT_EQ(atClient.end, End::Closed);
  EXPECT_TRUE(atClient.bytes == down) << atClient.bytes.size() << " of " << down.size();
  ASSERT_TRUE(relay.await([&](const Relay::Counts& c) {
    return c.toTarget == up.size() && c.toClient == down.size();
  }));
  const Relay::Counts c = relay.counts();
  EXPECT_EQ(c.accepted, 1u);
  EXPECT_EQ(c.cuts, 0u);
}

// A cut lets exactly the bytes asked for through, whether they fit in one read, span several,
// or outgrow the kernel's buffers on the way, and resets both ends.
TEST(Relay, CutAfterBytesDeliversExactlyThemThenResetsBothEnds) {
  for (const size_t n : {size_t{1}, size_t{4096 + 7}, size_t{700'000}}) {
    SCOPED_TRACE(n);
    Target target;
    Relay relay(target.port);
    relay.cutAfter(n);
    const std::string sent = pattern(n + 200'000, 3);
    Socket client = connectTo(relay.tcpPort());
    Socket server = target.next();
    auto writes = onThread([&] { return sendAll(client, sent); });
    const Received atServer = readToEnd(server);
    ASSERT_TRUE(relay.awaitCuts(1));
    // However much of the rest the client's kernel took, its end was reset.
    EXPECT_TRUE(wasReset(client, within(writes, "the client's writes")));

    EXPECT_EQ(atServer.end, End::Reset);
    EXPECT_EQ(atServer.bytes.size(), n);
    EXPECT_TRUE(atServer.bytes == sent.substr(0, n));
    const Relay::Counts c = relay.counts();
    EXPECT_EQ(c.toTarget, n);
    EXPECT_EQ(c.cuts, 1u);
  }
}

// The bytes still to go before a cut carry over to the next connection, and a connection after
// the cut is relayed in full.
TEST(Relay, CutAfterCountsAcrossConnectionsAndLetsTheNextOneBe) {
  Target target;
  Relay relay(target.port);
  relay.cutAfter(1000);
  {
    Socket first = connectTo(relay.tcpPort());
    Socket server = target.next();
    ASSERT_EQ(sendAll(first, pattern(600, 1)), 0);
    ::shutdown(first.fd, SHUT_WR);
    const Received r = readToEnd(server);
    EXPECT_EQ(r.end, End::Closed);
    EXPECT_EQ(r.bytes.size(), 600u);
  }
  Socket second = connectTo(relay.tcpPort());
  Socket server = target.next();
  auto writes = onThread([&] { return sendAll(second, pattern(5000, 2)); });
  const Received cut = readToEnd(server);
  EXPECT_EQ(cut.end, End::Reset);
  EXPECT_EQ(cut.bytes, pattern(5000, 2).substr(0, 400));
  EXPECT_TRUE(wasReset(second, within(writes, "the client's writes")));
  ASSERT_TRUE(relay.awaitCuts(1));

  Socket third = connectTo(relay.tcpPort());
  Socket after = target.next();
  ASSERT_EQ(sendAll(third, pattern(5000, 3)), 0);
  ::shutdown(third.fd, SHUT_WR);
  const Received whole = readToEnd(after);
  EXPECT_EQ(whole.end, End::Closed);
  EXPECT_EQ(whole.bytes, pattern(5000, 3));
  EXPECT_EQ(relay.counts().cuts, 1u);
}

TEST(Relay, CutNowResetsEveryOpenConnection) {
  Target target;
  Relay relay(target.port);
  std::vector<Socket> clients;
  std::vector<Socket> servers;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connectTo(relay.tcpPort()));
    servers.push_back(target.next());
  }
  ASSERT_TRUE(relay.awaitAccepted(3));
  ASSERT_EQ(sendAll(clients[0], "before"), 0);
  ASSERT_TRUE(relay.await([](const Relay::Counts& c) { return c.toTarget == 6; }));
  relay.cutNow();
  ASSERT_TRUE(relay.awaitCuts(1));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(wasReset(clients[i]));
    const Received r = readToEnd(servers[i]);
    EXPECT_EQ(r.end, End::Reset);
    EXPECT_EQ(r.bytes, i == 0 ? "before" : "");
  }
  EXPECT_EQ(relay.counts().cuts, 1u);
}

TEST(Relay, HoldKeepsClientBytesBackUntilLetGo) {
  Target target;
  Relay relay(target.port);
  relay.hold(true);
  Socket client = connectTo(relay.tcpPort());
  Socket server = target.next();
  ASSERT_EQ(sendAll(client, "held"), 0);
  EXPECT_FALSE(relay.await([](const Relay::Counts& c) { return c.toTarget > 0; },
                           std::chrono::milliseconds(50)));
  relay.hold(false);
  ::shutdown(client.fd, SHUT_WR);
  EXPECT_EQ(readToEnd(server).bytes, "held");
}

TEST(Relay, AwaitTellsWhenItsConditionNeverCame) {
  Target target;
  Relay relay(target.port);
  EXPECT_FALSE(relay.awaitAccepted(1, std::chrono::milliseconds(50)));
  Socket client = connectTo(relay.tcpPort());
  EXPECT_TRUE(relay.awaitAccepted(1));
  EXPECT_FALSE(relay.awaitCuts(1, std::chrono::milliseconds(50)));
}

TEST(Relay, ResetsAClientWhenTheTargetRefuses) {
  size_t closedPort = 0;
  {
    Target gone;
    closedPort = gone.port;
  }
  Relay relay(closedPort);
  Socket client = connectTo(relay.tcpPort());
  EXPECT_TRUE(wasReset(client));
  EXPECT_EQ(relay.counts().accepted, 1u);
}

// With connections open, one of them held up by a client that writes more than anyone reads,
// destruction resets them and returns.
TEST(Relay, DestructionWithConnectionsOpenReturnsPromptly) {
  Target target;
  std::vector<Socket> clients;
  std::vector<Socket> servers;
  auto relay = std::make_unique<Relay>(target.port);
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connectTo(relay->tcpPort()));
    servers.push_back(target.next());
  }
  ASSERT_TRUE(relay->awaitAccepted(3));
  auto flood = onThread([&] { return sendAll(clients[0], pattern(16 << 20, 5)); });
  ASSERT_TRUE(relay->await([](const Relay::Counts& c) { return c.toTarget > 0; }));
  auto destroyed = onThread([&] {
    relay.reset();
    return true;
  });
  EXPECT_TRUE(within(destroyed, "the relay's destruction"));
  const int floodError = within(flood, "the client's writes");
  EXPECT_NE(floodError, 0);
  EXPECT_TRUE(wasReset(clients[0], floodError));
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(wasReset(clients[i])) << i;
}

}  // namespace
