#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <atomic>
#include <cstddef>
#include <string>

#include "support/Export.h"

// The few operating-system services the socket layer needs, behind one small interface,
// so the rest of the layer reads the same whatever stream-socket services lie beneath.
// Every call here retries when a signal interrupts it, and no send can raise SIGPIPE.
// Any thread may call any of them. Failures are results, the reason in lastError where the
// result is not the code itself; only the `describe` texts can throw (std::bad_alloc). Only
// the calls said to wait do, and those on a socket only while it is blocking.
namespace Sockets::Platform {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

MSGPASS_API int lastError();  // the error code of the calling thread's last failed call
MSGPASS_API int closesocket(SOCKET s);
MSGPASS_API int shutdown(SOCKET s, int how);
// Bytes the kernel holds ready to read; 0 when the query fails.
MSGPASS_API size_t bytesReadable(SOCKET s);
// Whether a read would not wait, or the connection ended or failed, within `ms` (0: now).
MSGPASS_API bool readableWithin(SOCKET s, int ms);
// Bytes written to a connection that its peer has not acknowledged yet; 0 when unknown.
MSGPASS_API size_t bytesUnacknowledged(SOCKET s);
MSGPASS_API void sleepMilliseconds(size_t ms);
// Replaces the sleep behind sleepMilliseconds and returns the previous one; lets tests
// count the pauses of a polling wait instead of timing them.
using SleepFunction = void (*)(size_t ms);
MSGPASS_API SleepFunction setSleepFunction(SleepFunction f);

// One send or receive; the raw result: bytes moved, 0 (receive: peer closed) or SOCKET_ERROR.
// They wait on the network until some bytes can move, or for a receive time-out.
MSGPASS_API ssize_t sendSome(SOCKET s, const char* data, size_t length);
MSGPASS_API ssize_t sendSome2(SOCKET s, const char* a, size_t aLength, const char* b,
                              size_t bLength);
MSGPASS_API ssize_t recvSome(SOCKET s, char* data, size_t length);

// Address resolution: 0 or a resolution error code; `list` is freed with freeAddresses.
// Waits on the system's name lookup, which may take seconds and cannot be cut short.
MSGPASS_API int resolve(const char* host, const char* service, const struct addrinfo* hints,
                        struct addrinfo** list);
MSGPASS_API void freeAddresses(struct addrinfo* list);
MSGPASS_API int bindTo(SOCKET s, const struct sockaddr* address, socklen_t length);
// The TCP port a bound socket has, 0 when that cannot be told.
MSGPASS_API size_t boundPort(SOCKET s);
// Sets the TCP port of an IPv4 or IPv6 address; other families are left as they are.
MSGPASS_API void setPort(struct sockaddr* address, size_t tcpPort);
MSGPASS_API int listenOn(SOCKET s);

MSGPASS_API SOCKET openSocket(int family, int type, int protocol);
// Blocks until the connection is made or refused, also across interrupting signals, or until
// `cancelled` (looked at every 100 ms) becomes true, which fails with ECANCELED.
MSGPASS_API int connectTo(SOCKET s, const struct sockaddr* address, socklen_t length,
                          const std::atomic<bool>* cancelled = nullptr);
// Waits for a connection. Failures that are the peer's are passed over; INVALID_SOCKET once
// the listener is shut down, when descriptors or memory are short (isShortage of the error:
// the peer is still in the backlog) or on any other failure.
MSGPASS_API SOCKET acceptFrom(SOCKET listener);
// Whether a failed call's error is a want of descriptors or memory, which passes.
MSGPASS_API bool isShortage(int error);
// Latency matters more than packet count for small headers, so Nagle is switched off.
MSGPASS_API void setNoDelay(SOCKET s);
MSGPASS_API void setReuseAddress(SOCKET s);
MSGPASS_API bool setNonBlocking(SOCKET s);
// A second descriptor for the same connection, or INVALID_SOCKET.
MSGPASS_API SOCKET duplicate(SOCKET s);
// Makes the open descriptor `onto` a second one for `s`, needing no new descriptor; false
// when that fails, `onto` staying as it was.
MSGPASS_API bool duplicateOnto(SOCKET s, SOCKET onto);
// Runs `run(arg)` on a detached thread whose stack is `stackBytes` (0: the system's default):
// one that ran an earlier `run` of that stack size and has waited since, for a few seconds at
// most, or else a new one. False when no thread could be had.
MSGPASS_API bool startDetached(void (*run)(void*), void* arg, size_t stackBytes);
// Asks the scheduler to give the calling thread short turns (Linux's sched_runtime for the
// fair policies), keeping its policy and nice value. A woken thread with a shorter turn may
// run before a busy one ends its own, so our threads, which wait often and then work briefly,
// are not left behind background work for a whole turn. The share of processor time stays
// as it was. Does nothing under other policies or where the kernel has no such setting.
constexpr unsigned long ShortSliceNanoseconds = 100000;  // the shortest the kernel takes
MSGPASS_API void preferShortSlices();
// glibc gives every thread that first allocates or frees a malloc arena of its own, up to 8 per
// processor, each reserving 64 MiB of address space: thousands of connection threads would
// reserve gigabytes. This caps the process at HeapArenas, once, unless the environment already
// chose (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES). It only takes effect while the
// process has made at most 8 arenas, as glibc fixes its limit then.
// It also has blocks of MappedFrom bytes and more always mapped for themselves (unless
// MALLOC_MMAP_THRESHOLD_ or mmap_threshold chose), where glibc, once the first such block is
// freed, keeps ever larger ones in the heap: there, many-megabyte messages freed in another
// order than they came leave holes that the process keeps (100 peers' 16 MiB messages peaked
// at 420 to 520 MiB instead of 335).
constexpr int HeapArenas = 8;
constexpr size_t MappedFrom = size_t{4} * 1024 * 1024;
MSGPASS_API void shareHeapArenas();
// A connection's peer: its address, and "ip:port" ("[ip]:port" for IPv6); an IPv4 peer of an
// IPv6 socket reads as IPv4. Both left as they are when the system does not tell.
MSGPASS_API void peerOf(SOCKET s, std::string& host, std::string& peer);
// Data unacknowledged for `ms` ends the connection (TCP_USER_TIMEOUT).
MSGPASS_API void setUserTimeout(SOCKET s, unsigned ms);
// Closing then resets the connection (SO_LINGER with no time), discarding what is unsent.
MSGPASS_API void setResetOnClose(SOCKET s);
// A blocking receive waits at most `ms` (0: without limit), then fails with EAGAIN.
MSGPASS_API void setReceiveTimeout(SOCKET s, long ms);

// Without waiting: bytes taken, 0 when the kernel's buffer is full, SOCKET_ERROR on failure.
MSGPASS_API ssize_t sendNow(SOCKET s, const char* data, size_t length);
// As sendNow, gathering `count` pieces in one call.
MSGPASS_API ssize_t sendNow(SOCKET s, const iovec* pieces, size_t count);
// Without waiting: bytes read, 0 when the peer has closed, SOCKET_ERROR (errno EAGAIN when
// nothing is there).
MSGPASS_API ssize_t recvNow(SOCKET s, char* data, size_t length);
MSGPASS_API bool wouldBlock(int error);

// Starts connecting a non-blocking socket: 0 connected, 1 in progress, SOCKET_ERROR failed.
MSGPASS_API int startConnect(SOCKET s, const struct sockaddr* address, socklen_t length);
// The outcome of a connect in progress once its socket is writable: 0 or the error code.
MSGPASS_API int connectOutcome(SOCKET s);

// The text for an address-resolution code; safe on any thread. System error codes are worded
// by Utilities::systemError.
MSGPASS_API const char* lookupErrorText(int code);
// For log lines: the code, then the system's words for it, as "111 (Connection refused)".
MSGPASS_API std::string describe(int error);
MSGPASS_API std::string describeLookup(int code);

// A descriptor that a poll wakes on, for event loops woken from other threads; signalling
// and clearing it never wait.
MSGPASS_API SOCKET openWakeup();
MSGPASS_API void signalWakeup(SOCKET s);
MSGPASS_API void clearWakeup(SOCKET s);

struct MSGPASS_API PollItem {
  SOCKET handle;
  short want;  // PollRead and/or PollWrite
  short got;   // set by poll: PollRead, PollWrite, PollError
};
constexpr short PollRead = 1;
constexpr short PollWrite = 2;
constexpr short PollError = 4;  // failure or hang-up
// Waits at most `timeoutMs` (negative: without limit) until an item is ready; ready count.
MSGPASS_API int poll(PollItem* items, size_t count, int timeoutMs);

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

}  // namespace Sockets::Platform
