#pragma once

#include <cstddef>
#include <string>

#include "sockets/Socket.h"

namespace Sockets {

// The client side of a TCP connection. `connect` resolves the address with the family left
// open and tries the resolved entries in order, once each; it never retries or pauses.
class SocketConnecter : public Socket {
 public:
  SocketConnecter();
  SocketConnecter(SocketConnecter&& s) noexcept = default;
  SocketConnecter& operator=(SocketConnecter&& s) noexcept = default;
  ~SocketConnecter() override;

  // Closes a connection still held from before, then connects to the service port of
  // `port` on `address`. True when connected.
  bool connect(const std::string& address, size_t port);
};

}  // namespace Sockets
