#include "sockets/SocketListener.h"

#include <cerrno>
#include <vector>

#include "support/Logger.h"
#include "support/StringHelpers.h"

namespace Sockets {

using Utilities::Converter;
using Utilities::DebugLog;

namespace {
std::string errorText() {
  return Platform::describe(Platform::lastError());
}

std::string msText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

SocketListener::SocketListener(size_t port, IpVer ipv) : Socket(ipv), port_(port) {
  hints_.ai_flags = AI_PASSIVE;
  hints_.ai_family = ipv == IP6 ? AF_INET6 : AF_INET;
  Platform::shareHeapArenas();  // made early, before the process has many arenas
}

SocketListener::SocketListener(const std::string& host, size_t port)
    : Socket(IP6), host_(host == "*" ? std::string() : host), port_(port) {
  hints_.ai_flags = AI_PASSIVE;
  hints_.ai_family = host_.empty() ? AF_INET6 : AF_UNSPEC;
  Platform::shareHeapArenas();
}

SocketListener::~SocketListener() {
  DebugLog::write("\n  -- SocketListener instance destroyed");
  stopRequested_.store(true);
  // Closing alone does not wake a thread blocked in accept or poll on Linux; shutdown does.
  Platform::shutdown(socket_, Platform::SD_BOTH);
  for (SOCKET s : more_) Platform::shutdown(s, Platform::SD_BOTH);
  wakeAcceptLoop();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (SOCKET s : more_) Platform::closesocket(s);
  shutDownConnections();
}

bool SocketListener::bind() {
  DebugLog::write("\n  -- staring bind operation");
  const size_t service = servicePort(port_);
  DebugLog::write("\n  -- Listen port   = " + Converter<size_t>::toString(port_));
  DebugLog::write("\n  -- netstat uport = " + Converter<size_t>::toString(service));
  if (!resolveService(host_.empty() ? nullptr : host_.c_str(), service)) return false;
  // Another pass can only help where the kernel chose the port; a few are plenty, as a
  // collision needs another socket to take that same port meanwhile.
  constexpr int kPasses = 8;
  bool again = true;
  for (int pass = 0; again && pass < kPasses; ++pass) again = bindResolved(service == 0);
  freeResolution();
  if (validState()) bound_.store(Platform::boundPort(socket_));
  DebugLog::write("\n  -- bind operation complete");
  return validState();
}

bool SocketListener::bindResolved(bool kernelChooses) {
  bool taken = false;
  size_t chosen = 0;  // the TCP port the kernel gave the first address
  for (ptr_ = result_; ptr_ != nullptr && !taken; ptr_ = ptr_->ai_next) {
    if (kernelChooses) Platform::setPort(ptr_->ai_addr, chosen);
    const SOCKET s = Platform::openSocket(ptr_->ai_family, ptr_->ai_socktype, ptr_->ai_protocol);
    if (s == INVALID_SOCKET) {
      DebugLog::write("\n  -- socket failed with error: " + errorText());
      continue;
    }
    DebugLog::write("\n  -- server created ListenSocket");
    // Lets a restarted program bind over its old TIME_WAIT connections; a port that another
    // socket still listens on stays taken.
    Platform::setReuseAddress(s);
    lastResult = Platform::bindTo(s, ptr_->ai_addr, ptr_->ai_addrlen);
    if (lastResult == SOCKET_ERROR) {
      const int error = Platform::lastError();
      DebugLog::write("\n  -- bind failed with error: " + errorText());
      Platform::closesocket(s);
      // An address this host does not have is passed over; one that is taken fails the bind.
      taken = !host_.empty() && error != EADDRNOTAVAIL && error != EAFNOSUPPORT;
      continue;
    }
    if (socket_ == INVALID_SOCKET) {
      socket_ = s;
      if (kernelChooses) chosen = Platform::boundPort(s);
    } else {
      more_.push_back(s);
    }
    if (host_.empty()) break;  // the wildcard: the first bound entry serves
  }
  if (taken) closeAll();
  return taken && chosen != 0;
}

size_t SocketListener::port() const {
  // A port the kernel did not choose is the one given, above 65535 too: posting to it reaches
  // the TCP port bound, as only its low 16 bits go into that.
  const size_t tcp = bound_.load();
  return tcp != 0 && servicePort(port_) == 0 ? servicePort(tcp) : port_;
}

void SocketListener::closeAll() {
  for (SOCKET s : more_) Platform::closesocket(s);
  more_.clear();
  if (validState()) Platform::closesocket(socket_);
  abandon();
  bound_.store(0);
}

bool SocketListener::listen() {
  DebugLog::write("\n  -- starting TCP listening socket setup");
  bool listening = Platform::listenOn(socket_) != SOCKET_ERROR;
  for (SOCKET s : more_) {
    // Several sockets share one poll; a connection another accept took must not block us.
    listening = listening && Platform::listenOn(s) != SOCKET_ERROR && Platform::setNonBlocking(s);
  }
  if (!more_.empty()) listening = listening && Platform::setNonBlocking(socket_);
  if (!listening) {
    DebugLog::write("\n  -- listen failed with error: " + errorText());
    closeAll();
    return false;
  }
  DebugLog::write("\n  -- server TCP listening socket setup complete");
  return true;
}

Socket SocketListener::accept(std::shared_ptr<ConnectionSlot> slot) {
  SOCKET accepted = acceptOne();
  // Short of descriptors or memory the peer waits in the backlog, and so do we, looking again
  // every 10 ms: what frees one may happen anywhere in the process. Only a stop ends the wait,
  // as a shut-down listener fails so too.
  for (bool first = true; accepted == INVALID_SOCKET &&
                          Platform::isShortage(Platform::lastError()) && !stopRequested_.load();
       first = false) {
    if (first) logShortOf("a descriptor", "accept");
    shortOf_.store(true);
    Platform::sleepMilliseconds(10);
    accepted = acceptOne();
  }
  shortOf_.store(false);
  Socket clientSocket(accepted, accepted == INVALID_SOCKET ? nullptr : std::move(slot));
  if (!clientSocket.validState()) {
    acceptFailed_ = true;
    DebugLog::write("\n  -- server accept failed with error: " + errorText());
    DebugLog::write(
        "\n  -- this occurs when application shuts down while listener thread is blocked on "
        "Accept call");
  } else {
    Platform::setNoDelay(clientSocket.handle());
  }
  return clientSocket;
}

SOCKET SocketListener::acceptOne() {
  SOCKET accepted = INVALID_SOCKET;
  if (more_.empty()) {
    accepted = Platform::acceptFrom(socket_);
  } else {
    std::vector<Platform::PollItem> items;
    items.push_back({socket_, Platform::PollRead, 0});
    for (SOCKET s : more_) items.push_back({s, Platform::PollRead, 0});
    while (accepted == INVALID_SOCKET) {
      if (Platform::poll(items.data(), items.size(), -1) < 0) break;
      bool failed = false;
      for (const Platform::PollItem& item : items) {
        if (item.got == 0 || accepted != INVALID_SOCKET) continue;
        accepted = Platform::acceptFrom(item.handle);
        failed =
            failed || (accepted == INVALID_SOCKET && !Platform::wouldBlock(Platform::lastError()));
      }
      if (failed) break;  // shut down, most likely, or short of descriptors
    }
  }
  return accepted;
}

void SocketListener::stop() {
  stopRequested_.store(true);
  wakeAcceptLoop();
}

void SocketListener::wakeAcceptLoop() {
  { std::lock_guard<std::mutex> lock(connections_->mutex); }
  connections_->finished.notify_all();
}

bool SocketListener::awaitRoom() {
  std::unique_lock<std::mutex> lock(connections_->mutex);
  Connections& c = *connections_;
  const size_t most = c.most;
  // Evicted connections are on their way out: they hold no room.
  const auto room = [&] { return most == 0 || c.open.size() - c.evicting < most; };
  // Only a peer that waits for room is worth a connection closed.
  const auto made = [&] {
    if (room()) return true;
    lock.unlock();
    const bool waiting = peerWaiting();
    lock.lock();
    return waiting && evictIdlest(lock);
  };
  if (room()) return true;  // a stop is seen after the next accept
  if (made()) return true;
  DebugLog::write("\n  -- listener serves its most connections, " +
                  Converter<size_t>::toString(most) + "; new peers wait until one ends");
  // A connection that turns idle, or a new peer, tells nobody: we look again every little while.
  constexpr std::chrono::milliseconds LookAgain{20};
  while (!stopRequested_.load()) {
    c.roomWanted = true;
    c.finished.wait_for(lock, LookAgain);
    c.roomWanted = false;
    if (stopRequested_.load() || made()) break;
    if (c.evicting != 0) {
      lock.unlock();
      endGraces();
      lock.lock();
    }
  }
  return !stopRequested_.load();
}

bool SocketListener::peerWaiting() const {
  std::vector<Platform::PollItem> items;
  items.push_back({socket_, Platform::PollRead, 0});
  for (SOCKET s : more_) items.push_back({s, Platform::PollRead, 0});
  return Platform::poll(items.data(), items.size(), 0) > 0;
}

bool SocketListener::evictIdlest(std::unique_lock<std::mutex>& lock) {
  Connections& c = *connections_;
  Entry* idlest = nullptr;
  Entry* firstInGrace = nullptr;  // whose grace ends first
  size_t inGrace = 0;
  Clock::time_point since = Clock::time_point::max();
  for (auto& [id, entry] : c.open) {
    if (entry.evicted) {
      if (entry.graceEnds == Clock::time_point::min()) continue;
      ++inGrace;
      if (firstInGrace == nullptr || entry.graceEnds < firstInGrace->graceEnds)
        firstInGrace = &entry;
    } else if (entry.slot->idle() && entry.slot->progressedAt() < since) {
      since = entry.slot->progressedAt();
      idlest = &entry;
    }
  }
  if (idlest == nullptr) return cutSlowest(lock);
  idlest->evicted = true;
  idlest->graceEnds = Clock::now() + EvictionGrace;
  ++c.evicting;
  const std::shared_ptr<ConnectionSlot> slot = idlest->slot;
  // Past the most in their grace at once, the one that has had most of it ends now.
  std::shared_ptr<ConnectionSlot> cut;
  if (inGrace >= MostEvicting && firstInGrace != nullptr) {
    cut = firstInGrace->slot;
    firstInGrace->graceEnds = Clock::time_point::min();
  }
  lock.unlock();
  if (cut) cut->shutDown(Platform::SD_BOTH);
  // As an idle time-out does: a peer that is ours sees the end before it writes again.
  slot->markEvicted();
  slot->shutDown(Platform::SD_SEND);
  evicted_.fetch_add(1);
  DebugLog::write("\n  -- listener at its most connections, " +
                  Converter<size_t>::toString(c.most) + ", closes the one idle longest, for " +
                  msText(Clock::now() - since) + " ms, to admit a new peer");
  lock.lock();
  return true;
}

bool SocketListener::cutSlowest(std::unique_lock<std::mutex>& lock) {
  Connections& c = *connections_;
  if (c.slowerThan == 0) return false;
  const Clock::time_point now = Clock::now();
  Entry* slowest = nullptr;
  double least = static_cast<double>(c.slowerThan);
  for (auto& [id, entry] : c.open) {
    double rate = 0;
    if (!entry.evicted && entry.slot->paceOver(now, SlowAfter, rate) && rate < least) {
      least = rate;
      slowest = &entry;
    }
  }
  if (slowest == nullptr) return false;
  // Its part is lost either way: it would not be whole within its time. No grace, then.
  slowest->evicted = true;
  slowest->graceEnds = Clock::time_point::min();
  ++c.evicting;
  const std::shared_ptr<ConnectionSlot> slot = slowest->slot;
  lock.unlock();
  slot->markEvicted(true);
  slot->shutDown(Platform::SD_BOTH);
  cutSlow_.fetch_add(1);
  DebugLog::write("\n  -- listener at its most connections, " +
                  Converter<size_t>::toString(c.most) +
                  ", cuts one whose message under way comes at " +
                  Converter<size_t>::toString(static_cast<size_t>(least)) +
                  " bytes a second, to admit a new peer");
  lock.lock();
  return true;
}

SocketListener::Clock::time_point SocketListener::endGraces() {
  std::vector<std::shared_ptr<ConnectionSlot>> ended;
  Clock::time_point next = Clock::time_point::max();
  {
    const std::lock_guard<std::mutex> lock(connections_->mutex);
    if (connections_->evicting == 0) return next;
    const Clock::time_point now = Clock::now();
    for (auto& [id, entry] : connections_->open) {
      if (!entry.evicted || entry.graceEnds == Clock::time_point::min()) continue;
      if (entry.graceEnds <= now) {
        ended.push_back(entry.slot);
        entry.graceEnds = Clock::time_point::min();
      } else {
        next = std::min(next, entry.graceEnds);
      }
    }
  }
  for (const auto& slot : ended) slot->shutDown(Platform::SD_BOTH);
  return next;
}

void SocketListener::awaitPeer() {
  // Only while graces run: otherwise accept itself waits.
  std::vector<Platform::PollItem> items;
  for (Clock::time_point next = endGraces(); next != Clock::time_point::max(); next = endGraces()) {
    if (items.empty()) {
      items.push_back({socket_, Platform::PollRead, 0});
      for (SOCKET s : more_) items.push_back({s, Platform::PollRead, 0});
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    if (Platform::poll(items.data(), items.size(), ms) != 0) return;  // a peer, or shut down
  }
}

std::shared_ptr<ConnectionSlot> SocketListener::awaitSlot() {
  for (bool first = true;; first = false) {
    try {
      return std::make_shared<ConnectionSlot>();
    } catch (const std::exception&) {
      if (first) logShortOf("memory");
      if (!waitShort()) return nullptr;
    }
  }
}

bool SocketListener::pause() {
  // Resources come back when a connection ends, which wakes us, or from elsewhere in the
  // process, which only a later look finds.
  std::unique_lock<std::mutex> lock(connections_->mutex);
  if (!stopRequested_.load()) {
    connections_->roomWanted = true;
    connections_->finished.wait_for(lock, std::chrono::milliseconds(100));
    connections_->roomWanted = false;
  }
  return !stopRequested_.load();
}

bool SocketListener::waitShort() {
  shortOf_.store(true);
  const bool going = pause();
  shortOf_.store(false);
  return going;
}

bool SocketListener::enter(const Socket& client, std::shared_ptr<ConnectionSlot> slot, size_t& id) {
  Connections& c = *connections_;
  std::string host;
  std::string peer;
  if (c.mostPerHost != 0) Platform::peerOf(client.handle(), host, peer);
  {
    const std::lock_guard<std::mutex> lock(c.mutex);
    size_t* fromHost = host.empty() ? nullptr : &c.perHost[host];
    if (fromHost == nullptr || *fromHost < c.mostPerHost) {
      id = c.nextId++;
      c.open.emplace(id, Entry{std::move(slot), host});
      if (fromHost != nullptr) ++*fromHost;
      return true;
    }
  }
  refuse(peer, host);
  return false;
}

bool SocketListener::enterWaiting(const Socket& client, const std::shared_ptr<ConnectionSlot>& slot,
                                  size_t& id) {
  for (;;) {
    try {
      return enter(client, slot, id);
    } catch (const std::exception&) {
      logShortOf("memory");
      if (!waitShort()) break;
    }
  }
  logConnectionRefused(ENOMEM);  // stopped meanwhile: closed with its socket
  return false;
}

void SocketListener::refuse(const std::string& peer, const std::string& host) {
  refusedCount_.fetch_add(1);
  const std::string reason = "more than " + Converter<size_t>::toString(connections_->mostPerHost) +
                             " connections from " + host;
  DebugLog::write("\n  -- listener closes a connection from " + peer + ": " + reason);
  if (!refused_) return;
  try {
    refused_(peer, reason);
  } catch (const std::exception& e) {
    logHandlerFailure(e.what());
  } catch (...) {
    logHandlerFailure("unknown exception");
  }
}

void SocketListener::leave(Connections& connections, size_t id) {
  const std::lock_guard<std::mutex> lock(connections.mutex);
  auto it = connections.open.find(id);
  if (it != connections.open.end()) {
    if (it->second.evicted) --connections.evicting;
    if (!it->second.host.empty()) {
      auto host = connections.perHost.find(it->second.host);
      if (host != connections.perHost.end() && --host->second == 0) connections.perHost.erase(host);
    }
    connections.open.erase(it);
  }
  // Notified under the lock: the waiter cannot return, and drop its share, before we are out.
  if (connections.roomWanted || (connections.draining && connections.open.empty()))
    connections.finished.notify_all();
}

void SocketListener::shutDownConnections() {
  // Outside the lock, so connections end while the rest are shut down. A receive side shut
  // down wakes a reading thread and sends nothing, so the end, each thread's own, goes out from
  // many threads at once, after what it still has to write (an acknowledgement, say), for
  // which it is given a moment; what is still open after that (a call object that writes, or
  // a thread that waits on something else) is shut down whole.
  constexpr auto kLastWords = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(connections_->mutex);
  connections_->draining = true;
  for (const int how : {Platform::SD_RECEIVE, Platform::SD_BOTH}) {
    std::vector<std::shared_ptr<ConnectionSlot>> slots;
    slots.reserve(connections_->open.size());
    for (const auto& [id, entry] : connections_->open) slots.push_back(entry.slot);
    lock.unlock();
    for (const auto& slot : slots) slot->shutDown(how);
    slots.clear();
    lock.lock();
    if (how == Platform::SD_RECEIVE) {
      connections_->finished.wait_for(lock, kLastWords,
                                      [this] { return connections_->open.empty(); });
    }
  }
  connections_->finished.wait(lock, [this] { return connections_->open.empty(); });
}

void SocketListener::logAcceptLoopStart() {
  DebugLog::write("\n  -- server waiting for connection");
}

void SocketListener::logAcceptLoopEnd() {
  DebugLog::write("\n  -- Listen thread stopping");
}

void SocketListener::logConnectionRefused(int error) {
  DebugLog::write("\n  -- no resources to serve a connection; it is closed: " +
                  Platform::describe(error));
}

void SocketListener::logShortOf(const char* what, const char* to) {
  DebugLog::write(std::string("\n  -- listener waits for ") + what + " to " + to + " a connection");
}

void SocketListener::logHandlerFailure(const char* what) noexcept {
  try {
    DebugLog::write(std::string("\n  -- connection ended by its handler's failure: ") + what);
  } catch (...) {
    // Out of memory even for the line: the connection still ends quietly.
  }
}

}  // namespace Sockets
