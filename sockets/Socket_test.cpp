/*
 * Runs the socket classes over real loopback connections and checks what one end sees when the
 * other sends, closes or reconnects. Many tests start from a Pair, whose two ends share the
 * process; where a blocking call needs another action to finish it, one of the two goes to a
 * second thread. Failure tests use a reserved port that refuses connections, and two of them read
 * the captured debug log. The scheduling test instead compares values from /proc on short-lived
 * threads. The sleep function is swapped during one test and has to be put back before real
 * waiting resumes.
 */
#include "sockets/Socket.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sockets/Platform.h"
#include "sockets/SocketConnecter.h"
#include "sockets/SocketTestSupport.h"

namespace {

using namespace SocketTest;
using Sockets::Socket;
using Sockets::SocketConnecter;

// Reads until the peer closes; the whole of what the connection carried.
TEST(Socket, WholeBuffersBothWays) {
  Pair p;
  std::vector<char> out(300000);
  // Seven is odd, so the pattern takes 256 different values before it repeats: bytes lost or
  // shifted by anything but a multiple of 256 show up in the comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  std::vector<char> in(out.size());
  // The send runs on its own thread because 300000 bytes may be more than the kernel buffers hold;
  // it could then block until the server reads, which this thread does next.
  auto writer =
      std::async(std::launch::async, [&] { return p.client.send(out.size(), out.data()); });
  EXPECT_TRUE(p.server.recv(in.size(), in.data()));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(in, out);
  EXPECT_TRUE(p.server.send(3, "xyz"));
  char back[3];
  EXPECT_TRUE(p.client.recv(3, back));
  EXPECT_EQ(std::string(back, 3), "xyz");
  // A transfer of no bytes succeeds at once, and the null pointer is allowed because nothing is
  // read from or written to it.
  EXPECT_TRUE(p.client.send(0, nullptr));
  EXPECT_TRUE(p.client.recv(0, nullptr));
}

TEST(Socket, RecvCutShortByClosingPeer) {
  Pair p;
  EXPECT_TRUE(p.client.send(4, "abcd"));
  p.client.shutDown();
  p.client.close();
  char buf[10];
  // Ten bytes are asked for and four come before the end of the stream, so the call reports
  // failure although part of the buffer is filled.
  EXPECT_FALSE(p.server.recv(10, buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");  // what arrived is kept
}

TEST(Socket, RecvStringStopsAtTerminatorAndLeavesTheRest) {
  Pair p;
  EXPECT_TRUE(p.client.send(9, "ab\ncd\nefg"));
  EXPECT_EQ(p.server.recvString('\n'), "ab\n");
  EXPECT_TRUE(p.server.waitForData(20000, 1));
  // Nine bytes were sent and three taken, leaving the six of "cd\nefg". The count has to include
  // bytes the socket has already read ahead as well as those still in the kernel.
  EXPECT_EQ(p.server.bytesWaiting(), 6u);
  char two[2];
  ASSERT_TRUE(p.server.recv(2, two));  // a plain read continues right after the terminator
  EXPECT_EQ(std::string(two, 2), "cd");
  EXPECT_EQ(p.server.recvString('\n'), "\n");
  p.client.shutDown();
  EXPECT_EQ(p.server.recvString('\n'), "efg");  // no terminator: the peer closed
  EXPECT_EQ(p.server.recvString('\n'), "");
}

TEST(Socket, RecvStringWithLimitLeavesTheRest) {
  Pair p;
  EXPECT_TRUE(p.client.send(8, "abcdef\ng"));
  // The limit counts characters returned: four come back without a terminator, then "ef\n" ends at
  // its terminator after three. A limit of 0 takes nothing, so "g" is still there for the last
  // call.
  EXPECT_EQ(p.server.recvString('\n', 4), "abcd");
  EXPECT_EQ(p.server.recvString('\n', 4), "ef\n");
  EXPECT_EQ(p.server.recvString('\n', 0), "");
  p.client.shutDown();
  EXPECT_EQ(p.server.recvString('\n', 4), "g");
}

TEST(Socket, MovedSocketKeepsBytesReadAhead) {
  Pair p;
  // The length of 6 covers the embedded zero byte and "tw" but not the zero that ends the literal.
  EXPECT_TRUE(p.client.send(6, "one\0tw"));
  p.client.shutDown();
  EXPECT_EQ(p.server.recvString('\0'), std::string("one\0", 4));
  Socket moved = std::move(p.server);
  EXPECT_FALSE(p.server.validState());
  EXPECT_EQ(drain(moved), "tw");
}

TEST(Socket, SendStringPutsStringThenTerminator) {
  Pair p;
  EXPECT_TRUE(p.client.sendString(""));
  EXPECT_TRUE(p.client.sendString("hdr", '\n'));
  EXPECT_TRUE(p.client.sendString(std::string(100000, 'z')));
  p.client.shutDown();
  // The terminator defaults to a zero byte, so the empty string still puts one byte on the wire.
  EXPECT_EQ(drain(p.server),
            std::string(1, '\0') + "hdr\n" + std::string(100000, 'z') + std::string(1, '\0'));
}

TEST(Socket, RemoveTerminator) {
  EXPECT_EQ(Socket::removeTerminator("ab\n"), "ab");
  EXPECT_EQ(Socket::removeTerminator("\n"), "");
  EXPECT_EQ(Socket::removeTerminator(""), "");
}

std::atomic<int> sleeps{0};
// Returns at once instead of sleeping, so the waits counted below take almost no real time.
void countSleep(size_t) {
  ++sleeps;
}

TEST(Socket, WaitForDataCountsChecksAndSleeps) {
  Pair p;
  auto saved = Sockets::Platform::setSleepFunction(countSleep);
  // The last check is not followed by a sleep: 1000 / 100 gives ten checks and nine sleeps, 50 /
  // 10 gives four. A wait no longer than the interval, or an interval of 0, gives none.
  struct Case {
    size_t wait, every;
    int sleeps;
  } cases[] = {{1000, 100, 9}, {1000, 100, 9}, {50, 10, 4}, {10, 10, 0}, {5, 10, 0}, {10, 0, 0}};
  for (const auto& c : cases) {
    sleeps = 0;
    EXPECT_FALSE(p.server.waitForData(c.wait, c.every)) << c.wait << "/" << c.every;
    EXPECT_EQ(sleeps.load(), c.sleeps) << c.wait << "/" << c.every;
  }
  // The real sleep must be back before the next wait: with countSleep its 20000 ms would be used
  // up at once, perhaps before "hello" arrives.
  Sockets::Platform::setSleepFunction(saved);

  EXPECT_TRUE(p.client.send(5, "hello"));
  EXPECT_TRUE(p.server.waitForData(20000, 1));
  Sockets::Platform::setSleepFunction(countSleep);
  sleeps = 0;
  EXPECT_TRUE(p.server.waitForData(1000, 100));
  EXPECT_EQ(sleeps.load(), 0);
  Sockets::Platform::setSleepFunction(saved);
  // Waiting only looks: all five bytes are still unread.
  EXPECT_EQ(p.server.bytesWaiting(), 5u);
}

TEST(Socket, OperationsWithoutHandle) {
  Socket s;
  char buf[4] = {};
  EXPECT_FALSE(s.validState());
  EXPECT_FALSE(s.send(4, buf));
  EXPECT_FALSE(s.recv(4, buf));
  EXPECT_EQ(s.sendStream(4, buf), Sockets::SOCKET_ERROR);
  EXPECT_EQ(s.recvStream(4, buf), Sockets::SOCKET_ERROR);
  EXPECT_FALSE(s.sendString("x"));
  EXPECT_EQ(s.recvString(), "");
  EXPECT_EQ(s.bytesWaiting(), 0u);
  EXPECT_FALSE(s.shutDown());
  EXPECT_FALSE(s.shutDownSend());
  EXPECT_FALSE(s.shutDownRecv());
  // Closing without a handle must do nothing, since there is no descriptor to release.
  s.close();
  EXPECT_EQ(s.ipVer(), Sockets::IP4);
}

TEST(Socket, WriteToVanishedPeerFailsWithoutSignal) {
  Pair p;
  p.server.shutDown();
  p.server.close();
  // The first writes may still be taken by the kernel; soon one fails, and the process lives.
  std::vector<char> chunk(65536, 'x');
  bool failed = false;
  // The bound of 1000 chunks, about 65 MB, ends the loop even if no write fails; the check below
  // then reports it.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !p.client.send(chunk.size(), chunk.data());
  EXPECT_TRUE(failed);
}

TEST(ServicePort, BytesExchanged) {
  // The low two bytes change places: 8081 is 0x1F91 and becomes 0x911F, which is 37151. Only 16
  // bits count, so 65536 gives 0.
  struct Case {
    size_t configured, service;
  } cases[] = {{8081, 37151}, {8082, 37407}, {80, 20480}, {256, 1}, {65535, 65535}, {65536, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Sockets::servicePort(c.configured), c.service) << c.configured;
}

TEST(SocketConnecter, NameThatDoesNotResolve) {
  LogCapture log;
  {
    // The inner scope destroys the connecter before text() stops the log; otherwise its
    // destruction line would be missing.
    SocketConnecter c;
    EXPECT_FALSE(c.connect("no-such-host.invalid", 8081));
    EXPECT_FALSE(c.validState());
  }
  const std::string text = log.text();
  EXPECT_EQ(count(text, "\n  -- getaddrinfo failed with error: "), 1u) << text;
  EXPECT_EQ(count(text, "\n  -- SocketConnecter instance destroyed"), 1u) << text;
}

TEST(SocketConnecter, NothingListening) {
  const ReservedPort port;  // bound, never listening: refused, and nobody else's
  LogCapture log;
  SocketConnecter c;
  // A numeric address stands for one address, so one refusal is expected in the log; "localhost"
  // can resolve to several.
  EXPECT_FALSE(c.connect("127.0.0.1", port.configured()));
  EXPECT_FALSE(c.validState());
  const std::string text = log.text();
  EXPECT_EQ(
      count(text, "\n  -- WSAGetLastError returned " + Sockets::Platform::describe(ECONNREFUSED)),
      1u)
      << text;
  EXPECT_EQ(count(text, "\n  -- unable to connect to server, error = " +
                            Sockets::Platform::describe(ECONNREFUSED)),
            1u)
      << text;
}

TEST(SocketConnecter, ReconnectReplacesTheOldConnection) {
  Pair p;
  ASSERT_TRUE(p.client.connect("localhost", p.acceptor.port()));
  Socket second = p.acceptor.next();
  // Were the old connection still open, drain would time out and fail the test instead of
  // returning an empty string.
  EXPECT_EQ(drain(p.server), "");  // the first connection was closed, not leaked
  EXPECT_TRUE(p.client.send(2, "ok"));
  char buf[2];
  EXPECT_TRUE(second.recv(2, buf));
}

}  // namespace

namespace {

// Bytes read ahead belong to their connection: neither a close nor a new connect returns them.
TEST(Socket, ReadAheadGoesWithItsConnection) {
  Pair first;
  ASSERT_TRUE(first.server.send(5, "ab\ncd"));
  EXPECT_EQ(first.client.recvString('\n'), "ab\n");  // "cd" now waits in the read-ahead
  Acceptor second;
  ASSERT_TRUE(first.client.connect("localhost", second.port()));
  Socket other = second.next();
  ASSERT_TRUE(other.send(3, "XY\n"));
  // A leftover read-ahead would show here as "cdXY\n".
  EXPECT_EQ(first.client.recvString('\n'), "XY\n");

  Pair p;
  ASSERT_TRUE(p.server.send(4, "a\nbc"));
  EXPECT_EQ(p.client.recvString('\n'), "a\n");
  p.client.close();
  char c;
  // "bc" may already have been read ahead when the client closed, yet neither recv nor
  // bytesWaiting may offer it any more.
  EXPECT_FALSE(p.client.recv(1, &c));
  EXPECT_EQ(p.client.bytesWaiting(), 0u);
}

TEST(SocketConnecter, ConnectWithoutWaiting) {
  using Progress = SocketConnecter::Progress;
  Acceptor acceptor;
  SocketConnecter c;
  Progress step = c.beginConnect("localhost", acceptor.port());
  // A pending connect becomes writable when it succeeds or fails, and continueConnect tells which.
  // The handle is fetched anew on each pass, in case the connecter has gone on to another socket.
  for (int i = 0; step == Progress::Pending && i < 1000; ++i) {
    pollfd p{c.handle(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    step = c.continueConnect();
  }
  ASSERT_EQ(step, Progress::Connected);
  EXPECT_EQ(c.sendAvailable(2, "ok"), 2);
  Socket server = acceptor.next();
  char buf[2];
  EXPECT_TRUE(server.recv(2, buf));
  EXPECT_FALSE(c.peerHasClosed());
  server.shutDown();
  server.close();
  // The end of the stream also counts as readable, so this poll makes sure the close has arrived
  // before peerHasClosed is asked.
  pollfd p{c.handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_TRUE(c.peerHasClosed());

  const ReservedPort nobody;  // refused there
  // Both cases end in Failed; lookupFailed separates a name that did not resolve from an address
  // that refused.
  struct Case {
    const char* host;
    bool lookup;
  } failures[] = {{"127.0.0.1", false}, {"no-such-host.invalid", true}};
  for (const auto& f : failures) {
    SocketConnecter refused;
    step = refused.beginConnect(f.host, nobody.configured());
    for (int i = 0; step == Progress::Pending && i < 1000; ++i) {
      pollfd q{refused.handle(), POLLOUT, 0};
      ASSERT_EQ(::poll(&q, 1, 20000), 1);
      step = refused.continueConnect();
    }
    EXPECT_EQ(step, Progress::Failed) << f.host;
    EXPECT_EQ(refused.lookupFailed(), f.lookup) << f.host;
    EXPECT_FALSE(refused.failureText().empty());
    EXPECT_FALSE(refused.validState());
  }

  // A connect begun and left, then a blocking one: the first one's addresses are freed (the
  // leak checker of the sanitizer build tells).
  SocketConnecter again;
  again.beginConnect("localhost", acceptor.port());
  EXPECT_TRUE(again.connect("localhost", acceptor.port()));
}

TEST(Poller, WakeFromAnotherThreadEndsTheWait) {
  Sockets::Poller poller;
  ASSERT_TRUE(poller.valid());
  poller.clear();
  auto waiter = std::async(std::launch::async, [&] { poller.wait(-1); });
  // The wake may come before the waiter has entered wait(-1), which has no time-out, so it must be
  // remembered until then.
  poller.wake();
  ASSERT_EQ(waiter.wait_for(kTimeout), std::future_status::ready);
  Pair p;
  poller.clear();
  // Only readability is asked for, so writable stays false even though an idle socket could take
  // data.
  const size_t index = poller.add(p.server.handle(), true, false);
  ASSERT_TRUE(p.client.send(1, "x"));
  poller.wait(20000);
  EXPECT_TRUE(poller.readable(index));
  EXPECT_FALSE(poller.writable(index));
}

// A shutdown through the second handle wakes the owner's blocked read; closing the handle
// leaves the connection to its owner.
TEST(ShutdownHandle, WakesTheOwnerAndNeverClosesTheConnection) {
  Pair p;
  {
    Sockets::ShutdownHandle unused(p.server);
    EXPECT_TRUE(unused.valid());
  }
  ASSERT_TRUE(p.client.send(1, "x"));
  char c;
  EXPECT_TRUE(p.server.recv(1, &c));  // still open after the handle went

  Sockets::ShutdownHandle handle(p.server);
  auto reader = std::async(std::launch::async, [&] { return p.server.recv(1, &c); });
  // The reader may not have reached recv yet; the result is the same, because a read begun after
  // the shutdown also finds the end of the stream.
  handle.shutDown();
  ASSERT_EQ(reader.wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(Sockets::ShutdownHandle(Socket()).valid());
}

// What the scheduler tells of the calling thread: its policy, priority (120 + nice) and turn
// in nanoseconds; empty where the kernel does not tell.
std::map<std::string, uint64_t> schedulingOfThisThread() {
  std::map<std::string, uint64_t> fields;
  std::ifstream in("/proc/thread-self/sched");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string key;
    uint64_t value = 0;
    // Keeps lines whose value starts with a number, keyed by the first word before the colon:
    // "prio : 123" is stored as 123, and a fraction is cut off at its point.
    if (name >> key && (std::istringstream(line.substr(colon + 1)) >> value)) fields[key] = value;
  }
  return fields;
}

// Short turns change neither how much processor time a thread gets (its nice value) nor a
// policy someone chose for it.
TEST(Platform, ShortSlicesKeepNiceAndPolicy) {
  if (schedulingOfThisThread().count("se.slice") == 0) GTEST_SKIP() << "the kernel tells no turns";
  // Each half runs on a thread of its own, so the changed nice value or policy ends with that
  // thread and does not reach later tests.
  std::thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3), 0);
    Sockets::Platform::preferShortSlices();
    auto s = schedulingOfThisThread();
    EXPECT_EQ(s["policy"], static_cast<uint64_t>(SCHED_OTHER));
    // The nice value of 3 set above gives 120 + 3.
    EXPECT_EQ(s["prio"], 123u);
    EXPECT_EQ(s["se.slice"], Sockets::Platform::ShortSliceNanoseconds);
  }).join();
  std::thread([] {
    const sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
    // Read after the policy change, so that the comparison below shows only what preferShortSlices
    // does.
    const uint64_t before = schedulingOfThisThread()["se.slice"];
    Sockets::Platform::preferShortSlices();
    auto s = schedulingOfThisThread();
    EXPECT_EQ(s["policy"], static_cast<uint64_t>(SCHED_IDLE));
    EXPECT_EQ(s["se.slice"], before);
  }).join();
}

}  // namespace
