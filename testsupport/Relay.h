#pragma once

// Test helper: a TCP relay on loopback that a test can tell to break its connections in the
// middle of a stream, at a byte it chooses, so that what a sender loses to a dead connection
// can be shown.

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport {

// Forwards every connection made to its own port (the kernel chooses it) to a target port on
// 127.0.0.1, both ways, on a thread of its own. Told to cut, it resets every open connection
// on both sides: at once, or once a given number of further bytes from the clients has reached
// the targets' kernel, and not one byte more. Bytes a client wrote past that were taken by the
// relay's kernel (and acknowledged to the client) but never reach the target.
//
// Threads: every call may come from any thread. Destruction resets what is open, stops the
// thread and joins it; it never waits on a peer.
class Relay {
 public:
  struct Counts {
    uint64_t accepted = 0;  // connections accepted from clients
    uint64_t toTarget = 0;  // bytes forwarded from the clients to the targets
    uint64_t toClient = 0;  // bytes forwarded from the targets to the clients
    uint64_t cuts = 0;      // cuts done (one for each cutAfter or cutNow, however many links)
  };

  explicit Relay(size_t targetTcpPort) : target_(static_cast<uint16_t>(targetTcpPort)) {
    if (!open()) return;
    thread_ = std::thread([this] { run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    if (listener_.valid()) ::shutdown(listener_.fd, SHUT_RDWR);  // wakes poll and accept
    wake();
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return thread_.joinable(); }
  size_t tcpPort() const { return port_; }
  // The port a Comm is configured with to reach this relay ("localhost:<configured>").
  size_t configuredPort() const { return swapped(port_); }
  // A configured port and its TCP port are one another with their two bytes swapped.
  static size_t swapped(size_t port) { return ((port & 0xffU) << 8) | ((port >> 8) & 0xffU); }

  // Cuts every open connection once `bytes` more bytes from the clients have been forwarded
  // and the targets' kernel has taken all of them; until then no client byte beyond them is
  // forwarded. With no connection open the bytes still to come go to the next one. Replaces a
  // cut armed before and not done yet.
  void cutAfter(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      budget_ = bytes;
      armed_ = true;
    }
    wake();
  }
  // While held, no client byte is read (the relay's kernel still takes some): what a client
  // writes meanwhile goes on as one stream once let go.
  void hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = on;
    }
    wake();
  }
  // Cuts every open connection now, whatever is under way; counts as a cut with none open.
  void cutNow() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cutNow_ = true;
    }
    wake();
  }

  Counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Waits until `done` holds for the counts; false when it did not within `timeout`.
  bool await(const std::function<bool(const Counts&)>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(counts_); });
  }
  bool awaitAccepted(uint64_t k, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return await([k](const Counts& c) { return c.accepted >= k; }, timeout);
  }
  bool awaitCuts(uint64_t k, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return await([k](const Counts& c) { return c.cuts >= k; }, timeout);
  }

 private:
  // One descriptor, closed when its owner goes.
  struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
      if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
      }
      return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    bool valid() const { return fd >= 0; }
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // Closed with a reset instead of an orderly end; what is unsent is dropped.
    void abort() {
      if (fd < 0) return;
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      reset();
    }
  };

  // One direction of a link: bytes read from `from` and not yet all written to `to`.
  struct Flow {
    std::string pending;
    size_t written = 0;  // of `pending`
    bool ended = false;  // `from` ended in order
    bool shut = false;   // and `to` was told so
    bool idle() const { return written == pending.size(); }
  };

  struct Link {
    Fd client;
    Fd target;
    Flow up;    // client to target
    Flow down;  // target to client
    bool broken = false;
    bool done() const { return broken || (up.shut && down.shut); }
  };

  static constexpr size_t kChunk = size_t{64} * 1024;

  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead_ = Fd(ends[0]);
    wakeWrite_ = Fd(ends[1]);
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) return false;
    sockaddr_in here = loopback(0);
    socklen_t size = sizeof(here);
    if (::bind(listener_.fd, reinterpret_cast<const sockaddr*>(&here), sizeof(here)) != 0 ||
        ::listen(listener_.fd, 64) != 0 ||
        ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&here), &size) != 0) {
      return false;
    }
    port_ = ntohs(here.sin_port);
    return true;
  }

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void wake() {
    if (!wakeWrite_.valid()) return;
    const char one = 1;
    ssize_t n;
    while ((n = ::write(wakeWrite_.fd, &one, 1)) < 0 && errno == EINTR) {
    }
    // A full pipe already wakes the thread.
  }

  void run() {
    for (;;) {
      if (!step()) break;
    }
    for (Link& l : links_) {
      l.client.abort();
      l.target.abort();
    }
    links_.clear();
  }

  // One round of the loop: false once stopping.
  bool step() {
    std::vector<pollfd> fds;
    std::vector<Link*> owners;  // the link of each descriptor past the first two
    fds.push_back({wakeRead_.fd, POLLIN, 0});
    fds.push_back({listener_.fd, POLLIN, 0});
    for (Link& l : links_) watch(l, fds, owners);
    // Draining before a cut is the one state the kernel does not signal: look again soon.
    const int timeout = draining() ? 1 : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) drainWake();
    const uint64_t cutsBefore = cutsDone_;
    if (!takeCommands()) return false;
    if (cutsDone_ != cutsBefore) return true;  // the links polled are gone
    if (fds[1].revents != 0) acceptOne();
    for (size_t i = 2; i < fds.size(); i += 2) serve(*owners[i - 2]);
    links_.remove_if([](const Link& l) { return l.done(); });
    if (draining() && drained()) cut();
    return true;
  }

  void watch(Link& l, std::vector<pollfd>& fds, std::vector<Link*>& owners) {
    short client = 0;
    short target = 0;
    if (l.up.idle() && !l.up.ended && readable()) client |= POLLIN;
    if (!l.up.idle()) target |= POLLOUT;
    if (l.down.idle() && !l.down.ended) target |= POLLIN;
    if (!l.down.idle()) client |= POLLOUT;
    fds.push_back({l.client.fd, client, 0});
    fds.push_back({l.target.fd, target, 0});
    owners.push_back(&l);
    owners.push_back(&l);
  }

  void drainWake() {
    char scratch[64];
    while (::read(wakeRead_.fd, scratch, sizeof(scratch)) > 0) {
    }
  }

  // Applies what the test asked for; false once stopping.
  bool takeCommands() {
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      now = std::exchange(cutNow_, false);
      holding_ = held_;
      if (armed_) {
        readBudget_ = budget_;
        cutArmed_ = true;
        armed_ = false;
      }
    }
    if (now) cut();
    return true;
  }

  // Whether client bytes may be read now.
  bool readable() const { return !holding_ && (!cutArmed_ || readBudget_ > 0); }
  bool draining() const { return cutArmed_ && readBudget_ == 0 && !links_.empty(); }

  // Every client byte read has been written, and the targets' kernels took them all.
  bool drained() const {
    for (const Link& l : links_) {
      if (!l.up.idle()) return false;
      int unsent = 0;
      if (::ioctl(l.target.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
    }
    return true;
  }

  void cut() {
    for (Link& l : links_) {
      l.client.abort();
      l.target.abort();
    }
    links_.clear();
    cutArmed_ = false;
    readBudget_ = 0;
    ++cutsDone_;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.cuts;
    changed_.notify_all();
  }

  void acceptOne() {
    int fd;
    while ((fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0) return;
    Link l;
    l.client = Fd(fd);
    l.target = connectTarget();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.accepted;
      changed_.notify_all();
    }
    if (!l.target.valid()) {
      l.client.abort();  // the client learns at once that nothing is behind the relay
      return;
    }
    links_.push_back(std::move(l));
  }

  // A non-blocking connect to the target, waited for at most a few seconds (and not at all
  // once the relay stops): loopback answers at once unless the target's backlog is full.
  Fd connectTarget() {
    Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!t.valid()) return t;
    const sockaddr_in there = loopback(target_);
    if (::connect(t.fd, reinterpret_cast<const sockaddr*>(&there), sizeof(there)) == 0) return t;
    if (errno != EINPROGRESS) return Fd();
    pollfd p[2] = {{t.fd, POLLOUT, 0}, {wakeRead_.fd, POLLIN, 0}};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      const int r = ::poll(p, 2, 100);
      if (r < 0 && errno != EINTR) return Fd();
      if (p[0].revents != 0) break;
      if (p[1].revents != 0 && stopRequested()) return Fd();
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (p[0].revents == 0 || ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0) {
      return Fd();
    }
    return t;
  }

  bool stopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void serve(Link& l) {
    if (l.done()) return;
    if (!move(l.up, l.client, l.target, true) || !move(l.down, l.target, l.client, false)) {
      // One side failed or was reset: so is the other, as a cut connection would be.
      l.client.abort();
      l.target.abort();
      l.broken = true;
    }
  }

  // Reads from `from` when there is nothing left to write, then writes what is pending; false
  // when either side failed.
  bool move(Flow& f, Fd& from, Fd& to, bool up) {
    if (f.idle() && !f.ended && (!up || readable())) {
      if (!fill(f, from, up)) return false;
    }
    if (!f.idle() && !flush(f, to, up)) return false;
    if (f.ended && f.idle() && !f.shut) {
      ::shutdown(to.fd, SHUT_WR);
      f.shut = true;
    }
    return true;
  }

  bool fill(Flow& f, Fd& from, bool up) {
    size_t limit = kChunk;
    if (up && cutArmed_) limit = static_cast<size_t>(std::min<uint64_t>(limit, readBudget_));
    f.pending.resize(limit);
    f.written = 0;
    ssize_t n;
    while ((n = ::recv(from.fd, f.pending.data(), limit, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      f.pending.clear();
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    f.pending.resize(static_cast<size_t>(n));
    if (n == 0) f.ended = true;
    if (up && cutArmed_) readBudget_ -= static_cast<uint64_t>(n);
    return true;
  }

  bool flush(Flow& f, Fd& to, bool up) {
    ssize_t n;
    while ((n = ::send(to.fd, f.pending.data() + f.written, f.pending.size() - f.written,
                       MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    f.written += static_cast<size_t>(n);
    std::lock_guard<std::mutex> lock(mutex_);
    (up ? counts_.toTarget : counts_.toClient) += static_cast<uint64_t>(n);
    changed_.notify_all();
    return true;
  }

  const uint16_t target_;
  uint16_t port_ = 0;
  Fd wakeRead_;
  Fd wakeWrite_;
  Fd listener_;
  // The relay thread's own.
  std::list<Link> links_;
  uint64_t cutsDone_ = 0;
  bool holding_ = false;
  bool cutArmed_ = false;
  uint64_t readBudget_ = 0;  // client bytes that may still be read before the cut

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Counts counts_;          // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  bool cutNow_ = false;    // guarded by mutex_
  bool held_ = false;      // guarded by mutex_
  bool armed_ = false;     // guarded by mutex_: a cutAfter not taken by the thread yet
  uint64_t budget_ = 0;    // guarded by mutex_
  std::thread thread_;     // last: started once everything it uses is there
};

}  // namespace TestSupport
