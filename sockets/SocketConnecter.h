#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "sockets/Socket.h"

namespace Sockets {

// The client side of a TCP connection. `connect` resolves the address with the family left
// open and tries the resolved entries in order, once each; it never retries or pauses.
class SocketConnecter : public Socket {
 public:
  SocketConnecter();
  SocketConnecter(SocketConnecter&& s) noexcept;
  SocketConnecter& operator=(SocketConnecter&& s) noexcept;
  ~SocketConnecter() override;

  // Closes a connection still held from before, then connects to the service port of
  // `port` on `address`. True when connected.
  bool connect(const std::string& address, size_t port);
  // Callable from any thread: a connect in progress, and every later one, gives up within
  // 100 ms of the call (name resolution itself is not cut short).
  void cancel() { cancelled_.store(true); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace Sockets
