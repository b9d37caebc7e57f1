/*
 * Carries bytes over one stream connection, straight through the Platform calls or, once a Channel
 * is set, through that; readSome and writeSome make the choice for the loops built on them.
 * Receiving adds a read-ahead buffer whose unread part lies between begin_ and end_, and which
 * must be used up before the connection is read again, or bytes would come out of order.
 * ConnectionSlot and ShutdownHandle can end a connection from outside its Socket: the first shares
 * the handle's number under a mutex, the second holds a duplicate of its own. Poller waits on many
 * handles and one wakeup descriptor.
 */
#include "sockets/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/Logger.h"
#include "support/StringHelpers.h"

namespace Sockets {

using Utilities::DebugLog;

SocketSystem::SocketSystem() = default;

SocketSystem::~SocketSystem() {
  DebugLog::write("\n  -- Socket System cleaning up\n");
}

Socket::Socket(IpVer ipver) : ipver_(ipver) {
  resetHints();
}

Socket::Socket(SOCKET sock) : socket_(sock) {
  resetHints();
}

Socket::Socket(SOCKET sock, std::shared_ptr<ConnectionSlot> slot)
    : socket_(sock), slot_(std::move(slot)) {
  resetHints();
  if (slot_) slot_->attach(sock);
}

Socket::Socket(Socket&& s) noexcept
    : socket_(std::exchange(s.socket_, INVALID_SOCKET)),
      ipver_(s.ipver_),
      slot_(std::move(s.slot_)),
      channel_(std::move(s.channel_)),
      readAhead_(std::move(s.readAhead_)),
      begin_(std::exchange(s.begin_, 0)),
      end_(std::exchange(s.end_, 0)) {
  // Only these numbers are taken from the hints. The address list in result_ stays with s, whose
  // destructor frees it.
  hints_.ai_family = s.hints_.ai_family;
  hints_.ai_socktype = s.hints_.ai_socktype;
  hints_.ai_protocol = s.hints_.ai_protocol;
}

Socket& Socket::operator=(Socket&& s) noexcept {
  if (this == &s) return *this;
  // The old connection goes first, while slot_ and channel_ are still its own: close() works
  // through both.
  if (validState()) {
    shutDown();
    close();
  }
  socket_ = std::exchange(s.socket_, INVALID_SOCKET);
  ipver_ = s.ipver_;
  hints_.ai_family = s.hints_.ai_family;
  hints_.ai_socktype = s.hints_.ai_socktype;
  hints_.ai_protocol = s.hints_.ai_protocol;
  slot_ = std::move(s.slot_);
  channel_ = std::move(s.channel_);
  readAhead_ = std::move(s.readAhead_);
  begin_ = std::exchange(s.begin_, 0);
  end_ = std::exchange(s.end_, 0);
  return *this;
}

Socket::~Socket() {
  if (channel_ && validState()) channel_->end(socket_);  // its last word, while it can still go
  shutDown();
  close();
  freeResolution();
}

void Socket::resetHints() {
  hints_ = addrinfo{};
  hints_.ai_family = AF_UNSPEC;
  hints_.ai_socktype = SOCK_STREAM;
  hints_.ai_protocol = IPPROTO_TCP;
}

void Socket::freeResolution() {
  Platform::freeAddresses(result_);
  result_ = nullptr;
  ptr_ = nullptr;
}

bool Socket::resolveService(const char* host, size_t service) {
  addrinfo* list = nullptr;
  const int code = Platform::resolve(host, Utilities::Converter<size_t>::toString(service).c_str(),
                                     &hints_, &list);
  return takeResolution(code, code == 0 ? list : nullptr);
}

// Takes ownership of the list: kept in result_ on success, freed here on failure. The code stays
// readable in lastResult.
bool Socket::takeResolution(int code, addrinfo* list) {
  lastResult = code;
  if (code != 0) {
    Platform::freeAddresses(list);
    result_ = nullptr;
    DebugLog::write("\n  -- getaddrinfo failed with error: " + Platform::describeLookup(code));
    return false;
  }
  result_ = list;
  return true;
}

void Socket::abandon() {
  close();
}

// Overwrites the whole buffer, so call it only when buffered() is 0, or unread bytes are lost.
// After a failure or the peer's end the buffer is empty.
ssize_t Socket::fill() {
  if (!readAhead_) readAhead_ = std::make_unique<byte[]>(kReadAhead);
  begin_ = end_ = 0;
  const ssize_t n = readSome(readAhead_.get(), kReadAhead);
  if (n > 0) end_ = static_cast<size_t>(n);
  return n;
}

ssize_t Socket::readSome(byte* data, size_t length, bool now) {
  if (channel_) return channel_->read(socket_, data, length, now);
  return now ? Platform::recvNow(socket_, data, length) : Platform::recvSome(socket_, data, length);
}

ssize_t Socket::writeSome(const byte* data, size_t length, bool now) {
  if (channel_) return channel_->write(socket_, data, length, now);
  if (!now) return Platform::sendSome(socket_, data, length);
  const ssize_t n = Platform::sendNow(socket_, data, length);
  // sendNow tells a full kernel buffer as 0. It becomes -1 with EAGAIN here, so that callers see
  // the same result as from a Channel.
  if (n == 0 && length > 0) {
    errno = EAGAIN;
    return -1;
  }
  return n;
}

// A write may take only part: of 10 bytes, 4 may go first and 6 in the next round. After false,
// some of the bytes may already have been sent.
bool Socket::send(size_t bytes, const byte* buffer) {
  while (bytes > 0) {
    if (!validState()) return false;
    const ssize_t n = writeSome(buffer, bytes);
    if (n <= 0) return false;
    buffer += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Read-ahead bytes come first. If more are wanted after that the buffer is empty, so reading past
// it keeps the order. With 10 wanted and 4 buffered, 4 are copied and fill() runs; if it brings
// 50, 6 complete the request and 44 wait for the next call. On false the bytes already copied are
// gone from the stream.
bool Socket::recv(size_t bytes, byte* buffer) {
  const size_t fromBuffer = std::min(bytes, buffered());
  if (fromBuffer > 0) {
    std::memcpy(buffer, readAhead_.get() + begin_, fromBuffer);
    begin_ += fromBuffer;
    buffer += fromBuffer;
    bytes -= fromBuffer;
  }
  while (bytes > 0) {
    if (!validState()) return false;
    // Large reads go straight to the caller; small ones read ahead.
    if (bytes >= kReadAhead) {
      const ssize_t n = readSome(buffer, bytes);
      if (n <= 0) return false;
      buffer += n;
      bytes -= static_cast<size_t>(n);
    } else {
      if (fill() <= 0) return false;
      const size_t take = std::min(bytes, buffered());
      std::memcpy(buffer, readAhead_.get() + begin_, take);
      begin_ += take;
      buffer += take;
      bytes -= take;
    }
  }
  return true;
}

int Socket::sendStream(size_t bytes, const byte* buffer) {
  return static_cast<int>(writeSome(buffer, bytes));
}

// Buffered bytes are handed out without touching the connection, even if fewer than asked for, so
// a call waits only when the buffer is empty.
int Socket::recvStream(size_t bytes, byte* buffer) {
  if (buffered() > 0 && bytes > 0) {
    const size_t take = std::min(bytes, buffered());
    std::memcpy(buffer, readAhead_.get() + begin_, take);
    begin_ += take;
    return static_cast<int>(take);
  }
  return static_cast<int>(readSome(buffer, bytes));
}

bool Socket::sendString(const std::string& str, byte terminator) {
  // The Channel writes from a single range, so text and terminator are joined first and can go in
  // one call.
  if (channel_) {
    std::string whole;
    whole.reserve(str.size() + 1);
    whole.append(str).push_back(terminator);
    return send(whole.size(), whole.data());
  }
  // String and terminator leave in one call where the kernel takes them at once.
  const char* data = str.data();
  size_t left = str.size();
  while (left > 0) {
    if (!validState()) return false;
    const ssize_t n = Platform::sendSome2(socket_, data, left, &terminator, 1);
    if (n <= 0) return false;
    // For "abc", a result of 4 includes the terminator; a result of 2 leaves "c" to go with the
    // terminator in the next round.
    if (static_cast<size_t>(n) > left) return true;  // the terminator went with it
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Reached for an empty string, or when the kernel took exactly the rest of the text and not the
  // terminator.
  return Platform::sendSome(socket_, &terminator, 1) == 1;
}

std::string Socket::recvString(byte terminator) {
  return recvString(terminator, SIZE_MAX);
}

// The terminator is part of the result. A result that does not end in it was cut short by the
// limit, or by the end or failure of the connection, which leaves lastResult at 0 or below.
std::string Socket::recvString(byte terminator, size_t limit) {
  std::string str;
  while (str.size() < limit) {
    if (buffered() == 0) {
      lastResult = static_cast<int>(fill());
      if (lastResult <= 0) return str;
    }
    const byte* start = readAhead_.get() + begin_;
    // The search stops at the limit too, so the result never exceeds it, and what lies beyond
    // stays buffered for the next read.
    const size_t span = std::min(buffered(), limit - str.size());
    const void* found = std::memchr(start, terminator, span);
    const size_t take = found ? static_cast<const byte*>(found) - start + 1 : span;
    str.append(start, take);
    begin_ += take;
    if (found) return str;
  }
  return str;
}

// Drops the last byte whatever it is, so a string that was cut short before its terminator loses a
// byte of its text.
std::string Socket::removeTerminator(const std::string& src) {
  return src.empty() ? src : src.substr(0, src.size() - 1);
}

ssize_t Socket::sendAvailable(size_t bytes, const byte* buffer) {
  if (!validState()) return SOCKET_ERROR;
  if (!channel_) return Platform::sendNow(socket_, buffer, bytes);
  const ssize_t n = channel_->write(socket_, buffer, bytes, true);
  // Here a full connection is 0, as with sendNow, and not the -1 with EAGAIN that the Channel
  // gives.
  if (n < 0 && Platform::wouldBlock(Platform::lastError())) return 0;
  return n < 0 ? SOCKET_ERROR : n;
}

ssize_t Socket::sendAvailable(const iovec* pieces, size_t count) {
  // Pieces go straight to the kernel and would bypass a Channel, so with one set they are refused.
  if (!validState() || channel_) return SOCKET_ERROR;
  return Platform::sendNow(socket_, pieces, count);
}

// Destructive: the end of the stream shows only after the bytes before it, so those are read and
// thrown away, up to 64 times 512, or 32768, in a call. An error other than "would wait" counts as
// closed.
bool Socket::peerHasClosed() {
  if (!validState()) return true;
  if (buffered() > 0) begin_ = end_ = 0;
  byte scratch[512];
  // Bounded, so a peer that streams at us cannot keep this call going.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = readSome(scratch, sizeof(scratch), true);
    if (n == 0) return true;
    if (n < 0) return !Platform::wouldBlock(Platform::lastError());
  }
  return false;
}

// Bytes can wait in three places. With a Channel the kernel's part counts bytes as they travel, so
// the sum is a sign of data and not the length a read will give.
size_t Socket::bytesWaiting() {
  return buffered() + (channel_ ? channel_->pending() : 0) + Platform::bytesReadable(socket_);
}

bool Socket::waitForData(size_t timeToWait, size_t timeToCheck) {
  // A zero interval would divide by zero; it means a single look.
  const size_t maxChecks = timeToCheck == 0 ? 1 : timeToWait / timeToCheck;
  size_t checks = 0;
  while (bytesWaiting() == 0) {
    // With 1000 and 100, maxChecks is 10: the tenth empty look gives up after nine sleeps, about
    // 900 ms. A wait shorter than its interval gives up after the first look.
    if (++checks >= maxChecks) return false;
    Platform::sleepMilliseconds(timeToCheck);
  }
  return true;
}

// The result tells whether the Socket holds a handle, not whether the shutdown worked. The handle
// stays open until close().
bool Socket::shutDown() {
  Platform::shutdown(socket_, Platform::SD_BOTH);
  return validState();
}

bool Socket::shutDownSend() {
  Platform::shutdown(socket_, Platform::SD_SEND);
  return validState();
}

bool Socket::shutDownRecv() {
  Platform::shutdown(socket_, Platform::SD_RECEIVE);
  return validState();
}

void Socket::close() {
  if (validState()) {
    // The Channel's last word needs the handle still open, so it comes before either way of
    // closing. A second close() finds no valid handle and skips all this.
    if (channel_) channel_->end(socket_);
    channel_.reset();
    if (slot_) {
      slot_->close(socket_);
    } else {
      Platform::closesocket(socket_);
    }
  }
  socket_ = INVALID_SOCKET;
  begin_ = end_ = 0;
}

bool ConnectionSlot::paceOver(Clock::time_point now, Clock::duration age,
                              double& bytesPerSecond) const {
  const std::int64_t since = paceSince_.load(std::memory_order_relaxed);
  // Zero stands for no measurement running. Otherwise 3000 bytes over 2 seconds give 1500,
  // provided that age is at most 2 seconds.
  if (since == 0) return false;
  const Clock::duration took = now - Clock::time_point(Clock::duration(since));
  if (took < age) return false;
  bytesPerSecond = static_cast<double>(paceGot_.load(std::memory_order_relaxed)) /
                   std::chrono::duration<double>(took).count();
  return true;
}

void ConnectionSlot::attach(SOCKET s) {
  const std::lock_guard<std::mutex> lock(mutex_);
  handle_ = s;
  closed_ = false;
}

void ConnectionSlot::close(SOCKET s) {
  // Under the lock, so a shutdown from the listener never reaches a number reused since.
  const std::lock_guard<std::mutex> lock(mutex_);
  Platform::closesocket(s);
  // Closing some other handle leaves the attached one within reach of shutDown.
  if (s == handle_) closed_ = true;
}

void ConnectionSlot::shutDown(int how) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_ && handle_ != INVALID_SOCKET) Platform::shutdown(handle_, how);
}

// The duplicate is a descriptor of its own, so its number cannot be reused while this object holds
// it, even after the Socket has closed.
ShutdownHandle::ShutdownHandle(const Socket& s)
    : handle_(s.validState() ? Platform::duplicate(s.handle()) : INVALID_SOCKET), attached_(true) {}

// Takes a descriptor in advance, on whatever open socket is given; attach() later redirects it
// without needing a new one. Until then attached_ is false, which keeps shutDown() from ending
// that socket's connection.
ShutdownHandle ShutdownHandle::reserve(const Socket& any) {
  ShutdownHandle h(any);
  h.attached_ = false;
  return h;
}

// On failure the reserved descriptor is released as well, so this handle cannot be attached again
// without a new reserve().
bool ShutdownHandle::attach(const Socket& s) {
  if (!valid() || !s.validState() || !Platform::duplicateOnto(s.handle(), handle_)) {
    *this = ShutdownHandle();
    return false;
  }
  attached_ = true;
  return true;
}

ShutdownHandle::ShutdownHandle(ShutdownHandle&& h) noexcept
    : handle_(std::exchange(h.handle_, INVALID_SOCKET)),
      attached_(std::exchange(h.attached_, false)) {}

ShutdownHandle& ShutdownHandle::operator=(ShutdownHandle&& h) noexcept {
  if (this != &h) {
    if (valid()) Platform::closesocket(handle_);
    handle_ = std::exchange(h.handle_, INVALID_SOCKET);
    attached_ = std::exchange(h.attached_, false);
  }
  return *this;
}

ShutdownHandle::~ShutdownHandle() {
  if (valid()) Platform::closesocket(handle_);
}

void ShutdownHandle::shutDown() const {
  if (valid() && attached_) Platform::shutdown(handle_, Platform::SD_BOTH);
}

Poller::Poller() : wakeup_(Platform::openWakeup()) {}

Poller::~Poller() {
  if (valid()) Platform::closesocket(wakeup_);
}

void Poller::wake() {
  Platform::signalWakeup(wakeup_);
}

void Poller::clear() {
  items_.clear();
  // The wakeup descriptor is always item 0; wait() relies on that, and the indexes add() returns
  // start at 1 and hold until the next clear().
  items_.push_back(Platform::PollItem{wakeup_, Platform::PollRead, 0});
}

size_t Poller::add(SOCKET s, bool read, bool write) {
  const short want =
      static_cast<short>((read ? Platform::PollRead : 0) | (write ? Platform::PollWrite : 0));
  items_.push_back(Platform::PollItem{s, want, 0});
  return items_.size() - 1;
}

void Poller::wait(int timeoutMs) {
  if (items_.empty()) clear();
  Platform::poll(items_.data(), items_.size(), timeoutMs);
  // A wake() sent before the poll keeps the descriptor readable, so it is not lost; left
  // uncleared, it would end each later wait at once.
  if (items_[0].got != 0) Platform::clearWakeup(wakeup_);
}

// Swaps the two low bytes and drops anything above them: 80, or 0x0050, becomes 0x5000, or 20480.
// A second call gives 80 again.
size_t servicePort(size_t port) {
  const size_t low = port & 0xFFFF;
  return ((low & 0xFF) << 8) | (low >> 8);
}

}  // namespace Sockets
