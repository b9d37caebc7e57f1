#pragma once

#include <netdb.h>
#include <cstddef>
#include <memory>
#include <string>

#include "sockets/Platform.h"

namespace Sockets {

using Platform::INVALID_SOCKET;
using Platform::SOCKET;
using Platform::SOCKET_ERROR;

enum IpVer { IP4, IP6 };

// Starts and ends the platform's socket services; one per Comm. Linux needs no start-up,
// so construction only exists to keep the pairing; destruction logs its line.
class SocketSystem {
 public:
  SocketSystem();
  ~SocketSystem();
  SocketSystem(const SocketSystem&) = delete;
  SocketSystem& operator=(const SocketSystem&) = delete;
};

// The move-only owner of one TCP socket handle. Only the owner closes it; the destructor
// shuts the connection down and closes. One thread uses a Socket at a time, except that
// another thread may shut it down. Failures are reported by results, never thrown.
//
// Reads are served from a small read-ahead buffer of the socket's own, so a byte-wise
// `recvString` costs few system calls; bytes after a terminator stay in that buffer for the
// next read on this socket, exactly as if they were still in the connection.
class Socket {
 public:
  using byte = char;

  explicit Socket(IpVer ipver = IP4);
  explicit Socket(SOCKET sock);  // takes an accepted connection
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

  // The string's bytes followed by the terminator byte. False only when the string's own
  // bytes could not be sent; a lost terminator is not detected.
  bool sendString(const std::string& str, byte terminator = '\0');
  // Bytes up to and including the terminator; shorter when the peer closes or fails first.
  std::string recvString(byte terminator = '\0');
  // As above, but returns after `limit` bytes even without the terminator, so a peer cannot
  // grow one string without end; the bytes beyond stay for the next read.
  std::string recvString(byte terminator, size_t limit);
  static std::string removeTerminator(const std::string& src);

  size_t bytesWaiting();
  // Checks every `timeToCheck` ms, at most `timeToWait / timeToCheck` times.
  bool waitForData(size_t timeToWait, size_t timeToCheck);

  // Each asks the platform even without a handle; true when the socket holds one.
  bool shutDown();
  bool shutDownSend();
  bool shutDownRecv();
  void close();
  bool validState() const { return socket_ != INVALID_SOCKET; }
  SOCKET handle() const { return socket_; }
  IpVer& ipVer() { return ipver_; }

 protected:
  // Drops the handle without closing it, for a step that failed.
  void abandon();
  void resetHints();
  void freeResolution();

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

  static constexpr size_t kReadAhead = 16 * 1024;
  std::unique_ptr<byte[]> readAhead_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The low 16 bits of the configured port with their two bytes exchanged: the number that
// goes to address resolution, and so the TCP port on the wire (8081 is 37151).
size_t servicePort(size_t port);

}  // namespace Sockets
