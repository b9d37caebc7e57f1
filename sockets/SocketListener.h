#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sockets/Socket.h"
#include "support/Export.h"

namespace Sockets {

// The server side: sockets bound to the service port of `port` on the wildcard address of its
// IP version, or on every address that a given host resolves to ("localhost": the loopback
// addresses only), served by one accept thread that hands every accepted connection to a
// thread of its own running a copy of the call object.
//
// Threads and lifetimes: `start` copies the call object once for the accept thread, so the
// caller's object may go at any time; each connection gets one copy of that. `stop` only sets a
// flag: the accept thread sees it when its blocked accept returns, so the next connection is still
// served. Destruction shuts the listening socket down (which wakes a blocked accept), joins the
// accept thread, shuts every open connection down and waits until each connection thread has
// destroyed its call object and socket. Nothing outlives the listener, which therefore stays
// where it was made: it is neither copied nor moved.
//
// Resources: each connection takes one descriptor, which its Socket and the registry share
// (ConnectionSlot), and one thread. At most `maxConnections` connections are served at once. At
// that limit, a connection whose call object tells it waits with nothing under way (see
// Socket::progressed and underWay) is closed to make room: the one that made progress longest
// ago. Our side shuts its send side down, as an idle time-out does, so a peer that is ours sees
// the end before it writes again; for `EvictionGrace` what the peer sent meanwhile is still read,
// then the connection is shut down whole. At most `MostEvicting` such connections are in their
// grace at once. When no connection is idle, the accept thread waits until one ends or turns
// idle, and new peers wait in the listen backlog meanwhile. A connection once accepted is always
// served, unless its host already has `maxConnectionsPerHost`: then it is closed at once.
class MSGPASS_API SocketListener : public Socket {
 public:
  explicit SocketListener(size_t port, IpVer ipv = IP6);
  // Listens on the addresses `host` resolves to; an empty host or "*" is the IPv6 wildcard
  // (which with the system's default also takes IPv4 peers).
  SocketListener(const std::string& host, size_t port);
  SocketListener(SocketListener&&) = delete;
  SocketListener& operator=(SocketListener&&) = delete;
  ~SocketListener() override;

  // Connections served at once (0: no limit); set before `start`.
  void maxConnections(size_t most) { connections_->most = most; }
  // Connections from one peer address (0: no limit); set before `start`.
  void maxConnectionsPerHost(size_t most) { connections_->mostPerHost = most; }
  // Told, on the accept thread, of each connection closed unserved for its host's limit: the
  // peer as "ip:port" and the reason; set before `start`. What it throws is caught and logged.
  using RefusedHandler = std::function<void(const std::string& peer, const std::string& reason)>;
  void onRefused(RefusedHandler handler) { refused_ = std::move(handler); }
  // The stack each connection's thread reserves, for call objects that need more than ours;
  // set before `start`. Sanitizer builds keep the system's default.
  void connectionStack(size_t bytes) {
    if (ConnectionStack != 0) stack_ = bytes;
  }
  // At the limit with none idle, a connection whose part under way has come for SlowAfter at
  // fewer bytes a second than this is cut whole to make room, the slowest first (0: none is);
  // set before `start`.
  void evictSlowerThan(size_t bytesPerSecond) { connections_->slowerThan = bytesPerSecond; }
  // Connections closed, idle, to make room at the limit; cut, slow, for it; and closed for
  // their host's limit.
  size_t evictedCount() const { return evicted_.load(); }
  size_t cutSlowCount() const { return cutSlow_.load(); }
  size_t refusedCount() const { return refusedCount_.load(); }
  size_t connectionCount() const {
    std::lock_guard<std::mutex> lock(connections_->mutex);
    return connections_->open.size();
  }
  // Whether the accept thread waits now for a descriptor, memory or a thread, to accept or to
  // serve a connection (the debug log says which); peers wait in the backlog meanwhile.
  bool shortOfResources() const { return shortOf_.load(); }

  // False when no resolved address could be bound, or one is taken; that leaves no handle.
  // Addresses that this host does not have (no IPv6, say) are passed over. With port 0 the
  // kernel chooses the first address's port and the others are bound with that same port.
  bool bind();
  // The port given, kept whole above 65535; but once `bind` (or `start`) has succeeded with
  // a port whose low 16 bits are 0, the configured form (see servicePort) of the port the
  // kernel chose. Thread: any; blocks: no.
  size_t port() const;
  bool listen();
  // The connection closes through `slot` when given one, which the caller may shut it down by.
  Socket accept(std::shared_ptr<ConnectionSlot> slot = nullptr);
  void stop();

  // Binds, listens and starts the accept thread; false (and no thread) when a step fails
  // or the listener was started before.
  template <typename CallObj>
  bool start(CallObj& co);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<ConnectionSlot> slot;
    std::string host;  // empty without a limit per host
    bool evicted = false;
    Clock::time_point graceEnds{};  // evicted: when it is shut down whole, then min()
  };
  // What connection threads share with the listener; it lives as long as any of them.
  struct Connections {
    std::mutex mutex;
    std::condition_variable finished;
    std::unordered_map<size_t, Entry> open;
    std::unordered_map<std::string, size_t> perHost;
    size_t evicting = 0;  // open entries evicted
    size_t nextId = 0;
    size_t most = 0;
    size_t mostPerHost = 0;
    size_t slowerThan = 0;
    // Who listens for a connection's end: a connection thread notifies only then, so that
    // thousands ending at once wake nobody in vain.
    bool roomWanted = false;
    bool draining = false;
  };

  template <typename CallObj>
  void acceptLoop(const CallObj& prototype);
  // What a connection's thread gets: its job, which it owns from then on, and its entry.
  template <typename Job>
  struct Started {
    Job* job;
    std::shared_ptr<Connections> shared;
    size_t id;
  };
  template <typename Job>
  static void serve(void* started);
  // The connection's job, waiting for memory; null, the connection closed, when stopped.
  template <typename Job, typename CallObj>
  std::unique_ptr<Job> makeJob(const CallObj& prototype, Socket& client, size_t id);
  // Starts the job's thread, waiting for one; when stopped, the connection is closed with it.
  template <typename Job>
  void startJob(std::unique_ptr<Job>& job, size_t id);
  // A connection's thread needs little stack (a ClientHandler serves, files, debug log and events
  // included, in 20 KiB); the system's default would reserve 8 MiB of address space
  // for each. Sanitizers need their default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t ConnectionStack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  static constexpr size_t ConnectionStack = 0;
#else
  static constexpr size_t ConnectionStack = size_t{128} * 1024;
#endif
#else
  static constexpr size_t ConnectionStack = size_t{128} * 1024;
#endif
  // How long an evicted connection is still read, and how many may be so at once.
  static constexpr std::chrono::milliseconds EvictionGrace{1000};
  static constexpr size_t MostEvicting = 64;
  static constexpr std::chrono::milliseconds SlowAfter{500};
  // Registers the connection `client` shares through `slot` under a new `id`; false (logged,
  // counted and told) when its host has its most connections already.
  bool enter(const Socket& client, std::shared_ptr<ConnectionSlot> slot, size_t& id);
  // The same, waiting while memory is short; false when refused or stopped meanwhile.
  bool enterWaiting(const Socket& client, const std::shared_ptr<ConnectionSlot>& slot, size_t& id);
  static void leave(Connections& connections, size_t id);
  // Waits until fewer than the most connections are open, closing the idle one if there is;
  // false when stopped meanwhile.
  bool awaitRoom();
  // Whether a peer waits in the backlog of a listening socket.
  bool peerWaiting() const;
  // Closes the connection idle longest for room; false when none is idle.
  bool evictIdlest(std::unique_lock<std::mutex>& lock);
  // At the limit with none idle: cuts the slowest part under way below slowerThan, if any.
  bool cutSlowest(std::unique_lock<std::mutex>& lock);
  // Shuts evicted connections past their grace down whole; the next grace to end, or max().
  Clock::time_point endGraces();
  // Waits for a peer to accept, ending graces meanwhile.
  void awaitPeer();
  // A new slot for the next connection, waited for while memory is short; null when stopped.
  std::shared_ptr<ConnectionSlot> awaitSlot();
  // One accept on whichever listening socket has a peer: INVALID_SOCKET with the error.
  SOCKET acceptOne();
  // Waits a while for a connection to end, or until stopped; false when stopped.
  bool pause();
  // The same, while short of a descriptor, memory or a thread, as shortOfResources tells.
  bool waitShort();
  void wakeAcceptLoop();
  void shutDownConnections();
  void closeAll();
  // One pass over the resolved addresses; true when the port chosen for the first was taken
  // on another, which leaves nothing bound, so that another pass may do.
  bool bindResolved(bool kernelChooses);
  void logAcceptLoopStart();
  void logAcceptLoopEnd();
  void logConnectionRefused(int error);
  void refuse(const std::string& peer, const std::string& host);
  void logShortOf(const char* what, const char* to = "serve");
  static void logHandlerFailure(const char* what) noexcept;

  std::atomic<bool> stopRequested_{false};
  std::string host_;          // empty: the wildcard
  std::vector<SOCKET> more_;  // bound beside socket_, for a host of several addresses
  size_t port_;
  std::atomic<size_t> bound_{0};  // the TCP port bound, 0 while none is
  bool acceptFailed_ = false;
  std::atomic<bool> shortOf_{false};
  std::atomic<size_t> evicted_{0};
  std::atomic<size_t> cutSlow_{0};
  std::atomic<size_t> refusedCount_{0};
  size_t stack_ = ConnectionStack;
  RefusedHandler refused_;
  std::thread acceptThread_;
  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
};

template <typename CallObj>
bool SocketListener::start(CallObj& co) {
  if (acceptThread_.joinable()) return false;
  if (!bind()) return false;
  if (!listen()) return false;
  // One copy for the listener's own use; it travels on the heap so no further copies appear.
  auto prototype = std::make_unique<CallObj>(co);
  acceptThread_ = std::thread([this, prototype = std::move(prototype)] { acceptLoop(*prototype); });
  return true;
}

template <typename CallObj>
void SocketListener::acceptLoop(const CallObj& prototype) {
  logAcceptLoopStart();
  // The connection's own copy of the call object, made once, in place.
  struct Job {
    Job(const CallObj& co, Socket&& s) : handler(co), socket(std::move(s)) {}
    CallObj handler;
    Socket socket;
  };
  // The flag is looked at only after an accept has returned, so the connection that ends a
  // blocked accept after `stop` is always served, however soon `stop` came.
  while (!acceptFailed_) {
    // Only memory can run out here; the listener then waits, as for any other resource.
    try {
      if (!awaitRoom()) break;
      std::shared_ptr<ConnectionSlot> slot = awaitSlot();
      if (!slot) break;
      awaitPeer();
      Socket clientSocket = accept(slot);
      if (!clientSocket.validState()) continue;

      size_t id = 0;
      if (!enterWaiting(clientSocket, slot, id)) continue;  // refused, or stopped: closed here
      std::unique_ptr<Job> job = makeJob<Job>(prototype, clientSocket, id);
      if (!job) return logAcceptLoopEnd();
      startJob(job, id);
      if (stopRequested_.load()) break;
    } catch (const std::exception& e) {
      logHandlerFailure(e.what());
      if (!pause()) break;
    }
  }
  logAcceptLoopEnd();
}

template <typename Job, typename CallObj>
std::unique_ptr<Job> SocketListener::makeJob(const CallObj& prototype, Socket& client, size_t id) {
  for (;;) {
    try {
      return std::make_unique<Job>(prototype, std::move(client));
    } catch (const std::exception&) {
      logShortOf("memory");  // the socket is still ours: wait and try again
      if (!waitShort()) {
        leave(*connections_, id);
        return nullptr;
      }
    }
  }
}

template <typename Job>
void SocketListener::startJob(std::unique_ptr<Job>& job, size_t id) {
  for (;;) {
    // The thread owns the job once started; should starting fail, it is still ours.
    std::unique_ptr<Started<Job>> start;
    try {
      start = std::make_unique<Started<Job>>(Started<Job>{job.get(), connections_, id});
    } catch (const std::exception&) {
    }
    if (start && Platform::startDetached(&serve<Job>, start.get(), stack_)) {
      (void)start.release();
      (void)job.release();
      return;
    }
    logShortOf("a thread");
    if (!waitShort()) {
      leave(*connections_, id);  // stopped: the connection is closed with the job
      return;
    }
  }
}

template <typename Job>
void SocketListener::serve(void* started) {
  const std::unique_ptr<Started<Job>> s(static_cast<Started<Job>*>(started));
  {
    // Handler copy and socket die here, before the listener hears that we are done.
    std::unique_ptr<Job> mine(s->job);
    // A handler's failure ends its own connection, never the process.
    try {
      mine->handler(std::move(mine->socket));
    } catch (const std::exception& e) {
      logHandlerFailure(e.what());
    } catch (...) {
      logHandlerFailure("unknown exception");
    }
  }
  leave(*s->shared, s->id);
}

}  // namespace Sockets
