#include "comm/Sender.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommTestSupport.h"

namespace {

using namespace CommTest;
using MsgPassingCommunication::SendError;
using MsgPassingCommunication::SendFailure;
using MsgPassingCommunication::SendOptions;
using std::chrono::milliseconds;

struct FailureSink {
  BlockingQueue<SendFailure> failures;
};

// A Comm whose undelivered messages land in a queue the test can wait on; the queue outlives
// the Comm's send thread.
struct ReportingComm : FailureSink, Comm {
  explicit ReportingComm(const std::string& name, SendOptions options = {}) : Comm(at(0), name) {
    setSendOptions(options);
    onSendFailure([this](const SendFailure& f) { failures.enQ(f); });
    start();
  }
  ~ReportingComm() override { stop(); }
  SendFailure nextFailure() { return takeWithin(failures); }
};

// A listener whose accept queue is full: further connection requests get no answer.
struct SilentHost {
  SocketListener listener{0};
  SocketConnecter filler;
  SilentHost() {
    EXPECT_TRUE(listener.bind());
    EXPECT_EQ(::listen(listener.handle(), 0), 0);
    filler = connectedTo(endpoint());
  }
  Endpoint endpoint() const { return Endpoint("localhost", listener.port()); }
};

// Posts to `to` far more than socket buffers hold, then the message `last`.
void overfill(Comm& c, const Endpoint& to, const std::string& last) {
  Message bulk(to, c.endpoint());
  bulk.attribute("bulk", std::string(1 << 20, 'x'));
  for (int i = 0; i < 64; ++i) c.postMessage(bulk);
  c.postMessage(command(to, c.endpoint(), last));
}

TEST(Sender, BatchedWritesKeepEveryByteInPostingOrder) {
  RawPeer peer;
  Comm a(at(0), "a");
  a.start();
  std::mt19937 gen(7);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    Message m = command(peer.endpoint(), a.endpoint(), "m" + std::to_string(i));
    // Sizes from a few bytes to beyond one batch, so messages straddle writes.
    const size_t size = gen() % 64 == 0 ? gen() % 100000 : gen() % 64;
    m.attribute("payload", std::string(size, static_cast<char>('a' + i % 26)));
    expected += m.toString();
    a.postMessage(m);
  }
  a.stop();
  Socket s = peer.next();
  const std::string got = drain(s);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes differ or are out of order";
}

// A message posted to an idle connection may be written by the poster itself; one larger than
// the socket buffers is then finished by the send thread, and what follows keeps its place.
TEST(Sender, LoneLargeMessageToAnIdleConnectionArrivesWhole) {
  StartedComm b("b");
  Comm a(at(0), "a");
  a.start();
  a.postMessage(command(b.endpoint(), a.endpoint(), "first"));
  EXPECT_EQ(next(b).command(), "first");  // the connection is open and idle now
  Message big = command(b.endpoint(), a.endpoint(), "big");
  big.attribute("payload", std::string(8u << 20, 'p'));
  a.postMessage(big);
  a.postMessage(command(b.endpoint(), a.endpoint(), "after"));
  const Message got = next(b);
  EXPECT_EQ(got.command(), "big");
  EXPECT_EQ(got.value("payload").size(), 8u << 20);
  EXPECT_EQ(next(b).command(), "after");
  a.stop();
}

TEST(Sender, AlternatingDestinationsReuseOneConnectionEach) {
  RawPeer pa, pb;
  Comm c(at(0), "c");
  c.start();
  std::string toA, toB;
  for (int i = 0; i < 200; ++i) {
    const Message m = command((i % 2 ? pb : pa).endpoint(), c.endpoint(), std::to_string(i));
    (i % 2 ? toB : toA) += m.toString();
    c.postMessage(m);
  }
  c.stop();
  Socket a = pa.next(), b = pb.next();
  EXPECT_EQ(drain(a), toA);  // everything on the first connection: none was reopened
  EXPECT_EQ(drain(b), toB);
}

TEST(Sender, LeastRecentlyUsedConnectionIsClosedAtTheLimit) {
  RawPeer pa, pb, pc;
  SendOptions two;
  two.maxConnections = 2;
  ReportingComm c("c", two);
  const Endpoint from = c.endpoint();
  c.postMessage(command(pa.endpoint(), from, "a1"));
  Socket a1 = pa.next();
  c.postMessage(command(pb.endpoint(), from, "b1"));
  Socket b1 = pb.next();
  c.postMessage(command(pa.endpoint(), from, "a2"));  // a is now the more recent
  c.postMessage(command(pc.endpoint(), from, "c1"));  // so b makes room
  Socket c1 = pc.next();
  EXPECT_EQ(Message::fromString(drain(b1)).command(), "b1");  // closed by us
  c.postMessage(command(pb.endpoint(), from, "b2"));          // reopens, closing a
  Socket b2 = pb.next();
  EXPECT_EQ(drain(a1), command(pa.endpoint(), from, "a1").toString() +
                           command(pa.endpoint(), from, "a2").toString());
  c.stop();
  EXPECT_EQ(Message::fromString(drain(b2)).command(), "b2");
  EXPECT_EQ(Message::fromString(drain(c1)).command(), "c1");
}

// With every connection busy on a peer that stopped reading, another destination gets no
// connection; it waits no longer than the connect time-out and is reported.
TEST(Sender, WaitForAFreeConnectionIsBounded) {
  RawPeer stalled;
  StartedComm other("other");
  SendOptions one;
  one.maxConnections = 1;
  one.connectTimeout = milliseconds(200);
  one.writeTimeout = milliseconds(600000);
  one.stopGrace = milliseconds(100);
  one.maxQueuedBytes = 0;  // overfilled on purpose
  ReportingComm c("c", one);
  overfill(c, stalled.endpoint(), "stuck");
  Socket held = stalled.next();  // accepted, never read
  c.postMessage(command(other.endpoint(), c.endpoint(), "no room"));
  const SendFailure f = c.nextFailure();
  EXPECT_EQ(f.error, SendError::ConnectTimedOut);
  EXPECT_EQ(f.message.command(), "no room");
}

TEST(Sender, DestinationThatRestartedLosesNothing) {
  Comm a(at(0), "a");
  a.start();
  const SocketTest::ReservedPort port;  // b's, in both of its lives, and nobody else's
  {
    StartedComm b("b", port.tcp());
    a.postMessage(command(b.endpoint(), a.endpoint(), "before"));
    EXPECT_EQ(next(b).command(), "before");
  }  // b closes the connection a holds
  StartedComm b("b again", port.tcp());
  for (int i = 0; i < 10; ++i)
    a.postMessage(command(b.endpoint(), a.endpoint(), std::to_string(i)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(next(b).command(), std::to_string(i));
  a.stop();
}

using MsgPassingCommunication::ConnectionEvent;
using MsgPassingCommunication::ConnectionReason;
using MsgPassingCommunication::PeerCounters;

PeerCounters countersOf(const Comm& c, const std::string& peer) {
  for (const PeerCounters& row : c.counters().sending) {
    if (row.peer == peer) return row;
  }
  ADD_FAILURE() << "no counters for " << peer;
  return {};
}

// A destination that restarts is told as connected, closed by its peer and connected again,
// and its counters hold every message and byte written and the one reconnect.
TEST(Sender, ARestartingDestinationGivesItsConnectionEventsAndCounters) {
  BlockingQueue<ConnectionEvent> events;  // outlives a's send thread
  Comm a(at(0), "a");
  a.onConnectionEvent([&events](const ConnectionEvent& e) {
    if (e.outgoing) events.enQ(e);
  });
  a.start();
  const SocketTest::ReservedPort port;  // b's, in both of its lives
  const std::string peer = at(port.tcp()).toString();
  uint64_t bytes = 0;
  {
    StartedComm b("b", port.tcp());
    const Message m = command(b.endpoint(), a.endpoint(), "before");
    bytes += m.toString().size();
    a.postMessage(m);
    EXPECT_EQ(next(b).command(), "before");
  }  // b closes the connection a holds
  const ConnectionEvent first = takeWithin(events);
  EXPECT_EQ(first.kind, ConnectionEvent::Kind::Connected);
  EXPECT_EQ(first.peer, peer);
  EXPECT_EQ(first.why, ConnectionReason::None);
  const ConnectionEvent closed = takeWithin(events);
  EXPECT_EQ(closed.kind, ConnectionEvent::Kind::Closed);
  EXPECT_EQ(closed.why, ConnectionReason::PeerClosed);
  EXPECT_EQ(closed.peer, peer);

  StartedComm b("b again", port.tcp());
  for (int i = 0; i < 10; ++i) {
    const Message m = command(b.endpoint(), a.endpoint(), std::to_string(i));
    bytes += m.toString().size();
    a.postMessage(m);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(next(b).command(), std::to_string(i));
  const ConnectionEvent again = takeWithin(events);
  EXPECT_EQ(again.kind, ConnectionEvent::Kind::Connected);
  a.stop();
  const ConnectionEvent stopped = takeWithin(events);  // the last thing the send thread does
  EXPECT_EQ(stopped.kind, ConnectionEvent::Kind::Closed);
  EXPECT_EQ(stopped.why, ConnectionReason::Stopped);

  const PeerCounters counted = countersOf(a, peer);
  EXPECT_EQ(counted.messages, 11u);
  EXPECT_EQ(counted.bytes, bytes);
  EXPECT_EQ(counted.drops, 0u);
  EXPECT_EQ(counted.reconnects, 1u);
}

// A refused destination is told as tried again, for its refusal, until the reconnect window
// passes; its reported messages count as its drops.
TEST(Sender, ARefusedDestinationIsRetriedAndItsDropsCounted) {
  BlockingQueue<ConnectionEvent> events;
  BlockingQueue<SendFailure> failures;
  SendOptions brief;
  brief.reconnectWindow = std::chrono::milliseconds(300);
  Comm a(at(0), "a");
  a.setSendOptions(brief);
  a.onSendFailure([&failures](const SendFailure& f) { failures.enQ(f); });
  a.onConnectionEvent([&events](const ConnectionEvent& e) {
    if (e.outgoing) events.enQ(e);
  });
  a.start();
  const SocketTest::ReservedPort away;  // nothing listens there
  const Endpoint to = at(away.tcp());
  a.postMessage(command(to, a.endpoint(), "gone 1"));
  a.postMessage(command(to, a.endpoint(), "gone 2"));
  for (const char* gone : {"gone 1", "gone 2"}) {
    const SendFailure f = takeWithin(failures);
    EXPECT_EQ(f.message.command(), gone);
    EXPECT_EQ(f.error, SendError::ConnectFailed);
  }
  // Told on the send thread before it reported: all there now.
  ASSERT_GE(events.size(), 1u);
  while (events.size() != 0) {
    const ConnectionEvent e = events.deQ();
    EXPECT_EQ(e.kind, ConnectionEvent::Kind::Retrying);
    EXPECT_EQ(e.why, ConnectionReason::ConnectFailed);
    EXPECT_EQ(e.peer, to.toString());
    EXPECT_NE(e.reason.find("cannot connect to " + to.toString()), std::string::npos) << e.reason;
  }
  const PeerCounters counted = countersOf(a, to.toString());
  EXPECT_EQ(counted.drops, 2u);
  EXPECT_EQ(counted.messages, 0u);
  EXPECT_EQ(counted.bytes, 0u);
  EXPECT_EQ(counted.reconnects, 0u);
}

TEST(Sender, UndeliverableMessagesAreReportedAndLaterOnesGetThrough) {
  SocketTest::LogCapture log;
  ReportingComm a("a");
  // Nothing listens on the reserved port, and nobody else can, until `late` does: both
  // messages queued for it are dropped and reported.
  const SocketTest::ReservedPort port;
  const Endpoint to = at(port.tcp());
  a.postMessage(command(to, a.endpoint(), "lost 1"));
  a.postMessage(command(to, a.endpoint(), "lost 2"));
  for (const char* lost : {"lost 1", "lost 2"}) {
    const SendFailure f = a.nextFailure();
    EXPECT_EQ(f.message.command(), lost);
    EXPECT_EQ(f.error, SendError::ConnectFailed);
    EXPECT_NE(f.reason.find(to.toString()), std::string::npos) << f.reason;
  }
  const std::string text = log.text();
  EXPECT_GE(SocketTest::count(text, "\n can't connect"), 1u) << text;

  StartedComm late("late", port.tcp());
  a.postMessage(command(to, a.endpoint(), "first"));
  a.postMessage(command(to, a.endpoint(), "second"));
  EXPECT_EQ(next(late).command(), "first");
  EXPECT_EQ(next(late).command(), "second");

  Message nowhere;
  nowhere.to(Endpoint("no-such-host.invalid", 9));
  a.postMessage(nowhere);
  EXPECT_EQ(a.nextFailure().error, SendError::NameLookup);
}

// Messages for a destination that is down wait while it is tried again: one that comes back
// within the reconnect window gets all of them, in order, and nothing is reported; after the
// window they are reported in order, with how long it was tried.
TEST(Sender, TheReconnectWindowHoldsMessagesForADestinationThatComesBack) {
  SendOptions options;
  options.reconnectWindow = std::chrono::seconds(15);
  ReportingComm a("a", options);
  // Refused until `back` listens there; nobody else can take the port meanwhile.
  const SocketTest::ReservedPort down;
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    a.postMessage(command(at(down.tcp()), a.endpoint(), "m" + std::to_string(i)));
  }
  StartedComm back("back", down.tcp());  // later than the first tries, which were refused
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(next(back).command(), "m" + std::to_string(i));
  EXPECT_EQ(a.failures.size(), 0u);

  SendOptions brief;
  brief.reconnectWindow = std::chrono::milliseconds(300);
  ReportingComm b("b", brief);
  const SocketTest::ReservedPort away;
  b.postMessage(command(at(away.tcp()), b.endpoint(), "gone 1"));
  b.postMessage(command(at(away.tcp()), b.endpoint(), "gone 2"));
  for (const char* gone : {"gone 1", "gone 2"}) {
    const SendFailure f = b.nextFailure();
    EXPECT_EQ(f.message.command(), gone);
    EXPECT_EQ(f.error, SendError::ConnectFailed);
    EXPECT_NE(f.reason.find("tried for"), std::string::npos) << f.reason;
  }
}

// A connection reset in the middle of a stream costs only what was written into it: the
// message it died in is reported, and the stream goes on, in order and without repeats, on a
// new connection.
TEST(Sender, AStreamResetMidwayGoesOnOnANewConnection) {
  RawPeer peer;
  ReportingComm a("a");
  constexpr int kMessages = 3000;
  const std::string pad(2000, 'p');
  for (int i = 0; i < kMessages; ++i) {
    Message m = command(peer.endpoint(), a.endpoint(), "m");
    m.attribute("seq", std::to_string(i));
    m.attribute("pad", pad);
    a.postMessage(m);
  }
  {
    Socket first = peer.next();
    char some[4096];
    ASSERT_GT(first.recvStream(sizeof(some), some), 0);
    linger reset{1, 0};  // close with a reset, whatever is unread
    ASSERT_EQ(::setsockopt(first.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  }
  Socket second = peer.next();
  std::string stream;
  int expected = -1;
  for (;;) {
    size_t end;
    while ((end = stream.find("\n\n")) == std::string::npos) {
      char buf[65536];
      const int n = second.recvStream(sizeof(buf), buf);
      ASSERT_GT(n, 0) << "the stream ended before its last message";
      stream.append(buf, static_cast<size_t>(n));
    }
    const Message m = Message::fromString(stream.substr(0, end + 2));
    stream.erase(0, end + 2);
    const int seq = std::stoi(m.value("seq"));
    if (expected >= 0) {
      ASSERT_EQ(seq, expected) << "out of order or repeated";
    }
    ASSERT_EQ(m.value("pad"), pad);
    expected = seq + 1;
    if (seq == kMessages - 1) break;
  }
}

// What a destination holds is bounded: a poster waits for room, and the wait ends when the
// destination drains or when the Comm stops.
TEST(Sender, APostWaitsForRoomUntilTheDestinationDrainsOrTheCommStops) {
  SendOptions small;
  small.maxQueuedBytes = 1024;
  small.reconnectWindow = std::chrono::seconds(60);  // the destination is down a while
  const std::string big(10'000, 'b');
  for (const bool comesBack : {true, false}) {
    const SocketTest::ReservedPort down;  // refused until b listens there
    ReportingComm a("a", small);
    Message first = command(at(down.tcp()), a.endpoint(), "first");
    first.attribute("big", big);
    a.postMessage(first);  // larger than the bound: it holds all of it
    std::atomic<bool> returned{false};
    std::thread poster([&] {
      a.postMessage(command(at(down.tcp()), a.endpoint(), "second"));
      returned = true;
    });
    EXPECT_FALSE(returned.load()) << "the second post should wait for room";
    if (comesBack) {
      StartedComm b("b", down.tcp());
      EXPECT_EQ(next(b).command(), "first");
      EXPECT_EQ(next(b).command(), "second");
      poster.join();
    } else {
      a.stop();
      poster.join();
      std::set<std::string> reported = {a.nextFailure().message.command(),
                                        a.nextFailure().message.command()};
      EXPECT_EQ(reported, (std::set<std::string>{"first", "second"}));
    }
    EXPECT_TRUE(returned.load());
  }
}

TEST(Sender, AThrowingFailureHandlerDoesNotEndSending) {
  StartedComm b("b");
  const SocketTest::ReservedPort nowhere;  // nothing listens there
  Comm a(at(0), "a");
  a.onSendFailure([](const SendFailure&) { throw std::runtime_error("owner's fault"); });
  a.start();
  a.postMessage(command(at(nowhere.tcp()), a.endpoint(), "to nowhere"));
  a.postMessage(command(b.endpoint(), a.endpoint(), "still sent"));
  EXPECT_EQ(next(b).command(), "still sent");
  a.stop();
}

TEST(Sender, MessagesPostedAfterStopAreReported) {
  ReportingComm a("a");
  a.stop();
  a.postMessage(command(at(1), a.endpoint(), "too late"));  // never tried
  const SendFailure f = a.nextFailure();
  EXPECT_EQ(f.error, SendError::Stopped);
  EXPECT_EQ(f.message.command(), "too late");
}

// A value with an empty line in it would end its message early and make the rest a message
// of the sender's choosing at the peer: such messages are refused whole, at once.
TEST(Sender, MessagesTheTextFormCannotCarryAreRefusedNotSplit) {
  StartedComm b("b");
  ReportingComm a("a");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"note", "hi\n\ncommand:injected"}, {"a:b", "v"}, {"x\ny", "v"}, {"", "v"}};
  for (const auto& [key, value] : bad) {
    Message m = command(b.endpoint(), a.endpoint(), "refused");
    m.attribute(key, value);
    a.postMessage(m);
    const SendFailure f = a.nextFailure();
    EXPECT_EQ(f.error, SendError::NotCarriable) << key;
    EXPECT_EQ(f.message.value(key), value);
  }
  a.postMessage(command(b.endpoint(), a.endpoint(), "after"));
  EXPECT_EQ(next(b).command(), "after");  // nothing of the refused ones came first
  EXPECT_FALSE(b.tryGetMessage());
}

// The others' messages get through while a destination stalls; its time-outs are longer
// than the test's, so only independence can make them arrive.
TEST(Sender, StalledOrSilentDestinationDoesNotHoldUpOthers) {
  RawPeer stalled;
  SilentHost silent;
  SendOptions patient;
  patient.connectTimeout = milliseconds(600000);
  patient.writeTimeout = milliseconds(600000);
  patient.stopGrace = milliseconds(100);  // so destruction ends the test quickly
  patient.maxQueuedBytes = 0;             // overfilled on purpose
  StartedComm b("b");
  {
    Comm a(at(0), "a");
    a.setSendOptions(patient);
    a.start();
    overfill(a, stalled.endpoint(), "behind the bulk");
    Socket held = stalled.next();  // accepted, never read
    a.postMessage(command(silent.endpoint(), a.endpoint(), "into the void"));
    for (int i = 0; i < 5; ++i)
      a.postMessage(command(b.endpoint(), a.endpoint(), std::to_string(i)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(next(b).command(), std::to_string(i));
    a.postMessage(command(b.endpoint(), a.endpoint(), "still flowing"));
    EXPECT_EQ(next(b).command(), "still flowing");
    a.stop();
  }
}

TEST(Sender, TimeOutsCutAndReport) {
  RawPeer stalled;
  SilentHost silent;
  SendOptions quick;
  quick.connectTimeout = milliseconds(200);
  quick.writeTimeout = milliseconds(200);
  quick.maxQueuedBytes = 0;  // posts never wait for the cut
  ReportingComm a("a", quick);

  a.postMessage(command(silent.endpoint(), a.endpoint(), "no answer"));
  SendFailure f = a.nextFailure();
  EXPECT_EQ(f.error, SendError::ConnectTimedOut);
  EXPECT_EQ(f.message.command(), "no answer");

  // Posting may outlast the write time-out, so later messages can go onto a new connection.
  // Whichever connection "last" is on, it cannot fit in the kernel's buffers, so it is cut.
  const int small = 4096;  // accepted connections inherit it
  ASSERT_EQ(::setsockopt(stalled.listener.handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small),
            0);
  Message bulk(stalled.endpoint(), a.endpoint());
  bulk.attribute("bulk", std::string(1 << 20, 'x'));
  for (int i = 0; i < 64; ++i) a.postMessage(bulk);
  Message last = command(stalled.endpoint(), a.endpoint(), "last");
  last.attribute("bulk", std::string(8 << 20, 'x'));  // more than a send buffer grows to
  a.postMessage(last);
  Socket held = stalled.next();  // never read
  // The kernel took the first few; the rest, the last one included, are reported.
  std::string lastReported;
  size_t reported = 0;
  while (lastReported != "last") {
    f = a.nextFailure();
    EXPECT_EQ(f.error, SendError::WriteTimedOut);
    lastReported = f.message.command();
    ++reported;
  }
  EXPECT_GT(reported, 1u);
  EXPECT_LT(reported, 66u);
  char c;
  EXPECT_TRUE(held.recv(1, &c));  // what was written before the cut is still there to read
}

TEST(Sender, DestructionLetsAProgressingTransferFinish) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("sender_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "send");
  const size_t size = 32u << 20;  // well beyond what socket buffers hold
  std::ofstream(root / "send" / "big.bin", std::ios::binary) << std::string(size, 'q');
  RawPeer peer;
  std::string received;
  std::thread reader;
  BlockingQueue<SendFailure> failures;
  {
    Comm a(at(0), "a");
    a.onSendFailure([&](const SendFailure& f) { failures.enQ(f); });
    a.setSendFilePath((root / "send").string());
    SendOptions quick;
    quick.writeTimeout = milliseconds(300);  // both far shorter than the whole transfer
    quick.stopGrace = milliseconds(300);
    a.setSendOptions(quick);
    a.start();
    Message m(peer.endpoint(), a.endpoint());
    m.file("big.bin");
    a.postMessage(m);
    Socket s = peer.next();
    // A slow reader: it always makes progress, but takes seconds for the whole file.
    reader = std::thread([&received, s = std::move(s)]() mutable {
      std::vector<char> buf(128 * 1024);
      for (;;) {
        const int n = s.recvStream(buf.size(), buf.data());
        if (n <= 0) return;
        received.append(buf.data(), static_cast<size_t>(n));
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    a.stop();
  }  // destruction waits for the transfer
  reader.join();
  size_t blocks = 0;
  for (size_t at = 0; (at = received.find("content-length:1024\n", at)) != std::string::npos; ++at)
    ++blocks;
  EXPECT_EQ(blocks, size / 1024);
  EXPECT_NE(received.find("content-length:0\n"), std::string::npos) << "the file was cut";
  EXPECT_EQ(failures.size(), 0u);
  fs::remove_all(root);
}

// A destination with a small receive buffer that reads 1 KiB at a time, and pauses longer
// than the stop grace between reads until told to hurry; all it got is in `received`.
struct SlowReader {
  SocketListener listener{0};
  std::string received;
  std::atomic<bool> hurry{false};
  std::thread reader;

  SlowReader() {
    EXPECT_TRUE(listener.bind());
    const int small = 4096;  // accepted connections inherit it
    EXPECT_EQ(::setsockopt(listener.handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_EQ(::listen(listener.handle(), 4), 0);
  }
  ~SlowReader() { finish(); }
  Endpoint endpoint() const { return Endpoint("localhost", listener.port()); }
  void acceptAndRead(milliseconds pause) {
    const int fd = ::accept(listener.handle(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    const timeval bound{static_cast<time_t>(kTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    reader = std::thread([this, fd, pause] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, hurry ? sizeof buf : 1024, 0);
        if (n <= 0) break;  // closed, or reset by the cut
        received.append(buf, static_cast<size_t>(n));
        if (!hurry) std::this_thread::sleep_for(pause);  // being slow is the point
      }
      ::close(fd);
    });
  }
  // Reads the rest at once, to the connection's end.
  void finish() {
    hurry = true;
    if (reader.joinable()) reader.join();
  }
};

// The commands of the whole messages in a raw stream.
std::set<std::string> commandsIn(const std::string& stream) {
  std::set<std::string> got;
  for (size_t at = 0, end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2)
    got.insert(Message::fromString(stream.substr(at, end + 2 - at)).command());
  return got;
}

// What the stop grace cuts is reported, what the peer was written whole is not: every
// message is either delivered or reported, never both and never neither.
TEST(Sender, EverythingCutAtStopIsReported) {
  SlowReader peer;
  BlockingQueue<SendFailure> failures;
  {
    Comm a(at(0), "a");
    a.onSendFailure([&](const SendFailure& f) { failures.enQ(f); });
    SendOptions quick;
    quick.stopGrace = milliseconds(300);
    a.setSendOptions(quick);
    a.start();
    a.postMessage(command(peer.endpoint(), a.endpoint(), "m1"));
    Message m2 = command(peer.endpoint(), a.endpoint(), "m2");
    m2.attribute("pad", std::string(1 << 20, 'x'));
    a.postMessage(m2);
    a.postMessage(command(peer.endpoint(), a.endpoint(), "m4"));
    peer.acceptAndRead(milliseconds(500));
    a.stop();
  }  // the send thread has ended: every report is made
  peer.finish();
  std::set<std::string> reported;
  while (failures.size() > 0) {
    const SendFailure f = failures.deQ();
    EXPECT_EQ(f.error, SendError::WriteTimedOut);
    EXPECT_NE(f.reason.find("after the stop"), std::string::npos) << f.reason;
    EXPECT_TRUE(reported.insert(f.message.command()).second) << "twice: " << f.message.command();
  }
  const std::set<std::string> delivered = commandsIn(peer.received);
  EXPECT_TRUE(reported.count("m4")) << "1 MiB cannot pass a reader this slow";
  std::set<std::string> both;
  for (const auto& c : delivered)
    if (reported.count(c)) both.insert(c);
  EXPECT_TRUE(both.empty()) << "delivered and reported: " << *both.begin();
  std::set<std::string> all = delivered;
  all.insert(reported.begin(), reported.end());
  EXPECT_EQ(all, (std::set<std::string>{"m1", "m2", "m4"}));
}

// Refused at the post, a message longer than the receiver takes costs nothing else: the
// connection and the messages around it go on.
TEST(Sender, AMessageLongerThanAReceiverTakesIsRefusedAndTheRestArrive) {
  StartedComm b("b");
  ReportingComm a("a");
  const auto sized = [&](const std::string& cmd, size_t textBytes) {
    Message m = command(b.endpoint(), a.endpoint(), cmd);
    m.attribute("pad", "");
    const size_t bare = m.toString().size();
    m.attribute("pad", std::string(textBytes - bare, 'p'));
    EXPECT_EQ(m.toString().size(), textBytes);
    return m;
  };
  const size_t most = SendOptions().maxMessageBytes;
  EXPECT_EQ(most, MsgPassingCommunication::ReceiveOptions().maxMessageBytes);
  a.postMessage(command(b.endpoint(), a.endpoint(), "m1"));
  a.postMessage(sized("5 MiB", 5u << 20));
  a.postMessage(sized("17 MiB", 17u << 20));
  a.postMessage(command(b.endpoint(), a.endpoint(), "m4"));
  a.postMessage(sized("longest", most));
  a.postMessage(sized("one more", most + 1));
  Message header = command(b.endpoint(), a.endpoint(), "file");
  header.file("f.bin");
  header.attribute("pad", std::string(most, 'h'));  // each block's header would be too long
  a.postMessage(header);
  // Attributes: the receiver takes 10,000 lines; a file's block headers add content-length.
  const size_t mostAttributes = SendOptions().maxAttributes;
  EXPECT_EQ(mostAttributes, MsgPassingCommunication::ReceiveOptions().maxAttributes);
  const auto many = [&](const std::string& cmd, size_t attributes, bool file) {
    Message m = command(b.endpoint(), a.endpoint(), cmd);
    if (file) m.file("many.bin");
    for (size_t i = m.attributes().size() + (file ? 1 : 0); i < attributes; ++i)
      m.attribute("k" + std::to_string(i), "v");
    return m;
  };
  a.postMessage(many("most lines", mostAttributes, false));
  a.postMessage(many("a line more", mostAttributes + 1, false));
  a.postMessage(many("file lines", mostAttributes + 1, true));
  for (const char* refused : {"17 MiB", "one more", "file", "a line more", "file lines"}) {
    const SendFailure f = a.nextFailure();
    EXPECT_EQ(f.error, SendError::TooLong);
    EXPECT_EQ(f.message.command(), refused);
    const size_t bound =
        std::string(refused).find("line") != std::string::npos ? mostAttributes : most;
    EXPECT_NE(f.reason.find(std::to_string(bound)), std::string::npos) << f.reason;
  }
  for (const char* arrives : {"m1", "5 MiB", "m4", "longest", "most lines"})
    EXPECT_EQ(next(b).command(), arrives);
  EXPECT_EQ(a.failures.size(), 0u);
  EXPECT_STREQ(MsgPassingCommunication::toString(SendError::TooLong), "message too long");

  SendOptions unbounded;
  unbounded.maxMessageBytes = 0;
  ReportingComm c("c", unbounded);
  c.postMessage(sized("one more", most + 1));  // the receiver is the one to end it now
  c.postMessage(command(b.endpoint(), c.endpoint(), "then"));
  EXPECT_EQ(next(b).command(), "then");
  EXPECT_EQ(c.failures.size(), 0u);
}

// A destination that streams bytes back costs an idle sender no processor: measured while
// the flood goes on, until it has moved 64 MiB more or the peer's writes have stalled.
TEST(Sender, APeerThatWritesBackCostsNoProcessor) {
  SocketListener listener{0};
  ASSERT_TRUE(listener.bind());
  ASSERT_EQ(::listen(listener.handle(), 4), 0);
  Comm a(at(0), "a");
  a.start();
  a.postMessage(command(Endpoint("localhost", listener.port()), a.endpoint(), "hello"));
  const int fd = ::accept(listener.handle(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  const timeval slice{0, 50'000};  // a blocked write returns, so the flood can end
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  std::string got;
  while (got.find("\n\n") == std::string::npos) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_NE(n, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  std::atomic<uint64_t> flooded{0};
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const std::string chunk(64 * 1024, 'f');
    while (!done) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) flooded += static_cast<uint64_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  });
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu0 = cpu();
  const auto wall0 = std::chrono::steady_clock::now();
  uint64_t seen = 0;
  auto lastMove = wall0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t f = flooded.load();
    if (f != seen) {
      seen = f;
      lastMove = now;
    }
    if (f >= (64u << 20) || now - lastMove >= milliseconds(500) || now - wall0 >= kTimeout) break;
    std::this_thread::sleep_for(milliseconds(10));  // the measured interval; no hand-over
  }
  const auto usedCpu = cpu() - cpu0;
  const auto wall = std::chrono::steady_clock::now() - wall0;
  done = true;
  flood.join();
  EXPECT_LT(usedCpu, wall * 3 / 10) << "flooded " << seen << " bytes";
  ::close(fd);
  a.stop();
}

// sendFile and connect answer at the call.
TEST(Sender, SendFileAndConnectAnswerAtTheCall) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("sender_call_" + std::to_string(::getpid()));
  fs::create_directories(root / "send" / "dir");
  std::ofstream(root / "send" / "there.bin", std::ios::binary) << "data";
  RawPeer peer;
  const SocketTest::ReservedPort refused;
  SilentHost silent;
  MsgPassingCommunication::Sender s("s");
  std::ostringstream lines;
  auto console = std::make_shared<Utilities::Console>();
  console->attach(&lines);
  s.console(console);
  BlockingQueue<SendFailure> failures;
  s.onFailure([&](const SendFailure& f) { failures.enQ(f); });
  SendOptions quick;
  quick.connectTimeout = milliseconds(300);
  s.options(quick);
  Comm paths(at(1), "paths");
  const std::string dir = paths.setSendFilePath((root / "send").string());
  EXPECT_FALSE(s.connect(peer.endpoint())) << "not started";
  s.start();

  EXPECT_TRUE(s.connect(peer.endpoint()));
  Socket conn = peer.next();                // opened by connect, before any message
  EXPECT_TRUE(s.connect(peer.endpoint()));  // and found open
  EXPECT_FALSE(s.connect(Endpoint("localhost", refused.configured())));
  EXPECT_FALSE(s.connect(silent.endpoint()));  // within the connect time-out

  const struct {
    std::string file;
    bool sent;
  } cases[] = {{"there.bin", true}, {"missing.bin", false}, {"dir", false}};
  for (const auto& c : cases) {
    Message m(peer.endpoint(), Endpoint("localhost", 1));
    m.file(c.file);
    lines.str("");
    EXPECT_EQ(s.sendFile(m), c.sent) << c.file;
    const std::string line = "\n  can't open \"" + dir + "/" + c.file + "\"";
    EXPECT_EQ(lines.str(), c.sent ? "" : line) << c.file;
  }
  Message none(peer.endpoint(), Endpoint("localhost", 1));
  EXPECT_FALSE(s.sendFile(none));
  s.stop();
  const std::string stream = drain(conn);  // the file went on the connection connect opened
  EXPECT_NE(stream.find("sendingFile:there.bin\n"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("missing"), std::string::npos);
  EXPECT_EQ(failures.size(), 0u);
  EXPECT_FALSE(s.connect(peer.endpoint())) << "stopped";
  fs::remove_all(root);
}

// A name lookup that stalls holds up only its own destination: the others' messages arrive
// meanwhile, it is reported once the connect time-out has passed, and neither stop nor
// destruction waits for it.
TEST(Sender, AStalledNameLookupHoldsUpOnlyItsOwnDestination) {
  struct Stall {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int returned = 0;
    bool released = false;
    std::set<std::string> asked;
    bool await(const std::function<bool()>& done) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, kTimeout, done);
    }
  };
  // Shared with the lookup threads, which may outlive the sender.
  auto stall = std::make_shared<Stall>();
  const Endpoint stalled("stall.invalid", 9);
  StartedComm b("b");
  BlockingQueue<SendFailure> failures;  // outlives the sender's threads
  auto a = std::make_unique<MsgPassingCommunication::Sender>("a");
  SendOptions quick;
  quick.connectTimeout = milliseconds(300);
  quick.stopGrace = milliseconds(300);
  a->options(quick);
  a->onFailure([&failures](const SendFailure& f) { failures.enQ(f); });
  a->resolver([stall](const std::string& address, size_t port, addrinfo** list) {
    std::unique_lock<std::mutex> lock(stall->mutex);
    stall->asked.insert(address);
    if (address != "stall.invalid") return SocketConnecter::resolve(address, port, list);
    ++stall->entered;
    stall->changed.notify_all();
    stall->changed.wait(lock, [&] { return stall->released; });
    ++stall->returned;
    stall->changed.notify_all();
    return EAI_NONAME;
  });
  a->start();
  auto release = [&] {
    std::lock_guard<std::mutex> lock(stall->mutex);
    stall->released = true;
    stall->changed.notify_all();
  };

  a->postMessage(command(stalled, b.endpoint(), "stalled"));
  ASSERT_TRUE(stall->await([&] { return stall->entered == 1; }));
  // b's name ("localhost") is looked up on a thread as well.
  for (int i = 0; i < 3; ++i)
    a->postMessage(command(b.endpoint(), b.endpoint(), std::to_string(i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(b).command(), std::to_string(i));
  // A numeric address is not looked up.
  a->postMessage(command(Endpoint("127.0.0.1", b.endpoint().port), b.endpoint(), "numeric"));
  EXPECT_EQ(next(b).command(), "numeric");
  {
    std::lock_guard<std::mutex> lock(stall->mutex);
    EXPECT_EQ(stall->asked, (std::set<std::string>{"stall.invalid", "localhost"}));
  }

  SendFailure f = takeWithin(failures);
  EXPECT_EQ(f.message.command(), "stalled");
  EXPECT_EQ(f.error, SendError::ConnectTimedOut);
  EXPECT_EQ(f.reason, "the name lookup for stall.invalid:9 gave no answer within 300 ms");

  // A new lookup for it, still stalled when the sender stops: reported within the grace.
  a->postMessage(command(stalled, b.endpoint(), "stalled again"));
  ASSERT_TRUE(stall->await([&] { return stall->entered == 2; }));
  finishesInTime([&] { a.reset(); }, "destruction");
  f = takeWithin(failures);
  EXPECT_EQ(f.message.command(), "stalled again");
  EXPECT_EQ(f.error, SendError::ConnectTimedOut);

  // The stalled lookups end after the sender has gone, and touch nothing of it.
  release();
  EXPECT_TRUE(stall->await([&] { return stall->returned == 2; }));
  EXPECT_EQ(failures.size(), 0u);
}

}  // namespace
