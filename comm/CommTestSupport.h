#pragma once

// Helpers shared by the comm tests: bounded waits, raw peers and a console capture.
//
// With MSGPASS_TEST_SECURED=1 (ctest runs the hostile tests so, as comm.secured.*) every Comm
// the helpers make proves itself as bob and every raw peer shakes hands as alice right after
// it connects, so that all the bytes a test writes go inside TLS.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm/Comm.h"
#include "secure/Security.h"
#include "sockets/SocketTestSupport.h"
#include "testsupport/ConsoleCapture.h"
#include "testsupport/TestKeys.h"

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
using TestSupport::TestKeys;
using Utilities::BlockingQueue;

// Whether this process runs its tests secured; read once.
inline bool secured() {
  static const bool on = [] {
    const char* value = std::getenv("MSGPASS_TEST_SECURED");
    return value != nullptr && std::string(value) == "1";
  }();
  return on;
}

// A secured run skips every test in a build without TLS, and runs none when the keys cannot be
// made.
class SecuredRun : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!secured()) return;
    if (!Secure::available()) GTEST_SKIP() << "secured run: built without OpenSSL";
    ASSERT_FALSE(TestKeys::dir().empty()) << "secured run: openssl could not make the test keys";
  }
};
inline ::testing::Environment* const kSecuredRun =
    ::testing::AddGlobalTestEnvironment(new SecuredRun);

// In a secured run `c`, not started yet, proves itself as bob and trusts the test CA.
inline void secureWhenAsked(Comm& c) {
  if (!secured()) return;
  const std::string error = c.setSecurity(TestKeys::certificates("bob"));
  if (!error.empty()) {
    ADD_FAILURE() << "setSecurity: " << error;
    std::abort();
  }
}

// The raw peers' side of a secured run, as alice: made once.
inline std::shared_ptr<const Secure::Context> peerContext() {
  static const std::shared_ptr<const Secure::Context> context = [] {
    std::string error;
    auto made = Secure::Context::make(TestKeys::certificates("alice"), error);
    if (made == nullptr) {
      ADD_FAILURE() << "the raw peers' context: " << error;
      std::abort();
    }
    return made;
  }();
  return context;
}

// In a secured run, a client handshake on the raw peer `s`; false, with `why`, when it failed.
// Plain, true at once.
inline bool shakeHands(Socket& s, std::string& why) {
  if (!secured()) return true;
  std::string identity;
  return Secure::handshake(s, peerContext(), Secure::Handshake::Role::Client, identity, why);
}

// As shakeHands, for a peer the Comm is to serve: a failed handshake fails the test, as nothing
// the test writes after it could mean anything.
inline void secureAsPeer(Socket& s) {
  std::string why;
  if (!shakeHands(s, why)) {
    ADD_FAILURE() << "the raw peer's handshake failed: " << why;
    std::abort();
  }
}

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
    secureWhenAsked(*this);
    start();
    EXPECT_TRUE(listening()) << name;
  }
  ~StartedComm() override { stop(); }
};

// A raw peer connected over TCP only, for a test that expects the Comm to refuse it or to leave
// it in the backlog: the test shakes hands itself, with shakeHands.
inline SocketConnecter tcpConnectedTo(const Endpoint& to) {
  SocketConnecter peer;
  EXPECT_TRUE(peer.connect(to.address, to.port)) << to.toString();
  return peer;
}

// A raw peer connected to the endpoint `to`, a Comm's say; secured in a secured run.
inline SocketConnecter connectedTo(const Endpoint& to) {
  SocketConnecter peer = tcpConnectedTo(to);
  secureAsPeer(peer);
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
    secureWhenAsked(*this);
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

// A file's frames as a sender puts them on the wire, without its end when `end` is false.
inline std::string frames(const std::string& file, const std::string& content, bool end = true) {
  Message header;
  header.file(file);
  std::string wire;
  for (size_t at = 0; at < content.size(); at += 1024) {
    const std::string block = content.substr(at, 1024);
    header.contentLength(block.size());
    wire += header.toString() + '\0' + block;
  }
  if (end) {
    header.contentLength(0);
    wire += header.toString() + '\0';
  }
  return wire;
}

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
