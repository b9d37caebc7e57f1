#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "sockets/Socket.h"
#include "support/Export.h"

namespace Sockets {

// The client side of a TCP connection. `connect` resolves the address with the family left
// open and tries the resolved entries in order, once each; it never retries or pauses.
// The owner's thread calls every member but `cancel`. Failures are results, never thrown;
// their reasons go to the debug log.
class MSGPASS_API SocketConnecter : public Socket {
 public:
  SocketConnecter();
  SocketConnecter(SocketConnecter&& s) noexcept;
  SocketConnecter& operator=(SocketConnecter&& s) noexcept;
  ~SocketConnecter() override;

  // Closes a connection still held from before, then connects to the service port of
  // `port` on `address`. True when connected. Waits on name lookup, then on each address
  // until it accepts or refuses, or the system gives up on it (about two minutes for one
  // that never answers).
  bool connect(const std::string& address, size_t port);
  // Callable from any thread: a connect in progress, and every later one, gives up within
  // 100 ms of the call (name resolution itself is not cut short). `beginConnect` ignores it.
  void cancel() { cancelled_.store(true); }

  // The same connect for event loops, without waiting on the network: `beginConnect` resolves
  // (which may wait on name lookup) and starts on the first address; while it answers Pending,
  // call `continueConnect` once the handle is writable or has failed, which finishes or moves on
  // to the next address. A connection made this way stays non-blocking.
  enum class Progress { Connected, Pending, Failed };
  Progress beginConnect(const std::string& address, size_t port);
  // The lookup of `beginConnect` on its own, callable from any thread, so that an event loop
  // can have it done elsewhere: 0 or the resolution error code. `numericOnly` never waits: a
  // name that is not a numeric address fails with EAI_NONAME. `list` is freed with
  // Platform::freeAddresses, unless it is given to `beginConnect`.
  static int resolve(const std::string& address, size_t port, struct addrinfo** list,
                     bool numericOnly = false);
  // `beginConnect` with the outcome of a `resolve` done elsewhere; takes `list` over.
  Progress beginConnect(int lookup, struct addrinfo* list);
  Progress continueConnect();
  // Bytes sent and not acknowledged for this long end the connection (0: the system's
  // retransmission limit, many minutes): a peer that vanished is noticed in that time. Applies
  // to the sockets of later `beginConnect`s; `connect` does not set it.
  void userTimeout(std::chrono::milliseconds timeout) { userTimeout_ = timeout; }
  // After Failed from `beginConnect` or `continueConnect`: whether the name could not be
  // resolved, and why it failed, as text.
  bool lookupFailed() const { return lookupFailed_; }
  std::string failureText() const;

 private:
  Progress tryFromCursor();
  Progress fail(int error);

  std::atomic<bool> cancelled_{false};
  bool lookupFailed_ = false;
  int failure_ = 0;
  std::chrono::milliseconds userTimeout_{0};
};

}  // namespace Sockets
