// Ours in the scale benchmark: the server is one Comm; the idle peers are raw TCP sockets
// speaking the message format, all driven by one epoll loop on the peer process's main thread
// (so the peers' side costs no thread per connection); the healthy peer is a Comm.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/Harness.h"
#include "bench/Scale.h"
#include "comm/Comm.h"
#include "sockets/Socket.h"

namespace Scale {
namespace {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::ReceiveOptions;

// --- the server ---

class OursServer : public ServerSide {
 public:
  // The receive options are set before start(), and the owner thread starts only once listening()
  // holds, so own() runs against a Comm that is already up. port_ comes first because the Endpoint
  // is built from it.
  OursServer(Tally& tally, size_t connections) : tally_(tally), port_(Bench::freeCommPort()) {
    comm_ = std::make_unique<Comm>(Endpoint("localhost", port_), "scale-server");
    ReceiveOptions options;
    options.maxConnections = connections + 64;  // the healthy peer and some room
    // Idle peers write one message and may then stay silent until a burst, so the time-out has to
    // outlast those pauses.
    options.idleTimeout = std::chrono::minutes(30);
    comm_->setReceiveOptions(options);
    comm_->setConsole(nullptr);
    comm_->start();
    if (!comm_->listening()) fail("the server Comm could not listen");
    owner_ = std::thread([this] { own(); });
  }
  // The owner thread uses comm_, so it is joined before the Comm is stopped and destroyed. The
  // join can take up to one 50 ms wait of own(), which is part of the time that destroying the
  // server takes.
  ~OursServer() override {
    done_ = true;
    owner_.join();
    comm_->stop();
    comm_.reset();
  }
  size_t port() const override { return port_; }

 private:
  // Takes messages until done_ is set. The wait is bounded so that the flag is looked at again
  // when nothing arrives; an empty result just starts the next turn.
  void own() {
    while (!done_) {
      const auto msg = comm_->getMessage(std::chrono::milliseconds(50));
      if (!msg) continue;
      const Kind kind = kindOf(msg->command());
      // The echo is posted before the tally, so counting adds nothing to the round trip of this
      // ping.
      if (kind == Kind::Ping) echo(*msg);
      tally_.took(kind);
    }
  }
  void echo(Message msg) {
    // Kept aside because the next line overwrites the sender, which is needed as the new
    // destination.
    const Endpoint from = msg.from();
    msg.from(msg.to());
    msg.to(from);
    comm_->postMessage(std::move(msg));
  }

  Tally& tally_;
  size_t port_;
  std::unique_ptr<Comm> comm_;
  std::atomic<bool> done_{false};
  std::thread owner_;
};

// --- the idle peers: raw sockets on one epoll loop ---

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so a descriptor has one owner and is closed once.
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swapping hands the old descriptor to the source, whose destructor closes it. When startConnect
  // assigns a new socket 7 over the initial -1, the temporary ends with -1 and closes nothing.
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A peer is busy while it has not failed and pending is not empty. Nothing resets failed, so a
// peer that failed once is left out of later bursts and counts.
struct RawPeer {
  Descriptor socket;
  std::string pending;  // bytes still to write
  bool connected = false;
  bool failed = false;
};

class RawPeers {
 public:
  RawPeers(size_t serverPort, size_t count)
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        tcpPort_(static_cast<int>(Sockets::servicePort(serverPort))),
        first_(messageText(serverPort, Kind::First)),
        burst_(messageText(serverPort, Kind::Burst)) {
    if (epoll_.get() < 0) fail("epoll_create1 failed");
    peers_.reserve(count);
    for (size_t i = 0; i < count; ++i) peers_.push_back(std::make_unique<RawPeer>());
  }

  size_t open(double seconds) {
    for (size_t i = 0; i < peers_.size(); ++i) startConnect(i);
    return flush(seconds);
  }

  // Appends to pending, so bytes left over from a flush that ran out of time still go out first
  // and the messages stay whole and in order. The MOD turns on again the write events that
  // writable() switched off.
  size_t burst(size_t each, double seconds) {
    for (size_t i = 0; i < peers_.size(); ++i) {
      RawPeer& peer = *peers_[i];
      if (peer.failed) continue;
      for (size_t k = 0; k < each; ++k) peer.pending += burst_;
      watch(i, EPOLL_CTL_MOD);
    }
    return flush(seconds);
  }

 private:
  void startConnect(size_t i) {
    RawPeer& peer = *peers_[i];
    peer.socket = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (peer.socket.get() < 0) {
      peer.failed = true;
      return;
    }
    const int on = 1;
    ::setsockopt(peer.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(tcpPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc =
        ::connect(peer.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A non-blocking connect normally returns EINPROGRESS; its outcome is read later in
    // finishConnect().
    if (rc != 0 && errno != EINPROGRESS) {
      peer.failed = true;
      return;
    }
    // Queued before the connection exists: the first EPOLLOUT tells that the connect has ended,
    // and writable() then sends this text in the same call.
    peer.pending = first_;
    watch(i, EPOLL_CTL_ADD);
  }

  // The event carries the peer's index, not its descriptor, so flush() can go straight to the
  // entry in peers_. If epoll refuses the socket, the peer is marked failed, since no event would
  // ever move it on.
  void watch(size_t i, int op) {
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    if (::epoll_ctl(epoll_.get(), op, peers_[i]->socket.get(), &event) != 0)
      peers_[i]->failed = true;
  }

  // Writes what every peer has pending; the peers that have nothing left and did not fail.
  size_t flush(double seconds) {
    const int64_t start = nowNs();
    std::vector<epoll_event> events(1024);
    // The time is checked between waits of at most 100 ms, so a flush may overrun its limit by
    // about that much. An interrupted wait gives n = -1, which skips the event loop below and
    // tries again.
    while (busy() > 0 && secondsSince(start) < seconds) {
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno != EINTR) fail("epoll_wait failed");
      for (int e = 0; e < n; ++e) writable(events[static_cast<size_t>(e)].data.u64);
    }
    return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), [](const auto& p) {
      return !p->failed && p->pending.empty() && p->connected;
    }));
  }

  // Failed peers are left out even with bytes pending; otherwise a single one would hold flush()
  // until its time limit.
  size_t busy() const {
    return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), [](const auto& p) {
      return !p->failed && !p->pending.empty();
    }));
  }

  // Sends until pending is empty or the socket's buffer is full. On EAGAIN it returns with
  // EPOLLOUT still on, so epoll calls it again when there is room.
  void writable(size_t i) {
    RawPeer& peer = *peers_[i];
    if (!peer.connected && !finishConnect(peer)) return;
    while (!peer.pending.empty()) {
      const ssize_t n =
          ::send(peer.socket.get(), peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        peer.failed = true;
        break;
      }
      // A send may take only part: of 110 pending bytes with 80 taken, the last 30 stay for the
      // next turn of the loop.
      peer.pending.erase(0, static_cast<size_t>(n));
    }
    epoll_event idle{};  // nothing to write: no more wake-ups until the next burst
    idle.data.u64 = i;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, peer.socket.get(), &idle);
  }

  // SO_ERROR holds the result of the non-blocking connect: 0 means connected, and another value,
  // unless still in progress, fails the peer.
  static bool finishConnect(RawPeer& peer) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(peer.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == EINPROGRESS) return false;
    if (error != 0) {
      peer.failed = true;
      return false;
    }
    peer.connected = true;
    return true;
  }

  Descriptor epoll_;
  int tcpPort_;
  std::string first_;
  std::string burst_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

// --- the healthy peer: a Comm of the peer process ---

class OursPeers : public PeerSide {
 public:
  // Without config.healthy there is no Comm and healthy_ stays null, so roundTrips() and flood()
  // may be called only on a process configured with the healthy peer.
  explicit OursPeers(const PeerConfig& config)
      : serverPort_(config.serverPort), raw_(config.serverPort, config.count) {
    if (!config.healthy) return;
    ownPort_ = Bench::freeCommPort();
    healthy_ = std::make_unique<Comm>(Endpoint("localhost", ownPort_), "scale-healthy");
    // Its receiver must not close the server's idle connection for the echoes: a server out of
    // descriptors could not open another, and the round trips would measure that instead.
    ReceiveOptions options;
    options.idleTimeout = std::chrono::minutes(30);
    healthy_->setReceiveOptions(options);
    healthy_->setConsole(nullptr);
    healthy_->start();
    if (!healthy_->listening()) fail("the healthy peer's Comm could not listen");
  }
  ~OursPeers() override {
    if (healthy_) healthy_->stop();
  }

  size_t open(double seconds) override { return raw_.open(seconds); }
  size_t burst(size_t each, double seconds) override { return raw_.burst(each, seconds); }

  // Sends one ping at a time and waits for its echo, so each sample is a single unqueued round
  // trip. The first missing answer ends the series with failure set and both figures left at 0.
  RoundTrips roundTrips(size_t samples, double seconds) override {
    RoundTrips result;
    const Message ping = Bench::benchMessage(serverPort_, ownPort_, 0, commandOf(Kind::Ping));
    std::vector<double> micros;
    const int64_t start = nowNs();
    for (size_t i = 0; i < samples; ++i) {
      // The limit is shared by all samples: with 10 s given and 9.2 s used, this ping may wait 800
      // ms. Once the time is used up, the wait is clamped to 0 instead of going negative.
      const double left = seconds - secondsSince(start);
      const int64_t sent = nowNs();
      healthy_->postMessage(ping);
      const auto answer = healthy_->getMessage(
          std::chrono::milliseconds(static_cast<int64_t>(std::max(left, 0.0) * 1000)));
      if (!answer) {
        result.failure = "no answer to ping " + std::to_string(i + 1);
        return result;
      }
      // Nanoseconds to microseconds: 250000 ns is stored as 250.
      micros.push_back(static_cast<double>(nowNs() - sent) / 1e3);
    }
    result.medianUs = Bench::median(micros);
    result.p99Us = Bench::percentile(micros, 0.99);
    return result;
  }

  // Returns once the messages are posted, not when they have arrived; the server's tally tells
  // that.
  void flood(size_t count) override {
    const Message msg = Bench::benchMessage(serverPort_, ownPort_, 0, commandOf(Kind::Flood));
    for (size_t i = 0; i < count; ++i) healthy_->postMessage(msg);
  }

 private:
  size_t serverPort_;
  size_t ownPort_ = 0;
  RawPeers raw_;
  std::unique_ptr<Comm> healthy_;
};

// Constructed during static initialisation, which puts "ours" in systems() without a call from
// elsewhere. The two functions build a new server or peer set at each call.
const RegisterSystem kOurs("ours", {
                                       [](Tally& tally, size_t connections) {
                                         return std::make_unique<OursServer>(tally, connections);
                                       },
                                       [](const PeerConfig& config) {
                                         return std::make_unique<OursPeers>(config);
                                       },
                                   });

}  // namespace
}  // namespace Scale
