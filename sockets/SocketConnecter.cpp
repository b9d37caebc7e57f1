#include "sockets/SocketConnecter.h"

#include "support/Logger.h"
#include "support/StringHelpers.h"

namespace Sockets {

using Utilities::Converter;
using Utilities::DebugLog;

SocketConnecter::SocketConnecter() : Socket(IP4) {}

SocketConnecter::SocketConnecter(SocketConnecter&& s) noexcept
    : Socket(std::move(s)), cancelled_(s.cancelled_.load()) {}

SocketConnecter& SocketConnecter::operator=(SocketConnecter&& s) noexcept {
  Socket::operator=(std::move(s));
  cancelled_.store(s.cancelled_.load());
  return *this;
}

SocketConnecter::~SocketConnecter() {
  DebugLog::write("\n  -- SocketConnecter instance destroyed");
}

bool SocketConnecter::connect(const std::string& address, size_t port) {
  // An earlier connection would otherwise leak its handle.
  if (validState()) {
    shutDown();
    close();
  }
  const std::string service = Converter<size_t>::toString(servicePort(port));
  lastResult = ::getaddrinfo(address.c_str(), service.c_str(), &hints_, &result_);
  if (lastResult != 0) {
    result_ = nullptr;
    DebugLog::write("\n  -- getaddrinfo failed with error: " +
                    Converter<int>::toString(lastResult));
    return false;
  }
  int error = 0;
  for (ptr_ = result_; ptr_ != nullptr; ptr_ = ptr_->ai_next) {
    socket_ = Platform::openSocket(ptr_->ai_family, ptr_->ai_socktype, ptr_->ai_protocol);
    if (socket_ == INVALID_SOCKET) {
      DebugLog::write("\n\n  -- socket failed with error: " +
                      Converter<int>::toString(Platform::lastError()));
      freeResolution();
      return false;
    }
    lastResult = Platform::connectTo(socket_, ptr_->ai_addr, ptr_->ai_addrlen, &cancelled_);
    if (lastResult != SOCKET_ERROR) break;
    error = Platform::lastError();
    abandon();  // a failed attempt's handle is closed, not leaked
    DebugLog::write("\n  -- WSAGetLastError returned " + Converter<int>::toString(error));
  }
  freeResolution();
  if (!validState()) {
    DebugLog::write("\n  -- unable to connect to server, error = " +
                    Converter<int>::toString(error));
    return false;
  }
  Platform::setNoDelay(socket_);
  return true;
}

}  // namespace Sockets
