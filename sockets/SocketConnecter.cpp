/*
 * Opens TCP client connections in two ways that share one walk over the resolved addresses. The
 * blocking `connect` goes through the list in a single call. The event-loop way splits the same
 * walk: `beginConnect` resolves and resets the failure state, `tryFromCursor` starts attempts, and
 * `continueConnect` settles the pending one and may resume the walk. Between those calls `ptr_`
 * marks the current entry of the list in `result_`, so the list has to live until the outcome is
 * Connected or Failed.
 */
#include "sockets/SocketConnecter.h"

#include <cerrno>

#include "support/Logger.h"
#include "support/StringHelpers.h"
#include "support/SystemError.h"

namespace Sockets {

using Utilities::Converter;
using Utilities::DebugLog;

SocketConnecter::SocketConnecter() : Socket(IP4) {}

// An atomic cannot be moved, so its value is loaded and a new one is made from it. Moving the base
// first is fine, as that takes only the `Socket` part of `s`.
SocketConnecter::SocketConnecter(SocketConnecter&& s) noexcept
    : Socket(std::move(s)), cancelled_(s.cancelled_.load()), userTimeout_(s.userTimeout_) {}

SocketConnecter& SocketConnecter::operator=(SocketConnecter&& s) noexcept {
  // Taken before the base part is moved: they are not part of it, but read them first.
  cancelled_.store(s.cancelled_.load());
  userTimeout_ = s.userTimeout_;
  Socket::operator=(std::move(s));
  return *this;
}

SocketConnecter::~SocketConnecter() {
  DebugLog::write("\n  -- SocketConnecter instance destroyed");
}

bool SocketConnecter::connect(const std::string& address, size_t port) {
  // An earlier connection, or a connect begun and not finished, would otherwise leak its
  // handle or its address list.
  if (validState()) {
    shutDown();
    close();
  }
  freeResolution();
  if (!resolveService(address.c_str(), servicePort(port))) return false;
  int error = 0;
  for (ptr_ = result_; ptr_ != nullptr; ptr_ = ptr_->ai_next) {
    socket_ = Platform::openSocket(ptr_->ai_family, ptr_->ai_socktype, ptr_->ai_protocol);
    // Failing to open a socket ends the whole connect, while a refused address only moves the loop
    // on.
    if (socket_ == INVALID_SOCKET) {
      DebugLog::write("\n\n  -- socket failed with error: " +
                      Platform::describe(Platform::lastError()));
      freeResolution();
      return false;
    }
    lastResult = Platform::connectTo(socket_, ptr_->ai_addr, ptr_->ai_addrlen, &cancelled_);
    if (lastResult != SOCKET_ERROR) break;
    // Read before `abandon`, since later system calls may overwrite the last error.
    error = Platform::lastError();
    abandon();  // a failed attempt's handle is closed, not leaked
    DebugLog::write("\n  -- WSAGetLastError returned " + Platform::describe(error));
  }
  freeResolution();
  // Only the `break` leaves a valid handle: with two addresses, the first refused and the second
  // accepting, `error` still holds the refusal but the result is true.
  if (!validState()) {
    DebugLog::write("\n  -- unable to connect to server, error = " + Platform::describe(error));
    return false;
  }
  Platform::setNoDelay(socket_);
  return true;
}

int SocketConnecter::resolve(const std::string& address, size_t port, addrinfo** list,
                             bool numericOnly) {
  // The hints every connecter resolves with: the family left open, a TCP stream.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is passed as digits, so AI_NUMERICSERV fits it.
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = Converter<size_t>::toString(servicePort(port));
  return Platform::resolve(address.c_str(), service.c_str(), &hints, list);
}

SocketConnecter::Progress SocketConnecter::beginConnect(const std::string& address, size_t port) {
  addrinfo* list = nullptr;
  const int lookup = resolve(address, port, &list);
  return beginConnect(lookup, list);
}

SocketConnecter::Progress SocketConnecter::beginConnect(int lookup, addrinfo* list) {
  if (validState()) {
    shutDown();
    close();
  }
  freeResolution();
  lookupFailed_ = false;
  failure_ = 0;
  if (!takeResolution(lookup, list)) {
    lookupFailed_ = true;
    return fail(lookup);
  }
  ptr_ = result_;
  return tryFromCursor();
}

SocketConnecter::Progress SocketConnecter::continueConnect() {
  // After a failure, another call reports the same reason again; ENOTCONN stands for no recorded
  // failure.
  if (!validState()) return fail(failure_ != 0 ? failure_ : ENOTCONN);
  const int error = Platform::connectOutcome(socket_);
  if (error == 0) {
    freeResolution();
    Platform::setNoDelay(socket_);
    return Progress::Connected;
  }
  // Kept for `tryFromCursor`: if this was the last address, its loop does not run and this code
  // becomes the reported one.
  failure_ = error;
  abandon();
  DebugLog::write("\n  -- WSAGetLastError returned " + Platform::describe(error));
  ptr_ = ptr_ != nullptr ? ptr_->ai_next : nullptr;
  return tryFromCursor();
}

SocketConnecter::Progress SocketConnecter::tryFromCursor() {
  for (; ptr_ != nullptr; ptr_ = ptr_->ai_next) {
    socket_ = Platform::openSocket(ptr_->ai_family, ptr_->ai_socktype, ptr_->ai_protocol);
    // The handle has to be non-blocking before `startConnect`, or that call could wait on the
    // network.
    if (socket_ == INVALID_SOCKET || !Platform::setNonBlocking(socket_)) {
      const int error = Platform::lastError();
      abandon();
      DebugLog::write("\n\n  -- socket failed with error: " + Platform::describe(error));
      return fail(error);
    }
    if (userTimeout_.count() > 0) {
      Platform::setUserTimeout(socket_, static_cast<unsigned>(userTimeout_.count()));
    }
    const int started = Platform::startConnect(socket_, ptr_->ai_addr, ptr_->ai_addrlen);
    // The list and `ptr_` are kept here, so that `continueConnect` can go on to the next entry.
    if (started == 1) return Progress::Pending;
    if (started == 0) {
      freeResolution();
      Platform::setNoDelay(socket_);
      return Progress::Connected;
    }
    failure_ = Platform::lastError();
    abandon();
    DebugLog::write("\n  -- WSAGetLastError returned " + Platform::describe(failure_));
  }
  DebugLog::write("\n  -- unable to connect to server, error = " + Platform::describe(failure_));
  return fail(failure_);
}

SocketConnecter::Progress SocketConnecter::fail(int error) {
  failure_ = error;
  freeResolution();
  abandon();
  return Progress::Failed;
}

std::string SocketConnecter::failureText() const {
  // Lookup codes and system error codes are separate number ranges, so the flag decides which
  // table explains `failure_`.
  return lookupFailed_ ? Platform::lookupErrorText(failure_) : Utilities::systemError(failure_);
}

}  // namespace Sockets
