#pragma once

#include <netdb.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sockets/Channel.h"
#include "sockets/Platform.h"
#include "support/Export.h"

namespace Sockets {

using Platform::INVALID_SOCKET;
using Platform::SOCKET;
using Platform::SOCKET_ERROR;

enum IpVer { IP4, IP6 };

// Starts and ends the platform's socket services; one per Comm. Linux needs no start-up,
// so construction only exists to keep the pairing; destruction logs its line.
class MSGPASS_API SocketSystem {
 public:
  SocketSystem();
  ~SocketSystem();
  SocketSystem(const SocketSystem&) = delete;
  SocketSystem& operator=(const SocketSystem&) = delete;
};

// What an accepted connection's Socket shares with the listener that accepted it: the one
// descriptor, which only the Socket closes (through `close`) and the listener may shut down
// from any thread until then, never after; and what the connection's thread tells of its
// progress, so the listener can tell an idle connection from a busy one.
class MSGPASS_API ConnectionSlot {
 public:
  using Clock = std::chrono::steady_clock;
  ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // By the owner: the descriptor it holds, then its close.
  void attach(SOCKET s);
  void close(SOCKET s);
  // From any thread; does nothing once the descriptor is closed.
  void shutDown(int how);

  // By the connection's thread, and cheap enough for every read: a whole message or block has
  // come, or whether a read has one under way (until told, the slot reads as busy).
  void progressed() { progress_.store(ticks(Clock::now()), std::memory_order_relaxed); }
  void underWay(bool busy) { busy_.store(busy, std::memory_order_relaxed); }
  // Whether the connection waits with nothing under way, and since when it made progress.
  bool idle() const { return !busy_.load(std::memory_order_relaxed); }
  Clock::time_point progressedAt() const {
    return Clock::time_point(Clock::duration(progress_.load(std::memory_order_relaxed)));
  }
  // While a read waits for more of a text or block under way: since when that part has been
  // coming and the bytes it has brought; `paceEnds` once the read is done.
  void pace(Clock::time_point since, std::uint64_t got) {
    paceGot_.store(got, std::memory_order_relaxed);
    paceSince_.store(ticks(since), std::memory_order_relaxed);
  }
  void paceEnds() { paceSince_.store(0, std::memory_order_relaxed); }
  // The bytes a second that such a part has come at, over at least `age`; false when no read
  // waits for one, or it is younger.
  bool paceOver(Clock::time_point now, Clock::duration age, double& bytesPerSecond) const;
  // The listener closes it for room: our side has shut its send side down (`slow`: the whole
  // connection, for a part under way that came slower than the listener's least rate).
  void markEvicted(bool slow = false) {
    slow_.store(slow);
    evicted_.store(true);
  }
  bool evicted() const { return evicted_.load(); }
  bool evictedSlow() const { return evicted_.load() && slow_.load(); }

 private:
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::mutex mutex_;
  SOCKET handle_ = INVALID_SOCKET;
  bool closed_ = false;
  std::atomic<std::int64_t> progress_{ticks(Clock::now())};
  std::atomic<bool> busy_{true};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> slow_{false};
  std::atomic<std::int64_t> paceSince_{0};
  std::atomic<std::uint64_t> paceGot_{0};
};

// The move-only owner of one TCP socket handle. Only the owner closes it; the destructor
// shuts the connection down and closes, without waiting. One thread uses a Socket at a time,
// except that another thread may shut it down to end a blocked call, as long as the owner
// cannot close, move or destroy it meanwhile (a ShutdownHandle has no such bound). Failures
// are reported by results, never thrown.
//
// `send`, `recv`, the string transfers and the stream calls wait on the network for as long
// as the peer takes or sends nothing: without limit, unless `setReceiveTimeout` bounds the
// receives, the connection fails or it is shut down. On a non-blocking socket they fail
// (EAGAIN) instead of waiting. `waitForData` sleeps; the other calls never wait.
//
// Reads are served from a small read-ahead buffer of the socket's own, so a byte-wise
// `recvString` costs few system calls; bytes after a terminator stay in that buffer for the
// next read on this socket, exactly as if they were still in the connection.
class MSGPASS_API Socket {
 public:
  using byte = char;

  explicit Socket(IpVer ipver = IP4);
  explicit Socket(SOCKET sock);  // takes an accepted connection
  // Takes an accepted connection that `slot` shares with its listener; closes through it.
  Socket(SOCKET sock, std::shared_ptr<ConnectionSlot> slot);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& s) noexcept;
  Socket& operator=(Socket&& s) noexcept;
  virtual ~Socket();

  // Whole-buffer transfers: false when the connection closes or fails first.
  bool send(size_t bytes, const byte* buffer);
  bool recv(size_t bytes, byte* buffer);
  // One platform call each; bytes moved, 0 when the peer has closed, or SOCKET_ERROR.
  int sendStream(size_t bytes, const byte* buffer);
  int recvStream(size_t bytes, byte* buffer);

  // The string's bytes followed by the terminator byte; false when either could not be sent.
  bool sendString(const std::string& str, byte terminator = '\0');
  // Bytes up to and including the terminator; shorter when the peer closes or fails first.
  std::string recvString(byte terminator = '\0');
  // As above, but returns after `limit` bytes even without the terminator, so a peer cannot
  // grow one string without end; the bytes beyond stay for the next read.
  std::string recvString(byte terminator, size_t limit);
  static std::string removeTerminator(const std::string& src);

  // For event loops, on a socket set non-blocking or not: one send that never waits.
  // Bytes taken (0 when the kernel's buffer is full), or SOCKET_ERROR when the connection
  // has failed.
  ssize_t sendAvailable(size_t bytes, const byte* buffer);
  // The same for `count` pieces in one call, on a plain connection only (see `gathers`).
  ssize_t sendAvailable(const iovec* pieces, size_t count);
  // Whether the connection carries bytes as they are, so pieces can go to the kernel at once.
  bool gathers() const { return !channel_; }
  // For connections on which the peer never sends: reads and drops whatever came, without
  // waiting, and tells whether the peer has closed its end or the connection has failed.
  bool peerHasClosed();

  size_t bytesWaiting();
  // Blocking receives on this socket fail (EAGAIN) after waiting this long; 0: wait on.
  void setReceiveTimeout(std::chrono::milliseconds timeout) {
    Platform::setReceiveTimeout(socket_, static_cast<long>(timeout.count()));
  }
  // Bytes sent that the peer's system has not acknowledged yet.
  size_t bytesUnacknowledged() const { return Platform::bytesUnacknowledged(socket_); }
  // Checks every `timeToCheck` ms, at most `timeToWait / timeToCheck` times.
  bool waitForData(size_t timeToWait, size_t timeToCheck);

  // Each asks the platform even without a handle; true when the socket holds one.
  bool shutDown();
  bool shutDownSend();
  bool shutDownRecv();
  // Closes the handle; bytes read ahead from this connection go with it.
  void close();
  // What the serving thread tells the listener of its progress (see ConnectionSlot); no-ops
  // on a socket no listener shares.
  void progressed() {
    if (slot_) slot_->progressed();
  }
  void underWay(bool busy) {
    if (slot_) slot_->underWay(busy);
  }
  void pace(ConnectionSlot::Clock::time_point since, std::uint64_t got) {
    if (slot_) slot_->pace(since, got);
  }
  void paceEnds() {
    if (slot_) slot_->paceEnds();
  }
  // Whether the listener closed this connection to make room for a new one: idle, or slow.
  bool evicted() const { return slot_ && slot_->evicted(); }
  // What it shares with its listener, if accepted by one: lets another thread shut it down.
  std::shared_ptr<ConnectionSlot> slot() const { return slot_; }
  bool evictedSlow() const { return slot_ && slot_->evictedSlow(); }
  // From here on every read and write goes through `channel` (a secured stream, say), which
  // the socket owns; bytes already read ahead are kept for the next read.
  void secure(std::unique_ptr<Channel> channel) { channel_ = std::move(channel); }
  Channel* channel() const { return channel_.get(); }
  bool validState() const { return socket_ != INVALID_SOCKET; }
  SOCKET handle() const { return socket_; }
  IpVer& ipVer() { return ipver_; }

 protected:
  // Drops the handle without closing it, for a step that failed.
  void abandon();
  void resetHints();
  void freeResolution();
  // Resolves `host` (null: any address) and the TCP port `service` with `hints_` into
  // `result_`, as `takeResolution` does; false when it failed.
  bool resolveService(const char* host, size_t service);
  // Takes a resolution's outcome: `list` into `result_`, or, when `code` tells of a failure,
  // frees it, leaves `result_` empty and logs why. `lastResult` is the code; false on failure.
  bool takeResolution(int code, addrinfo* list);

  SOCKET socket_ = INVALID_SOCKET;
  addrinfo* result_ = nullptr;
  addrinfo* ptr_ = nullptr;
  addrinfo hints_{};
  int lastResult = 0;
  IpVer ipver_ = IP4;

 private:
  // Fills the empty read-ahead buffer with one platform receive; its raw result.
  ssize_t fill();
  size_t buffered() const { return end_ - begin_; }
  // One platform call, or one through the channel: as recv and send (MSG_DONTWAIT if `now`).
  ssize_t readSome(byte* data, size_t length, bool now = false);
  ssize_t writeSome(const byte* data, size_t length, bool now = false);

  static constexpr size_t kReadAhead = 16 * 1024;
  std::shared_ptr<ConnectionSlot> slot_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<byte[]> readAhead_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A second handle on a connection that its owner uses on another thread. It can only shut
// the connection down, which wakes the owner from a blocked call; it never reads, writes or
// closes the connection itself. Closing it (on destruction) leaves the connection open.
// `shutDown` may come from any thread, whatever the Socket's owner is doing, and never
// waits; the handle itself is made, attached, moved and destroyed by one thread at a time.
class MSGPASS_API ShutdownHandle {
 public:
  ShutdownHandle() = default;
  explicit ShutdownHandle(const Socket& s);  // invalid when no second handle could be made
  // Holds a descriptor, a duplicate of `any`, for a later `attach`; invalid when none could be
  // had. Until attached it shuts nothing down.
  static ShutdownHandle reserve(const Socket& any);
  // Makes the held descriptor a second handle on `s`; needs no new descriptor, so it cannot
  // fail for want of one. False (and invalid) otherwise.
  bool attach(const Socket& s);
  ShutdownHandle(const ShutdownHandle&) = delete;
  ShutdownHandle& operator=(const ShutdownHandle&) = delete;
  ShutdownHandle(ShutdownHandle&& h) noexcept;
  ShutdownHandle& operator=(ShutdownHandle&& h) noexcept;
  ~ShutdownHandle();

  bool valid() const { return handle_ != INVALID_SOCKET; }
  void shutDown() const;

 private:
  SOCKET handle_ = INVALID_SOCKET;
  bool attached_ = false;
};

// Waits for readiness of several sockets at once; an event loop's one blocking call. `wake`
// may be called from any thread and ends the current or the next wait; the other calls
// belong to the loop's thread. Invalid when no wake-up descriptor could be had.
class MSGPASS_API Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool valid() const { return wakeup_ != INVALID_SOCKET; }
  void wake();
  // Starts a new set; `add` returns the index that `ready` answers for.
  void clear();
  size_t add(SOCKET s, bool read, bool write);
  // Waits at most `timeoutMs` (negative: without limit).
  void wait(int timeoutMs);
  bool readable(size_t index) const { return (items_[index].got & Platform::PollRead) != 0; }
  bool writable(size_t index) const { return (items_[index].got & Platform::PollWrite) != 0; }
  bool failed(size_t index) const { return (items_[index].got & Platform::PollError) != 0; }

 private:
  SOCKET wakeup_;
  std::vector<Platform::PollItem> items_;
};

// The low 16 bits of the configured port with their two bytes exchanged: the number that
// goes to address resolution, and so the TCP port on the wire (8081 is 37151).
MSGPASS_API size_t servicePort(size_t port);

}  // namespace Sockets
