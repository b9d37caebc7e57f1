// Bytes into a live connection: whatever a peer sends, the Comm goes on serving. Each input is
// written on a fresh connection to one Comm started once, which must close that connection in
// time once we close our end; then a second connection sends a probe message, which must come out
// of getMessage in time. Files the input makes the Comm save stay in its save directory and are
// removed after each input.
//
// With MSGPASS_FUZZ_SECURED=1 the Comm is secured by the certificates that
// testsupport/make-keys.sh made in MSGPASS_FUZZ_KEYS (as bob), and both connections shake hands
// first (as alice): the input goes inside TLS, to the framing behind it.
//
// With MSGPASS_FUZZ_ACKNOWLEDGED=1 the Comm acknowledges, and each input's connection opens
// with a sender's hello (a new sender each time), so the input is read as numbered units: sent
// again, dropped, files kept when cut.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "comm/Comm.h"
#include "secure/Security.h"
#include "sockets/Socket.h"
#include "sockets/SocketConnecter.h"
#include "testsupport/TestKeys.h"

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::ReceiveOptions;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a sanitized build on a busy machine; a Comm that stops serving never answers.
constexpr auto kProbeWait = 10s;

// Aborts the process, so the fuzzer reports the input, when a step armed for it does not end in
// time: a blocked getMessage cannot be cut short any other way.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  void arm(const char* what) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      what_ = what;
      deadline_ = std::chrono::steady_clock::now() + kProbeWait;
    }
    changed_.notify_one();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = nullptr;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (what_ == nullptr) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout &&
                 what_ != nullptr && std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "framing: %s did not finish within %lld s\n", what_,
                     static_cast<long long>(kProbeWait.count()));
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  const char* what_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;  // last: starts once the rest is there
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "framing: %s\n", what.c_str());
  std::abort();
}

// Null for a plain run; the peers' side of a secured one.
std::shared_ptr<const Secure::Context> peerContext() {
  const char* on = std::getenv("MSGPASS_FUZZ_SECURED");
  if (on == nullptr || std::string(on) != "1") return nullptr;
  if (!Secure::available()) fail("MSGPASS_FUZZ_SECURED=1, but this build has no TLS");
  const char* dir = std::getenv("MSGPASS_FUZZ_KEYS");
  if (dir == nullptr || *dir == '\0') fail("MSGPASS_FUZZ_SECURED=1 needs MSGPASS_FUZZ_KEYS");
  std::string error;
  auto context = Secure::Context::make(TestSupport::TestKeys::certificatesIn(dir, "alice"), error);
  if (context == nullptr) fail("the peers' keys: " + error);
  return context;
}

bool acknowledged() {
  const char* on = std::getenv("MSGPASS_FUZZ_ACKNOWLEDGED");
  return on != nullptr && std::string(on) == "1";
}

ReceiveOptions smallOptions() {
  ReceiveOptions o;
  o.acknowledged = acknowledged();
  o.memoryBudget = 1024 * 1024;
  o.maxMessageBytes = 64 * 1024;
  o.maxAttributes = 1000;
  o.queueBytes = 1024 * 1024;
  o.maxConnections = 8;
  o.idleTimeout = 2s;
  o.maxFileBytes = 1024 * 1024;
  return o;
}

class Fixture {
 public:
  Fixture()
      : root_(fs::temp_directory_path() / ("msgpass_fuzz_framing_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(save());
    // Port 0: each fuzzing process (-jobs, -fork) gets a port of its own from the kernel.
    comm_ = std::make_unique<Comm>(Endpoint("localhost", 0), "fuzz");
    comm_->setSaveFilePath(save().string());
    comm_->setReceiveOptions(smallOptions());
    if (peer_ != nullptr) {
      const std::string error = comm_->setSecurity(
          TestSupport::TestKeys::certificatesIn(std::getenv("MSGPASS_FUZZ_KEYS"), "bob"));
      if (!error.empty()) fail("the Comm's keys: " + error);
    }
    comm_->start();
    if (!comm_->listening()) fail("the Comm cannot listen");
    port_ = comm_->endpoint().port;
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    comm_->stop();
    comm_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void run(const uint8_t* data, size_t size) {
    watchdog_.arm("ending the input's connection");
    {
      Sockets::SocketConnecter peer = connected();
      if (acknowledged_) {
        const std::string hello =
            "msgpass:acknowledged\nsender:" + std::to_string(probes_ + 1) + "\nfirst:1\n\n";
        peer.send(hello.size(), hello.data());
      }
      // A peer that breaks the protocol may be hung up on before all is written.
      peer.send(size, reinterpret_cast<const Sockets::Socket::byte*>(data));
      // The handler closes once it has read our end: by then it has queued what it took and
      // saved its files, so the probe comes after them and nothing of the input is in flight.
      if (peer.channel() != nullptr) peer.channel()->end(peer.handle());  // close_notify
      peer.shutDownSend();
      char unexpected[256];
      while (peer.recvStream(sizeof(unexpected), unexpected) > 0) {
      }
    }
    const std::string seq = std::to_string(++probes_);
    watchdog_.arm("taking the probe");
    {
      Sockets::SocketConnecter prober = connected();
      const std::string probe = "command:probe\nseq:" + seq + "\n\n";
      if (!prober.send(probe.size(), probe.data())) fail("the probe could not be sent");
    }
    // The input's messages come first.
    for (;;) {
      const Message m = comm_->getMessage();
      if (m.command() == "probe" && m.value("seq") == seq) break;
    }
    watchdog_.disarm();
    cleanUp();
  }

 private:
  fs::path save() const { return root_ / "save"; }

  Sockets::SocketConnecter connected() {
    Sockets::SocketConnecter peer;
    if (!peer.connect("localhost", port_)) {
      fail("cannot connect to the Comm on configured port " + std::to_string(port_));
    }
    std::string identity;
    std::string why;
    if (peer_ != nullptr &&
        !Secure::handshake(peer, peer_, Secure::Handshake::Role::Client, identity, why)) {
      fail("the handshake failed: " + why);
    }
    return peer;
  }

  // Saved files go; anything beside the save directory was written outside it.
  void cleanUp() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path() != save())
        fail("a file was saved outside the save directory: " + entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(save())) fs::remove_all(entry.path(), ignored);
  }

  fs::path root_;
  std::shared_ptr<const Secure::Context> peer_ = peerContext();
  const bool acknowledged_ = acknowledged();
  std::unique_ptr<Comm> comm_;
  size_t port_ = 0;  // configured form
  size_t probes_ = 0;
  Watchdog watchdog_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library's console lines; the fuzzer reports on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  fixture.run(data, size);
  return 0;
}
