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

Socket SocketListener::accept() {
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
  Socket clientSocket(accepted);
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
  const size_t most = connections_->most;
  const auto room = [&] { return most == 0 || connections_->open.size() < most; };
  if (room()) return true;  // a stop is seen after the next accept
  DebugLog::write("\n  -- listener serves its most connections, " +
                  Converter<size_t>::toString(most) + "; new peers wait until one ends");
  connections_->finished.wait(lock, [&] { return room() || stopRequested_.load(); });
  return !stopRequested_.load();
}

ShutdownHandle SocketListener::awaitSpare() {
  for (bool first = true;; first = false) {
    ShutdownHandle spare = ShutdownHandle::reserve(*this);
    if (spare.valid()) return spare;
    if (first) logShortOf("a descriptor");
    if (!waitShort()) return ShutdownHandle();
  }
}

bool SocketListener::pause() {
  // Resources come back when a connection ends, which wakes us, or from elsewhere in the
  // process, which only a later look finds.
  std::unique_lock<std::mutex> lock(connections_->mutex);
  if (!stopRequested_.load()) connections_->finished.wait_for(lock, std::chrono::milliseconds(100));
  return !stopRequested_.load();
}

bool SocketListener::waitShort() {
  shortOf_.store(true);
  const bool going = pause();
  shortOf_.store(false);
  return going;
}

bool SocketListener::enter(Connections& connections, const Socket& client, ShutdownHandle& spare,
                           size_t& id) {
  // Attaching fails when the limit on descriptors was lowered below the spare's number.
  if (!spare.attach(client)) spare = ShutdownHandle(client);
  if (!spare.valid()) return false;
  std::lock_guard<std::mutex> lock(connections.mutex);
  id = connections.nextId++;
  connections.open.emplace(id, std::move(spare));
  return true;
}

void SocketListener::leave(Connections& connections, size_t id) {
  std::lock_guard<std::mutex> lock(connections.mutex);
  auto it = connections.open.find(id);
  if (it != connections.open.end()) connections.open.erase(it);
  // Notified under the lock: the waiter cannot return, and drop its share, before we are out.
  connections.finished.notify_all();
}

void SocketListener::shutDownConnections() {
  std::unique_lock<std::mutex> lock(connections_->mutex);
  for (const auto& [id, handle] : connections_->open) handle.shutDown();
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
