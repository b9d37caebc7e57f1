#include "sockets/Platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "support/Processor.h"
#include "support/SystemError.h"

namespace Sockets::Platform {

// Read this straight after the failed call, because a later library call on the same thread may
// overwrite errno.
int lastError() {
  return errno;
}

// Closed once, with no repeat on EINTR: Linux has already freed the descriptor by then, and
// another thread may have been given the same number.
int closesocket(SOCKET s) {
  return ::close(s);
}

int shutdown(SOCKET s, int how) {
  // Any value other than SD_RECEIVE and SD_SEND shuts down both directions.
  const int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(s, mode);
}

size_t bytesReadable(SOCKET s) {
  int count = 0;
  if (s == INVALID_SOCKET || ::ioctl(s, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

bool readableWithin(SOCKET s, int ms) {
  pollfd p{s, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n != 0;  // a failed poll is told by the read after it
}

size_t bytesUnacknowledged(SOCKET s) {
  int count = 0;
  if (s == INVALID_SOCKET || ::ioctl(s, SIOCOUTQ, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

namespace {
void realSleep(size_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
// Atomic, so the function can be swapped while other threads sleep; a pause already begun finishes
// with the old one.
std::atomic<SleepFunction> sleeper{realSleep};
}  // namespace

void sleepMilliseconds(size_t ms) {
  sleeper.load()(ms);
}

SleepFunction setSleepFunction(SleepFunction f) {
  // Null brings back the real sleep, so the stored pointer can be called without a check.
  return sleeper.exchange(f ? f : realSleep);
}

ssize_t sendSome(SOCKET s, const char* data, size_t length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    n = ::send(s, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The result counts across both parts. With aLength 5 and bLength 1, 6 means all went, 5 means b
// is still to send, and 3 means the last two bytes of a are too.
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

int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  *list = nullptr;
  const int result = ::getaddrinfo(host, service, hints, list);
  // getaddrinfo need not leave the pointer null on failure, so it is reset here and the caller can
  // pass it to freeAddresses either way.
  if (result != 0) *list = nullptr;
  return result;
}

void freeAddresses(addrinfo* list) {
  if (list != nullptr) ::freeaddrinfo(list);
}

int bindTo(SOCKET s, const sockaddr* address, socklen_t length) {
  return ::bind(s, address, length);
}

size_t boundPort(SOCKET s) {
  // Large enough for either family; ss_family then tells which layout the kernel filled in.
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

void setPort(sockaddr* address, size_t tcpPort) {
  // The cast keeps the low 16 bits, so 65616 becomes port 80; htons then puts them in network
  // order.
  const auto port = htons(static_cast<uint16_t>(tcpPort));
  if (address->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = port;
  if (address->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(address)->sin6_port = port;
}

int listenOn(SOCKET s) {
  return ::listen(s, SOMAXCONN);
}

SOCKET openSocket(int family, int type, int protocol) {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

namespace {

// Waits until the connect in progress on `s` is writable, across interrupting signals, or until
// `cancelled` (looked at every 100 ms) is set: ready > 0, or else errno tells why.
int awaitConnect(SOCKET s, const std::atomic<bool>* cancelled) {
  pollfd p{s, POLLOUT, 0};
  int ready = 0;
  while (ready <= 0) {
    // Looked at before each poll, the first included, so a flag that is already set ends the wait
    // at once.
    if (cancelled != nullptr && cancelled->load()) {
      errno = ECANCELED;
      break;
    }
    // With a flag to watch, poll returns 0 every 100 ms and the loop goes round; without one it
    // can sleep until the socket changes.
    ready = ::poll(&p, 1, cancelled != nullptr ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
  }
  return ready;
}

// The outcome of the connect on `s`, once `ready` is known: 0, or SOCKET_ERROR with errno set.
int connectResult(SOCKET s, int ready) {
  // Writable means finished, not connected: SO_ERROR tells which. If ready is not positive, errno
  // from the wait is left as the reason.
  int error = 0;
  socklen_t size = sizeof(error);
  if (ready > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
    if (error != 0) errno = error;
    return error == 0 ? 0 : SOCKET_ERROR;
  }
  return SOCKET_ERROR;
}

}  // namespace

// The socket stays open whatever the outcome, and after a cancellation the attempt may still be
// running in the kernel, so the caller has to close it.
int connectTo(SOCKET s, const sockaddr* address, socklen_t length,
              const std::atomic<bool>* cancelled) {
  // Connect without blocking and wait for the outcome ourselves, so that an interrupting
  // signal does not lose the attempt and a cancellation can end the wait.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return SOCKET_ERROR;
  int result = ::connect(s, address, length);
  if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    result = connectResult(s, awaitConnect(s, cancelled));
  }
  // Restoring the flags may change errno, so the reason for a failed connect is kept across that
  // call.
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
    // Out of descriptors or memory (isShortage) the caller waits: a shut-down listener keeps
    // failing so, as a descriptor is taken before the listener is looked at.
    return s;
  }
}

bool isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void setNoDelay(SOCKET s) {
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void setReuseAddress(SOCKET s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

// The existing flags are read first so that the others survive. The mode belongs to the open
// socket, so duplicates of this descriptor become non-blocking too.
bool setNonBlocking(SOCKET s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

SOCKET duplicate(SOCKET s) {
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
}

// dup3 closes what onto referred to and replaces it in one step, so no other thread can take the
// number in between. EBUSY is a passing race with an open in progress and is retried. Equal
// descriptors fail with EINVAL.
bool duplicateOnto(SOCKET s, SOCKET onto) {
  int result;
  do {
    result = ::dup3(s, onto, O_CLOEXEC);
  } while (result < 0 && (errno == EINTR || errno == EBUSY));
  return result >= 0;
}

void peerOf(SOCKET s, std::string& host, std::string& peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  bool v6 = false;
  if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
    port = ntohs(in4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = ntohs(in6->sin6_port);
    v6 = !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
    if (v6) {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    }
  } else {
    return;
  }
  host = text;
  peer = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

// The kernel's struct sched_attr in its first version; glibc has no wrapper for it here.
struct SchedulerAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

}  // namespace

void preferShortSlices() {
  SchedulerAttributes a{};
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return;
  if (a.policy != SCHED_OTHER && a.policy != SCHED_BATCH) return;
  if (a.runtime != 0 && a.runtime <= ShortSliceNanoseconds) return;
  a.size = sizeof a;
  a.runtime = ShortSliceNanoseconds;
  ::syscall(SYS_sched_setattr, 0, &a, 0);  // the nice value read above, so nothing rises
}

void shareHeapArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static std::once_flag once;
  std::call_once(once, [] {
    // NOLINTBEGIN(concurrency-mt-unsafe): read once; the library never sets the environment
    const char* max = std::getenv("MALLOC_ARENA_MAX");
    const char* threshold = std::getenv("MALLOC_MMAP_THRESHOLD_");
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    // NOLINTEND(concurrency-mt-unsafe)
    const auto tuned = [tunables](const char* name) {
      return tunables != nullptr && std::strstr(tunables, name) != nullptr;
    };
    // NOLINTBEGIN(concurrency-mt-unsafe): glibc's mallopt takes the arenas' own lock
    if ((max == nullptr || *max == '\0') && !tuned("arena_max")) ::mallopt(M_ARENA_MAX, HeapArenas);
    if ((threshold == nullptr || *threshold == '\0') && !tuned("mmap_threshold")) {
      ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MappedFrom));
    }
    // NOLINTEND(concurrency-mt-unsafe)
  });
#endif
}

namespace {

// Threads of one stack size that have finished their run and wait a while for another. A
// thread's end frees its stack under a lock of the C library's, one after the other: thousands
// of connections ending at once would keep every other thread's start and end waiting behind
// them, so they park here instead and end a few seconds later, one by one as their waits run
// out, unless another run takes them first.
struct Parked {
  struct Task {
    void (*run)(void*);
    void* arg;
  };
  static constexpr std::chrono::seconds Linger{5};

  std::mutex mutex;
  std::condition_variable more;
  std::deque<Task> tasks;
  size_t free = 0;  // parked, and not yet given a task

  // The parked threads of a stack size; never destroyed, so a thread still parked as the
  // process ends waits on nothing that is gone.
  static Parked& of(size_t stackBytes) {
    static std::mutex guard;
    static auto* all = new std::map<size_t, Parked*>();
    const std::lock_guard<std::mutex> lock(guard);
    Parked*& p = (*all)[stackBytes];
    if (p == nullptr) p = new Parked();
    return *p;
  }

  // Gives `task` to a parked thread; false when none is free.
  bool hand(Task task) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (free == 0) return false;
    tasks.push_back(task);
    --free;
    more.notify_one();
    return true;
  }

  // A thread's life: its first task, then those handed to it while it lingers.
  void serve(Task task) {
    for (;;) {
      task.run(task.arg);
      std::unique_lock<std::mutex> lock(mutex);
      ++free;
      if (!more.wait_for(lock, Linger, [this] { return !tasks.empty(); })) {
        --free;
        return;
      }
      task = tasks.front();
      tasks.pop_front();
    }
  }
};

}  // namespace

bool startDetached(void (*run)(void*), void* arg, size_t stackBytes) {
  Parked* parked = nullptr;
  try {
    parked = &Parked::of(stackBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (parked->hand({run, arg})) return true;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackBytes != 0) ::pthread_attr_setstacksize(&attr, stackBytes);
  struct Start {
    Parked* parked;
    Parked::Task task;
  };
  auto* start = new (std::nothrow) Start{parked, {run, arg}};
  pthread_t thread;
  const int result = start == nullptr ? ENOMEM
                                      : ::pthread_create(
                                            &thread, &attr,
                                            [](void* p) -> void* {
                                              preferShortSlices();
                                              Utilities::Processor::markOwnThread();
                                              const Start s = *static_cast<Start*>(p);
                                              delete static_cast<Start*>(p);
                                              s.parked->serve(s.task);
                                              return nullptr;
                                            },
                                            start);
  ::pthread_attr_destroy(&attr);
  if (result != 0) delete start;
  return result == 0;
}

void setUserTimeout(SOCKET s, unsigned ms) {
  ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
}

void setResetOnClose(SOCKET s) {
  const linger reset{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

void setReceiveTimeout(SOCKET s, long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // The remainder goes from milliseconds to microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

ssize_t sendNow(SOCKET s, const char* data, size_t length) {
  ssize_t n;
  do {
    n = ::send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A full buffer becomes 0 because a send has no other use for it. recvNow can't do the same,
  // since its 0 means the peer has closed.
  if (n < 0 && wouldBlock(errno)) return 0;
  return n;
}

ssize_t sendNow(SOCKET s, const iovec* pieces, size_t count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces);
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && wouldBlock(errno)) return 0;
  return n;
}

ssize_t recvNow(SOCKET s, char* data, size_t length) {
  ssize_t n;
  do {
    n = ::recv(s, data, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

int startConnect(SOCKET s, const sockaddr* address, socklen_t length) {
  if (::connect(s, address, length) == 0) return 0;
  // Interrupted, the attempt goes on in the kernel as if it were in progress.
  return errno == EINPROGRESS || errno == EINTR ? 1 : SOCKET_ERROR;
}

// Reading SO_ERROR also clears it, so a second call can return 0 for a connect that failed; keep
// the first answer.
int connectOutcome(SOCKET s) {
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

const char* lookupErrorText(int code) {
  return ::gai_strerror(code);
}

std::string describe(int error) {
  return std::to_string(error) + " (" + Utilities::systemError(error) + ")";
}

std::string describeLookup(int code) {
  return std::to_string(code) + " (" + lookupErrorText(code) + ")";
}

SOCKET openWakeup() {
  return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Each signal adds 1 to the eventfd counter, which stays readable until cleared. If the counter is
// too full to add to, the write fails but the descriptor is readable anyway, so the wake-up is not
// lost.
void signalWakeup(SOCKET s) {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(s, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

// One read returns the whole count and sets it to 0, so three signals are cleared together. With
// none pending it fails with EAGAIN at once.
void clearWakeup(SOCKET s) {
  uint64_t count;
  ssize_t n;
  do {
    n = ::read(s, &count, sizeof(count));
  } while (n < 0 && errno == EINTR);
}

int poll(PollItem* items, size_t count, int timeoutMs) {
  // Kept per thread so that an event loop reuses the memory from one wait to the next.
  thread_local std::vector<pollfd> fds;
  fds.resize(count);
  for (size_t i = 0; i < count; ++i) {
    short events = 0;
    // POLLRDHUP reports a peer that has closed its sending side as readable; the receive that
    // follows then returns 0.
    if (items[i].want & PollRead) events |= POLLIN | POLLRDHUP;
    if (items[i].want & PollWrite) events |= POLLOUT;
    fds[i] = pollfd{items[i].handle, events, 0};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int ready;
  for (;;) {
    ready = ::poll(fds.data(), count, timeoutMs);
    if (ready >= 0 || errno != EINTR) break;
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // After a signal only the remaining time is waited: 500 ms interrupted at 200 leaves about
      // 300. Zero and negative time-outs are passed again unchanged.
      timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // On a time-out or failure each item's got becomes 0, so results of an earlier wait do not
    // linger.
    const int r = ready > 0 ? fds[i].revents : 0;
    items[i].got = static_cast<short>(((r & (POLLIN | POLLRDHUP)) ? PollRead : 0) |
                                      ((r & POLLOUT) ? PollWrite : 0) |
                                      ((r & (POLLERR | POLLHUP | POLLNVAL)) ? PollError : 0));
  }
  return ready;
}

}  // namespace Sockets::Platform
