#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sockets/Socket.h"

namespace Sockets {

// The server side: a socket bound to the wildcard address of its IP version and the
// service port of `port`, served by one accept thread that hands every accepted connection
// to a thread of its own running a copy of the call object.
//
// Threads and lifetimes: `start` copies the call object once for the accept thread, so the
// caller's object may go at any time; each connection gets one copy of that. `stop` only sets a
// flag: the accept thread sees it when its blocked accept returns, so the next connection is still
// served. Destruction shuts the listening socket down (which wakes a blocked accept), joins the
// accept thread, shuts every open connection down and waits until each connection thread has
// destroyed its call object and socket. Nothing outlives the listener. A listener is moved only
// before `start`: a started one stays where its accept thread serves it.
class SocketListener : public Socket {
 public:
  explicit SocketListener(size_t port, IpVer ipv = IP6);
  SocketListener(SocketListener&& s) noexcept;
  SocketListener& operator=(SocketListener&& s) noexcept;
  ~SocketListener() override;

  bool bind();  // false when no resolved address could be bound; that leaves no handle
  bool listen();
  Socket accept();
  void stop();

  // Binds, listens and starts the accept thread; false (and no thread) when a step fails
  // or the listener was started before.
  template <typename CallObj>
  bool start(CallObj& co);

 private:
  // What connection threads share with the listener; it lives as long as any of them.
  struct Connections {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<size_t, ShutdownHandle> open;
    size_t nextId = 0;
  };

  template <typename CallObj>
  void acceptLoop(const CallObj& prototype);
  // Registers `client` under a new `id`; the registry keeps a duplicate handle, so a
  // shutdown from here never reaches a descriptor that its thread has already closed.
  // False when no duplicate could be made.
  static bool enter(Connections& connections, const Socket& client, size_t& id);
  static void leave(Connections& connections, size_t id);
  void shutDownConnections();
  void logAcceptLoopStart();
  void logAcceptLoopEnd();
  void logConnectionRefused(int error);
  static void logHandlerFailure(const char* what);

  std::atomic<bool> stopRequested_{false};
  size_t port_;
  bool acceptFailed_ = false;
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
  // The flag is looked at only after an accept has returned, so the connection that ends a
  // blocked accept after `stop` is always served, however soon `stop` came.
  while (!acceptFailed_) {
    Socket clientSocket = accept();
    if (!clientSocket.validState()) continue;

    // The connection's own copy of the call object, made once, in place.
    struct Job {
      Job(const CallObj& co, Socket&& s) : handler(co), socket(std::move(s)) {}
      CallObj handler;
      Socket socket;
    };
    auto job = std::make_unique<Job>(prototype, std::move(clientSocket));
    size_t id = 0;
    if (!enter(*connections_, job->socket, id)) {
      // Out of descriptors: a connection we could not shut down later is closed now.
      logConnectionRefused(Platform::lastError());
      continue;
    }
    try {
      std::thread clientThread([job = std::move(job), shared = connections_, id]() mutable {
        {
          // Handler copy and socket die here, before the listener hears that we are done.
          std::unique_ptr<Job> mine = std::move(job);
          // A handler's failure ends its own connection, never the process.
          try {
            mine->handler(std::move(mine->socket));
          } catch (const std::exception& e) {
            logHandlerFailure(e.what());
          } catch (...) {
            logHandlerFailure("unknown exception");
          }
        }
        leave(*shared, id);
      });
      clientThread.detach();
    } catch (const std::system_error& e) {
      // No thread to serve it: the connection is closed with the job.
      leave(*connections_, id);
      logConnectionRefused(e.code().value());
    }
    if (stopRequested_.load()) break;
  }
  logAcceptLoopEnd();
}

}  // namespace Sockets
