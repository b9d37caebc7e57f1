#pragma once

// Helpers shared by the socket tests: loopback pairs, log capture and bounded waits.

#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "sockets/Socket.h"
#include "sockets/SocketConnecter.h"
#include "sockets/SocketListener.h"
#include "support/BlockingQueue.h"
#include "support/Logger.h"

namespace SocketTest {

constexpr auto kTimeout = std::chrono::seconds(20);

// The configured port whose service port is `tcpPort` (the byte exchange is its own inverse).
// Tests listen on port 0 and ask the listener which port the kernel chose, so that two runs
// of the suite on one machine never meet; a port known before listening is a ReservedPort.
inline size_t configuredFor(size_t tcpPort) {
  return Sockets::servicePort(tcpPort);
}

// A port held for one test: bound on the IPv6 wildcard (which covers IPv4 too) and never
// listening, so a connection to it is refused, and the kernel gives it to no other socket, in
// this process or another, while the test runs. The test's own listeners reuse addresses, so
// they can still bind it beside the reservation, and bind it again after a restart.
class ReservedPort {
 public:
  ReservedPort() {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* wildcard = nullptr;
    if (Sockets::Platform::resolve(nullptr, "0", &hints, &wildcard) == 0) {
      socket_ = Sockets::Platform::openSocket(wildcard->ai_family, wildcard->ai_socktype,
                                              wildcard->ai_protocol);
    }
    if (socket_ != Sockets::INVALID_SOCKET) {
      Sockets::Platform::setReuseAddress(socket_);
      if (Sockets::Platform::bindTo(socket_, wildcard->ai_addr, wildcard->ai_addrlen) == 0) {
        tcp_ = Sockets::Platform::boundPort(socket_);
      }
    }
    Sockets::Platform::freeAddresses(wildcard);
    EXPECT_NE(tcp_, 0u) << "no port could be reserved";
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  ~ReservedPort() {
    if (socket_ != Sockets::INVALID_SOCKET) Sockets::Platform::closesocket(socket_);
  }
  size_t tcp() const { return tcp_; }
  size_t configured() const { return configuredFor(tcp_); }

 private:
  Sockets::SOCKET socket_ = Sockets::INVALID_SOCKET;
  size_t tcp_ = 0;
};

// Hands every accepted connection to the test thread through a queue.
struct Collect {
  Utilities::BlockingQueue<Sockets::Socket>* accepted;
  void operator()(Sockets::Socket s) { accepted->enQ(std::move(s)); }
};

// Takes the next element within the time-out, failing the test instead of hanging.
template <typename T>
T takeWithin(Utilities::BlockingQueue<T>& q) {
  auto f = std::async(std::launch::async, [&q] { return q.deQ(); });
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting for the queue";
    std::abort();  // the waiting thread still refers to the queue; nothing sane is left
  }
  return f.get();
}

// A started listener that hands the test every connection it accepts; on a port the kernel
// chooses unless given one.
struct Acceptor {
  Utilities::BlockingQueue<Sockets::Socket> accepted;
  Collect collect{&accepted};
  Sockets::SocketListener listener;
  bool started;

  explicit Acceptor(size_t tcpPort = 0)
      : listener(configuredFor(tcpPort), Sockets::IP6), started(listener.start(collect)) {}
  Sockets::Socket next() { return takeWithin(accepted); }
  size_t port() const { return listener.port(); }  // configured form
};

// A client and the server's end of one loopback connection.
struct Pair {
  Acceptor acceptor;
  Sockets::SocketConnecter client;
  Sockets::Socket server;

  explicit Pair(size_t tcpPort = 0) : acceptor(tcpPort) {
    EXPECT_TRUE(acceptor.started);
    EXPECT_TRUE(client.connect("localhost", acceptor.port()));
    server = acceptor.next();
  }
};

// Captures the debug log for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    Utilities::DebugLog::attach(&out_);
    Utilities::DebugLog::start();
  }
  ~LogCapture() { text(); }
  // Stops the log, so every line written so far is in the text.
  std::string text() {
    Utilities::DebugLog::stop();
    Utilities::DebugLog::attach(nullptr);
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

// Everything the connection carries until its peer closes. Fails the test, rather than
// hanging, when the peer neither sends nor closes within the time-out.
inline std::string drain(Sockets::Socket& s) {
  std::string all;
  char buf[4096];
  for (;;) {
    if (s.bytesWaiting() == 0) {
      pollfd p{s.handle(), POLLIN, 0};
      const int ms = static_cast<int>(std::chrono::milliseconds(kTimeout).count());
      if (::poll(&p, 1, ms) <= 0) {
        ADD_FAILURE() << "the peer neither sent nor closed";
        return all;
      }
    }
    const int n = s.recvStream(sizeof(buf), buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace SocketTest
