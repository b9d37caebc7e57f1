#include "sockets/Platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace Sockets::Platform {

int lastError() {
  return errno;
}

int closesocket(SOCKET s) {
  return ::close(s);
}

int shutdown(SOCKET s, int how) {
  const int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(s, mode);
}

size_t bytesReadable(SOCKET s) {
  int count = 0;
  if (s == INVALID_SOCKET || ::ioctl(s, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

namespace {
void realSleep(size_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
std::atomic<SleepFunction> sleeper{realSleep};
}  // namespace

void sleepMilliseconds(size_t ms) {
  sleeper.load()(ms);
}

SleepFunction setSleepFunction(SleepFunction f) {
  return sleeper.exchange(f ? f : realSleep);
}

ssize_t sendSome(SOCKET s, const char* data, size_t length) {
  ssize_t n;
  do {
    n = ::send(s, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t sendSome2(SOCKET s, const char* a, size_t aLength, const char* b, size_t bLength) {
  iovec parts[2] = {{const_cast<char*>(a), aLength}, {const_cast<char*>(b), bLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(s, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t recvSome(SOCKET s, char* data, size_t length) {
  ssize_t n;
  do {
    n = ::recv(s, data, length, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

SOCKET openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int connectTo(SOCKET s, const sockaddr* address, socklen_t length,
              const std::atomic<bool>* cancelled) {
  // Connect without blocking and wait for the outcome ourselves, so that an interrupting
  // signal does not lose the attempt and a cancellation can end the wait.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return SOCKET_ERROR;
  int result = ::connect(s, address, length);
  if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd p{s, POLLOUT, 0};
    int ready = 0;
    while (ready <= 0) {
      if (cancelled != nullptr && cancelled->load()) {
        errno = ECANCELED;
        break;
      }
      ready = ::poll(&p, 1, cancelled != nullptr ? 100 : -1);
      if (ready < 0 && errno != EINTR) break;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (ready > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
      result = error == 0 ? 0 : SOCKET_ERROR;
      if (error != 0) errno = error;
    } else {
      result = SOCKET_ERROR;
    }
  }
  const int saved = errno;
  ::fcntl(s, F_SETFL, flags);
  errno = saved;
  return result == 0 ? 0 : SOCKET_ERROR;
}

SOCKET acceptFrom(SOCKET listener) {
  for (;;) {
    const SOCKET s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    // A connection reset before it was taken is the peer's failure, not the listener's; so
    // are the network errors that Linux passes on from a pending connection.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == ENOPROTOOPT ||
        errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP ||
        errno == ENETDOWN || errno == ENETUNREACH) {
      continue;
    }
    // Out of descriptors or memory, say under a flood of connections: the pending ones wait
    // in the backlog until some are released. A shutdown of the listener still ends the wait.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      sleepMilliseconds(10);
      continue;
    }
    return s;
  }
}

void setNoDelay(SOCKET s) {
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void setReuseAddress(SOCKET s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

}  // namespace Sockets::Platform
