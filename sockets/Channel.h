#pragma once

#include <sys/types.h>
#include <cstddef>

#include "sockets/Platform.h"
#include "support/Export.h"

namespace Sockets {

using Platform::SOCKET;

// What a Socket reads and writes through when its bytes are not the connection's own: a
// secured stream, say. The Socket owns it and calls it from its owner's thread only, with its
// own handle. Each call mirrors the platform call it replaces: bytes moved, 0 once the peer
// has ended the stream, or -1 with errno set (EAGAIN or EWOULDBLOCK where the platform call
// would have waited). `now` asks for a call that never waits, even on a blocking socket.
class MSGPASS_API Channel {
 public:
  virtual ~Channel() = default;
  virtual ssize_t read(SOCKET s, char* data, size_t length, bool now) = 0;
  virtual ssize_t write(SOCKET s, const char* data, size_t length, bool now) = 0;
  // Bytes it has read from the connection and not yet handed out: a wait for the socket to
  // become readable would not see them.
  virtual size_t pending() const = 0;
  // The stream ends here, before the handle is closed: a last word to the peer, never waiting.
  virtual void end(SOCKET s) = 0;
  // Why the last call failed, for people; empty when it did not, or the platform says why.
  virtual const char* failure() const = 0;
};

}  // namespace Sockets
