#pragma once

// Helpers shared by the comm tests: bounded waits, raw peers and a console capture.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "comm/Comm.h"
#include "sockets/SocketTestSupport.h"
#include "testsupport/ConsoleCapture.h"

namespace CommTest {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using Sockets::Socket;
using Sockets::SocketConnecter;
using Sockets::SocketListener;
using SocketTest::configuredFor;
using SocketTest::kTimeout;
using SocketTest::takeWithin;
using Utilities::BlockingQueue;

// Port 0 lets the kernel choose; the Comm's endpoint() then tells which port it chose.
inline Endpoint at(size_t tcpPort) {
  return Endpoint("localhost", configuredFor(tcpPort));
}

// Takes the next message within the time-out, failing the test instead of hanging.
inline Message next(Comm& c) {
  std::optional<Message> m = c.getMessage(kTimeout);
  if (!m) {
    ADD_FAILURE() << "no message arrived";
    std::abort();
  }
  return std::move(*m);
}

inline Message command(Endpoint to, Endpoint from, const std::string& cmd) {
  Message m(to, from);
  m.command(cmd);
  return m;
}

// A started Comm, stopped again when it goes out of scope; on a port the kernel chooses
// unless given one.
class StartedComm : public Comm {
 public:
  explicit StartedComm(const std::string& name = "comm", size_t tcpPort = 0)
      : Comm(at(tcpPort), name) {
    start();
    EXPECT_TRUE(listening()) << name;
  }
  ~StartedComm() override { stop(); }
};

// A raw peer connected to the endpoint `to`, a Comm's say.
inline SocketConnecter connectedTo(const Endpoint& to) {
  SocketConnecter peer;
  EXPECT_TRUE(peer.connect(to.address, to.port)) << to.toString();
  return peer;
}

// Writes all of `bytes` to a raw peer's connection.
inline void sendAll(Socket& s, const std::string& bytes) {
  ASSERT_TRUE(s.send(bytes.size(), bytes.data()));
}

// A started Comm held to `options`, stopped again when it goes out of scope.
class Bounded : public Comm {
 public:
  explicit Bounded(const MsgPassingCommunication::ReceiveOptions& options)
      : Comm(at(0), "bounded") {
    setReceiveOptions(options);
    start();
    EXPECT_TRUE(listening());
  }
  ~Bounded() override { stop(); }
};

// Runs `f` on a thread and fails the test if it does not finish in time.
template <typename F>
void finishesInTime(F f, const char* what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::abort();
  }
}

using SocketTest::drain;

// A plain listener that hands the test each raw connection a Comm opens to it.
struct RawPeer : SocketTest::Acceptor {
  explicit RawPeer(size_t tcpPort = 0) : Acceptor(tcpPort) { EXPECT_TRUE(started); }
  Endpoint endpoint() const { return Endpoint("localhost", port()); }
};

using CoutCapture = TestSupport::ConsoleCapture;

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh send and save directory per test, set for every Comm of the process.
class FileDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() / ("files_" + std::to_string(::getpid()) + "_" +
                                                      test->test_suite_name() + "_" + test->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    Comm paths(at(1), "paths");
    sendDir_ = paths.setSendFilePath((root_ / "SendFile").string());
    saveDir_ = paths.setSaveFilePath((root_ / "SaveFile").string());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::filesystem::path sendDir_;
  std::filesystem::path saveDir_;
};

}  // namespace CommTest
