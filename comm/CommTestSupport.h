#pragma once

// Helpers shared by the comm tests: bounded waits, raw peers and a console capture.

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "comm/Comm.h"
#include "sockets/TestSupport.h"

namespace CommTest {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using Sockets::Socket;
using Sockets::SocketConnecter;
using Sockets::SocketListener;
using SocketTest::configuredFor;
using SocketTest::kTimeout;
using Utilities::BlockingQueue;

inline Endpoint at(size_t tcpPort) {
  return Endpoint("localhost", configuredFor(tcpPort));
}

// Takes the next message within the time-out, failing the test instead of hanging.
inline Message next(Comm& c) {
  auto f = std::async(std::launch::async, [&c] { return c.getMessage(); });
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no message arrived";
    std::abort();
  }
  return f.get();
}

inline Message command(Endpoint to, Endpoint from, const std::string& cmd) {
  Message m(to, from);
  m.command(cmd);
  return m;
}

// Runs `f` on a thread and fails the test if it does not finish in time.
template <typename F>
void finishesInTime(F f, const char* what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::abort();
  }
}

// Everything one connection carries until its peer closes.
inline std::string drain(Socket& s) {
  std::string all;
  char buf[4096];
  for (int n; (n = s.recvStream(sizeof(buf), buf)) > 0;) all.append(buf, n);
  return all;
}

// A plain listener that hands the test each raw connection a Comm opens to it.
struct RawPeer {
  BlockingQueue<Socket> accepted;
  SocketTest::Collect collect{&accepted};
  SocketListener listener;
  explicit RawPeer(size_t tcpPort) : listener(configuredFor(tcpPort)) {
    EXPECT_TRUE(listener.start(collect));
  }
  Socket next() { return SocketTest::takeWithin(accepted); }
};

// A std::cout capture that several threads may write to at once.
class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(&buf_)) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  std::string text() { return buf_.text(); }

 private:
  struct LockedBuf : std::streambuf {
    std::mutex m;
    std::string s;
    int overflow(int c) override {
      std::lock_guard<std::mutex> lock(m);
      if (c != EOF) s += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(m);
      s.append(p, n);
      return n;
    }
    std::string text() {
      std::lock_guard<std::mutex> lock(m);
      return s;
    }
  } buf_;
  std::streambuf* saved_;
};

}  // namespace CommTest
