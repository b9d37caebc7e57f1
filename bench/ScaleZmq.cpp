// ZeroMQ in the scale benchmark: the server is one ROUTER socket in a default context; the
// peers are DEALER sockets in one context of the peer process, the healthy one among them. Each
// message is the same 55 B text as ours, as one ZeroMQ message.

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/Harness.h"
#include "bench/Scale.h"

namespace Scale {
namespace {

std::string address(size_t port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

void check(bool ok, const char* what) {
  if (!ok) fail(std::string(what) + ": " + zmq_strerror(zmq_errno()));
}

void setInt(void* socket, int option, int value) {
  check(zmq_setsockopt(socket, option, &value, sizeof value) == 0, "zmq_setsockopt");
}

void send(void* socket, const void* data, size_t size, int flags) {
  while (zmq_send(socket, data, size, flags) < 0) check(zmq_errno() == EINTR, "zmq_send");
}

// Receives one frame; false when the receive time-out passed first.
bool receive(void* socket, zmq_msg_t& frame) {
  for (;;) {
    if (zmq_msg_recv(&frame, socket, 0) >= 0) return true;
    if (zmq_errno() == EAGAIN) return false;
    check(zmq_errno() == EINTR, "zmq_msg_recv");
  }
}

// The command of a message text, without parsing the rest: the owner only tells kinds apart.
Kind kindOfText(const zmq_msg_t& frame) {
  const std::string_view text(
      static_cast<const char*>(zmq_msg_data(const_cast<zmq_msg_t*>(&frame))),
      zmq_msg_size(const_cast<zmq_msg_t*>(&frame)));
  const size_t at = text.find("command:");
  if (at == std::string_view::npos) return Kind::Other;
  const size_t begin = at + 8;
  return kindOf(text.substr(begin, text.find('\n', begin) - begin));
}

// --- the server ---

class ZmqServer : public ServerSide {
 public:
  explicit ZmqServer(Tally& tally) : tally_(tally), context_(zmq_ctx_new()) {
    check(context_ != nullptr, "zmq_ctx_new");
    router_ = zmq_socket(context_, ZMQ_ROUTER);
    check(router_ != nullptr, "zmq_socket");
    setInt(router_, ZMQ_LINGER, 0);
    setInt(router_, ZMQ_BACKLOG, 4096);  // as deep as ours (SOMAXCONN), not ZeroMQ's 100
    setInt(router_, ZMQ_RCVTIMEO, 50);   // the owner looks at `done_` this often
    bindFreePort();
    owner_ = std::thread([this] { own(); });
  }
  ~ZmqServer() override {
    done_ = true;
    owner_.join();
    zmq_close(router_);
    zmq_ctx_term(context_);
  }
  size_t port() const override { return port_; }

 private:
  void bindFreePort() {
    for (int tried = 0; tried < 100; ++tried) {
      port_ = static_cast<size_t>(Bench::freeTcpPort());
      if (zmq_bind(router_, address(port_).c_str()) == 0) return;
    }
    fail("zmq_bind failed on every port tried");
  }

  void own() {
    zmq_msg_t identity;
    zmq_msg_t body;
    zmq_msg_init(&identity);
    zmq_msg_init(&body);
    while (!done_) {
      if (!receive(router_, identity)) continue;
      receive(router_, body);  // a peer's message is one frame after its identity
      const Kind kind = kindOfText(body);
      if (kind == Kind::Ping) {
        send(router_, zmq_msg_data(&identity), zmq_msg_size(&identity), ZMQ_SNDMORE);
        send(router_, zmq_msg_data(&body), zmq_msg_size(&body), 0);
      }
      tally_.took(kind);
    }
    zmq_msg_close(&identity);
    zmq_msg_close(&body);
  }

  Tally& tally_;
  void* context_;
  void* router_ = nullptr;
  size_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread owner_;
};

// --- the peers ---

class ZmqPeers : public PeerSide {
 public:
  explicit ZmqPeers(const PeerConfig& config)
      : serverPort_(config.serverPort),
        count_(config.count),
        first_(messageText(config.serverPort, Kind::First)),
        burst_(messageText(config.serverPort, Kind::Burst)),
        context_(zmq_ctx_new()) {
    check(context_ != nullptr, "zmq_ctx_new");
    // Past the default of 1023 sockets a context.
    check(zmq_ctx_set(context_, ZMQ_MAX_SOCKETS, static_cast<int>(count_) + 16) == 0,
          "zmq_ctx_set");
    if (config.healthy) healthy_ = dealer();
  }
  ~ZmqPeers() override {
    for (void* s : dealers_) zmq_close(s);
    if (healthy_ != nullptr) zmq_close(healthy_);
    zmq_ctx_term(context_);
  }

  // ZeroMQ connects in the background: the first message is queued on each socket at once,
  // and the server's tally says when they arrived.
  size_t open(double) override {
    for (size_t i = 0; i < count_; ++i) {
      void* s = dealer();
      if (s == nullptr) break;
      dealers_.push_back(s);
      send(s, first_.data(), first_.size(), 0);
    }
    return dealers_.size();
  }

  size_t burst(size_t each, double) override {
    for (void* s : dealers_) {
      for (size_t k = 0; k < each; ++k) send(s, burst_.data(), burst_.size(), 0);
    }
    return dealers_.size();
  }

  RoundTrips roundTrips(size_t samples, double seconds) override {
    RoundTrips result;
    const std::string ping = messageText(serverPort_, Kind::Ping);
    zmq_msg_t answer;
    zmq_msg_init(&answer);
    std::vector<double> micros;
    const int64_t start = nowNs();
    for (size_t i = 0; i < samples && result.failure.empty(); ++i) {
      const double left = std::max(seconds - secondsSince(start), 0.001);  // for all of them
      setInt(healthy_, ZMQ_RCVTIMEO, static_cast<int>(left * 1000));
      const int64_t sent = nowNs();
      send(healthy_, ping.data(), ping.size(), 0);
      if (!receive(healthy_, answer)) {
        result.failure = "no answer to ping " + std::to_string(i + 1);
      }
      micros.push_back(static_cast<double>(nowNs() - sent) / 1e3);
    }
    zmq_msg_close(&answer);
    result.medianUs = Bench::median(micros);
    result.p99Us = Bench::percentile(micros, 0.99);
    return result;
  }

  void flood(size_t count) override {
    const std::string text = messageText(serverPort_, Kind::Flood);
    for (size_t i = 0; i < count; ++i) send(healthy_, text.data(), text.size(), 0);
  }

 private:
  void* dealer() {
    void* s = zmq_socket(context_, ZMQ_DEALER);
    if (s == nullptr) return nullptr;
    setInt(s, ZMQ_LINGER, 0);
    if (zmq_connect(s, address(serverPort_).c_str()) != 0) {
      zmq_close(s);
      return nullptr;
    }
    return s;
  }

  size_t serverPort_;
  size_t count_;
  std::string first_;
  std::string burst_;
  void* context_;
  void* healthy_ = nullptr;
  std::vector<void*> dealers_;
};

const RegisterSystem kZmq(
    "zmq", {
               [](Tally& tally, size_t) { return std::make_unique<ZmqServer>(tally); },
               [](const PeerConfig& config) { return std::make_unique<ZmqPeers>(config); },
           });

}  // namespace
}  // namespace Scale
