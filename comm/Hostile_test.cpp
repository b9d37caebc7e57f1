// Peers that try to make a Comm hold too much, or hold it up: each test states what the
// receiving side promises against one such peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommTestSupport.h"
#include "testsupport/AwaitState.h"

namespace {

using namespace CommTest;
using namespace std::chrono_literals;
using MsgPassingCommunication::ReceiveOptions;
using TestSupport::awaitState;

// The Closed events a Comm tells, kept for the test to wait on.
struct ClosedEvents {
  std::mutex mutex;
  std::vector<MsgPassingCommunication::ConnectionEvent> events;

  // Listens to `c`, then starts it bound by `o` (and secured, when the run asks).
  void start(Comm& c, const ReceiveOptions& o) {
    c.onConnectionEvent([this](const MsgPassingCommunication::ConnectionEvent& e) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (e.kind == MsgPassingCommunication::ConnectionEvent::Kind::Closed) events.push_back(e);
    });
    c.setReceiveOptions(o);
    secureWhenAsked(c);
    c.start();
  }
  // Once `n` have been told, a copy of them.
  std::vector<MsgPassingCommunication::ConnectionEvent> awaitCount(size_t n, const char* what) {
    awaitState(
        [&] {
          const std::lock_guard<std::mutex> lock(mutex);
          return events.size() == n;
        },
        what);
    const std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// Long messages under way share one budget, each holding what its buffer holds. The last
// maxMessageBytes of it are for one message at a time: one that finds the rest short takes
// that room, the others wait; healthy peers are served meanwhile, and what a finished or cut
// message held goes back, so a waiting one goes on.
TEST(HostilePeers, LongMessagesShareTheMemoryBudget) {
  ReceiveOptions o;
  o.memoryBudget = 900 * 1024;  // the open room holds no whole text: only the kept room does
  o.maxMessageBytes = 512 * 1024;
  Bounded c(o);
  const std::string part = "long:" + std::string(400'000, 'x');
  SocketConnecter a = connectedTo(c.endpoint());
  SocketConnecter b = connectedTo(c.endpoint());
  sendAll(a, part);
  sendAll(b, part);
  // One has a buffer of the largest size, less the first page the budget leaves out; the
  // other stopped growing short of it.
  constexpr size_t kWhole = 512 * 1024 - 4096;
  awaitState(
      [&] {
        const auto s = c.receiveStats();
        return s.waitingForMemory == 1 && s.memoryHeld >= kWhole;
      },
      "one long text has its room, the other waits");
  EXPECT_LT(c.receiveStats().memoryHeld, 2 * kWhole);
  SocketConnecter third = connectedTo(c.endpoint());
  sendAll(third, part + "\n\n");
  awaitState([&] { return c.receiveStats().waitingForMemory == 2; }, "the third waits");
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:ping\n\n");
  EXPECT_EQ(next(c).command(), "ping");
  EXPECT_LE(c.receiveStats().memoryHeld, o.memoryBudget);

  sendAll(a, "\n\n");
  sendAll(b, "\n\n");
  EXPECT_EQ(next(c).value("long").size(), 400'000u);
  EXPECT_EQ(next(c).value("long").size(), 400'000u) << "the waiting texts went on";
  EXPECT_EQ(next(c).value("long").size(), 400'000u);
  SocketConnecter cut = connectedTo(c.endpoint());
  sendAll(cut, part);
  awaitState([&] { return c.receiveStats().memoryHeld >= kWhole; }, "a long text under way");
  cut.close();  // cut off: dropped, and its buffer goes back
  awaitState([&] { return c.receiveStats().memoryHeld == 0; }, "budget given back");
}

// Texts just past half of a kept buffer hold that buffer, not the longest text's room: a few
// of them leave the budget to others, and a healthy peer's long message is not held up.
TEST(HostilePeers, UnendedMediumTextsHoldWhatTheirBuffersHold) {
  Bounded c{ReceiveOptions()};
  constexpr int kPeers = 17;
  // A text of 33 KiB grows its buffer to 64 KiB, of which the budget counts all but a page.
  constexpr size_t kEach = 64 * 1024 - 4096;
  const std::string medium = "medium:" + std::string(33 * 1024, 'm');
  std::vector<SocketConnecter> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(connectedTo(c.endpoint()));
    sendAll(peers.back(), medium);
  }
  awaitState([&] { return c.receiveStats().memoryHeld == kPeers * kEach; },
             "each holds its buffer");
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:long\nbody:" + std::string(100 * 1024, 'b') + "\n\n");
  const Message m = next(c);
  EXPECT_EQ(m.command(), "long");
  EXPECT_EQ(m.value("body").size(), 100u * 1024);
  EXPECT_EQ(c.receiveStats().waitingForMemory, 0);
}

// A file header and the copies made of it count against the budget while its file is under
// way. Headers that find no room end their connections; none takes the budget past its bound,
// and a healthy peer is served throughout.
class HostileFiles : public FileDirs {};

TEST_F(HostileFiles, FileHeaderBombsAreHeldAgainstTheBudget) {
  ReceiveOptions o;
  o.memoryBudget = 4 << 20;
  o.maxMessageBytes = 1 << 20;
  o.idleTimeout = 2s;  // for the texts that wait for room
  Bounded c(o);
  const auto bomb = [](int i) {
    return "sendingFile:bomb" + std::to_string(i) +
           ".bin\ncontent-length:10\npad:" + std::string(900'000, 'h') + "\n\n" + '\0';
  };
  SocketConnecter first = connectedTo(c.endpoint());
  sendAll(first, bomb(0));
  // Once its read buffer is back to a page, what the file holds is its header's copies.
  awaitState([&] { return c.receiveStats().memoryHeld >= 2 * 900'000; }, "the copies count");
  constexpr int kBombs = 6;
  std::vector<SocketConnecter> bombs;
  for (int i = 1; i <= kBombs; ++i) {
    bombs.push_back(connectedTo(c.endpoint()));
    sendAll(bombs.back(), bomb(i));
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), c.receiveStats().memoryHeld);
      std::this_thread::yield();
    }
  });
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:ping\n\n");
  EXPECT_EQ(next(c).command(), "ping");
  // Each bomb is ended, for want of room or at its deadline; none is served.
  for (SocketConnecter& b : bombs) EXPECT_EQ(drain(b), "");
  done = true;
  watch.join();
  EXPECT_LE(most.load(), o.memoryBudget);
  first.close();
  awaitState([&] { return c.receiveStats().memoryHeld == 0; }, "budget given back");
}

// Long messages that arrive together, more than the budget holds at once, all get through in
// turn: the one in the budget's kept room always can finish, and gives it to the next.
TEST(HostilePeers, LongMessagesArrivingTogetherAllGetThrough) {
  ReceiveOptions o;
  o.memoryBudget = 1200 * 1024;  // two at a time
  o.maxMessageBytes = 512 * 1024;
  Bounded c(o);
  constexpr int kPeers = 8;
  std::vector<SocketConnecter> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(peers[i].connect("localhost", c.endpoint().port));
    secureAsPeer(peers[i]);
  }
  for (int i = 0; i < kPeers; ++i) {
    sendAll(peers[i], "seq:" + std::to_string(i) + "\nlong:" + std::string(300'000, 'y'));
  }
  // Two hold room for a whole text; the rest wait, each with less than 64 KiB.
  // One or two hold room for a whole text, in the open room or the kept one; the rest wait.
  awaitState([&] { return c.receiveStats().waitingForMemory >= kPeers - 2; }, "the rest wait");
  for (SocketConnecter& p : peers) sendAll(p, "\n\n");
  std::set<std::string> got;
  for (int i = 0; i < kPeers; ++i) {
    const Message m = next(c);
    EXPECT_EQ(m.value("long").size(), 300'000u);
    got.insert(m.value("seq"));
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kPeers));
}

// A connection that brings nothing is closed from our side, but what its peer still sends is
// taken; one that stalls inside a message is cut and queues nothing.
TEST(HostilePeers, IdleConnectionsAreClosedAndStalledMessagesCut) {
  ReceiveOptions o;
  o.idleTimeout = 200ms;
  Bounded c(o);
  SocketConnecter idle = connectedTo(c.endpoint());
  EXPECT_EQ(drain(idle), "") << "we should have ended our side";
  sendAll(idle, "command:late\n\n");
  EXPECT_EQ(next(c).command(), "late");

  SocketConnecter stalled = connectedTo(c.endpoint());
  sendAll(stalled, "command:never\nfinished:");
  EXPECT_EQ(drain(stalled), "");
  SocketConnecter after = connectedTo(c.endpoint());
  sendAll(after, "command:after\n\n");
  EXPECT_EQ(next(c).command(), "after");
}

// Our own sender sees an idle connection's end before it writes again, so the next message
// goes out on a new connection instead of being lost on the closed one.
TEST(HostilePeers, SenderCarriesOnAfterTheReceiverClosedAnIdleConnection) {
  ReceiveOptions o;
  o.idleTimeout = 100ms;
  Bounded b(o);
  StartedComm a("a");
  a.postMessage(command(b.endpoint(), a.endpoint(), "first"));
  EXPECT_EQ(next(b).command(), "first");
  awaitState([&] { return b.receiveStats().connections == 0; }, "idle connection closed");
  a.postMessage(command(b.endpoint(), a.endpoint(), "second"));
  EXPECT_EQ(next(b).command(), "second");
}

// An owner that takes nothing: the queue fills to its bound, then the connection stops being
// read and TCP holds the sender back; once the owner takes, everything arrives, in order, and
// the room taken comes back whole, with small messages (taken as room comes, a piece at a time)
// as with large ones.
TEST(HostilePeers, AFullReceiveQueueHoldsTheSenderBackAndDropsNothing) {
  struct Case {
    int messages;  // far more than the kernel's buffers on both ends can hold
    size_t pad;
  };
  for (const Case& k : {Case{8'000, 10'000}, Case{300'000, 60}}) {
    SCOPED_TRACE("pad " + std::to_string(k.pad));
    ReceiveOptions o;
    o.queueBytes = 64 * 1024;
    Bounded c(o);
    const std::string pad(k.pad, 'p');
    SocketConnecter peer = connectedTo(c.endpoint());
    std::atomic<bool> written{false};
    std::thread writer([&] {
      std::string all;
      for (int i = 0; i < k.messages; ++i)
        all += "seq:" + std::to_string(i) + "\npad:" + pad + "\n\n";
      EXPECT_TRUE(peer.send(all.size(), all.data()));
      written = true;
    });
    awaitState([&] { return c.receiveStats().waitingForQueue == 1; }, "the handler waits for room");
    EXPECT_LE(c.receiveStats().queuedBytes, o.queueBytes);
    EXPECT_FALSE(written.load()) << "the sender should be held back";
    for (int i = 0; i < k.messages; ++i) {
      const Message m = next(c);
      ASSERT_EQ(m.value("seq"), std::to_string(i));
      ASSERT_EQ(m.value("pad").size(), pad.size());
    }
    writer.join();
    EXPECT_EQ(c.receiveStats().queuedBytes, 0u);
  }
}

// Connections waiting for room, in the queue or in the memory budget, do not hold up the
// Comm's destruction.
TEST(HostilePeers, DestructionEndsConnectionsThatWaitForRoom) {
  ReceiveOptions o;
  o.queueBytes = 1024;
  o.memoryBudget = 40 * 1024;
  o.maxMessageBytes = 64 * 1024;
  auto c = std::make_unique<Bounded>(o);
  SocketConnecter queued = connectedTo(c->endpoint());
  SocketConnecter bigger = connectedTo(c->endpoint());
  sendAll(queued, "a:" + std::string(2000, 'a') + "\n\nb:1\n\n");
  sendAll(bigger, "c:" + std::string(50'000, 'c'));
  awaitState(
      [&] {
        const auto s = c->receiveStats();
        return s.waitingForQueue == 1 && s.waitingForMemory == 1;
      },
      "both wait for room");
  finishesInTime([&] { c.reset(); }, "destruction");
}

// The bound on attributes is exact: a message of the bound's count arrives, one more ends the
// connection without queueing anything.
TEST(HostilePeers, AMessageWithTooManyAttributesEndsItsConnection) {
  ReceiveOptions o;
  o.maxAttributes = 100;
  Bounded c(o);
  for (const size_t n : {100u, 101u}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "k" + std::to_string(i) + ":v\n";
    SocketConnecter peer = connectedTo(c.endpoint());
    sendAll(peer, text + "\ncommand:after\n\n");
    if (n == 100) {
      EXPECT_EQ(next(c).attributes().size(), 100u);
      EXPECT_EQ(next(c).command(), "after");
    } else {
      EXPECT_EQ(drain(peer), "");
    }
  }
  SocketConnecter marker = connectedTo(c.endpoint());
  sendAll(marker, "command:marker\n\n");
  EXPECT_EQ(next(c).command(), "marker");
}

// Writes `bytes` on a raw peer that the Comm leaves in its backlog for now; what the result gives
// says what failed. Secured, its handshake is answered only once it is taken, so the handshake
// and the write go on a thread of their own.
std::future<std::string> sendOnceTaken(SocketConnecter& peer, const std::string& bytes) {
  if (!secured()) {
    sendAll(peer, bytes);
    std::promise<std::string> sent;
    sent.set_value("");
    return sent.get_future();
  }
  return std::async(std::launch::async, [&peer, bytes] {
    std::string why;
    if (!shakeHands(peer, why)) return "handshake: " + why;
    return peer.send(bytes.size(), bytes.data()) ? std::string() : "not sent";
  });
}

// At the cap a new peer waits in the backlog while every connection has a message under way,
// and those go on being served; once one of them waits with nothing under way, it is closed,
// its peer seeing the end first, and the new peer is served.
TEST(HostilePeers, AtTheConnectionCapNewPeersWaitAndExistingOnesAreServed) {
  ReceiveOptions o;
  o.maxConnections = 2;
  Bounded c(o);
  SocketConnecter first = connectedTo(c.endpoint());
  SocketConnecter second = connectedTo(c.endpoint());
  // Each message comes with the start of the next, so both are busy once it is seen.
  sendAll(first, "command:one\n\ncommand:again\n");
  sendAll(second, "command:two\n\ncommand:more\n");
  std::set<std::string> got = {next(c).command(), next(c).command()};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
  SocketConnecter waiting =
      tcpConnectedTo(c.endpoint());  // the kernel completes it; we do not take it
  std::future<std::string> sent = sendOnceTaken(waiting, "command:third\n\n");
  sendAll(first, "\n");
  EXPECT_EQ(next(c).command(), "again");
  EXPECT_EQ(next(c).command(), "third") << "served once the first waits with nothing";
  EXPECT_EQ(sent.get(), "");
  EXPECT_EQ(drain(first), "") << "an orderly end";
  EXPECT_EQ(c.receiveStats().closedIdleForRoom, 1u);
  sendAll(second, "\n");
  EXPECT_EQ(next(c).command(), "more");
}

// Raw connections kept open at once; each is one descriptor here and one in the Comm.
std::vector<SocketConnecter> idlePeers(const Comm& c, size_t n) {
  std::vector<SocketConnecter> peers(n);
  for (SocketConnecter& p : peers) {
    EXPECT_TRUE(p.connect("localhost", c.endpoint().port));
    secureAsPeer(p);
  }
  return peers;
}

// Whether `s` has seen its peer's orderly end: readable, and a read finds nothing.
bool seesEnd(SocketConnecter& s) {
  // Secured, the end is the stream's: the close_notify comes before the kernel's end.
  if (secured()) return s.peerHasClosed();
  pollfd p{s.handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(s.handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Connections that bring nothing, or only empty messages, never keep a healthy peer out: at the
// cap the idlest is closed for each newcomer, its peer seeing an orderly end, and told of as an
// idle close. The idle time-out is far off: only that helps.
class IdleFlood : public ::testing::TestWithParam<const char*> {};

TEST_P(IdleFlood, AHealthyPeerIsServedAtTheCap) {
  constexpr size_t kCap = 64;
  constexpr size_t kMore = 32;
  SocketTest::LogCapture log;
  ReceiveOptions o;
  o.maxConnections = kCap;
  o.idleTimeout = 60s;
  ClosedEvents closed;  // outlives the Comm, whose end is told too
  Comm c(at(0), "flooded");
  closed.start(c, o);
  const std::string keepAlive = GetParam();
  std::vector<SocketConnecter> peers = idlePeers(c, kCap);
  for (SocketConnecter& p : peers) sendAll(p, keepAlive);
  awaitState([&] { return c.receiveStats().connections == kCap; }, "the cap reached");
  std::vector<SocketConnecter> more = idlePeers(c, kMore);
  for (SocketConnecter& p : more) sendAll(p, keepAlive);
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:healthy\n\n");
  // Empty messages may come first, as they are messages too.
  std::string command;
  while (command.empty()) command = next(c).command();
  EXPECT_EQ(command, "healthy");
  EXPECT_EQ(c.receiveStats().closedIdleForRoom, kMore + 1);
  awaitState(
      [&] {
        return std::count_if(peers.begin(), peers.end(), seesEnd) ==
               static_cast<std::ptrdiff_t>(kMore + 1);
      },
      "the closed peers see an orderly end");
  for (const auto& e : closed.awaitCount(kMore + 1, "their ends told")) {
    EXPECT_EQ(e.why, MsgPassingCommunication::ConnectionReason::Idle);
    EXPECT_NE(e.reason.find("idle longest"), std::string::npos) << e.reason;
  }
  c.stop();
  EXPECT_NE(log.text().find("closes the one idle longest"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, IdleFlood, ::testing::Values("", "\n", "\n\n\n"),
                         [](const auto& param) {
                           return std::string(param.index == 0 ? "Silent" : "EmptyMessages") +
                                  std::to_string(param.index);
                         });

// At the cap with nobody idle, a connection whose message drips in slower than the minimum rate
// is cut whole for a newcomer, the grace of that rate and the idle time-out being far off.
TEST(HostilePeers, AtTheCapADripIsCutForANewcomer) {
  constexpr size_t kCap = 8;
  SocketTest::LogCapture log;
  ReceiveOptions o;
  o.maxConnections = kCap;
  o.idleTimeout = 60s;
  o.minimumRateGrace = 60s;
  o.minimumRate = 1024 * 1024;  // the drips' 6 KiB over half a second are far below it
  ClosedEvents closed;          // outlives the Comm, whose end is told too
  Comm c(at(0), "dripped");
  closed.start(c, o);
  std::vector<SocketConnecter> drips = idlePeers(c, kCap);
  // Past the first page, so each drip's grown buffer shows in the budget once it is under way.
  const std::string part = "command:drip\nbody:" + std::string(6 * 1024, 'd');
  for (SocketConnecter& p : drips) sendAll(p, part);
  awaitState([&] { return c.receiveStats().memoryHeld == kCap * 4096; }, "every drip under way");
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:healthy\n\n");
  EXPECT_EQ(next(c).command(), "healthy");
  EXPECT_EQ(c.receiveStats().cutSlowForRoom, 1u);
  EXPECT_EQ(c.receiveStats().closedIdleForRoom, 0u);
  const auto cut = closed.awaitCount(1, "the cut told");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].why, MsgPassingCommunication::ConnectionReason::TooSlow);
  EXPECT_NE(cut[0].reason.find("so cut for a new peer"), std::string::npos) << cut[0].reason;
  c.stop();
  EXPECT_NE(log.text().find("cuts one whose message under way comes at"), std::string::npos);
}

// A sender of ours whose idle connection is closed for room loses nothing: it sees the end,
// connects again (closing another idle one for room) and every message posted around the
// close arrives, or is reported as not delivered.
TEST(HostilePeers, ASenderWhoseConnectionIsClosedForRoomLosesNothing) {
  ReceiveOptions o;
  o.maxConnections = 2;
  Bounded c(o);
  StartedComm s("sender");
  std::atomic<int> failed{0};
  s.onSendFailure([&](const auto&) { ++failed; });
  s.postMessage(command(c.endpoint(), s.endpoint(), "first"));
  EXPECT_EQ(next(c).command(), "first");
  SocketConnecter other = connectedTo(c.endpoint());
  awaitState([&] { return c.receiveStats().connections == 2; }, "the cap reached");
  // The sender's connection made progress before the other was opened: it is the idlest.
  SocketConnecter newcomer = connectedTo(c.endpoint());
  awaitState([&] { return c.receiveStats().closedIdleForRoom == 1; }, "the sender's closed");
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    s.postMessage(command(c.endpoint(), s.endpoint(), "m" + std::to_string(i)));
  }
  std::set<std::string> got;
  while (got.size() + static_cast<size_t>(failed.load()) < kMessages) got.insert(next(c).command());
  EXPECT_EQ(got.size(), static_cast<size_t>(kMessages)) << failed.load() << " reported";
  EXPECT_EQ(c.receiveStats().closedIdleForRoom, 2u) << "the sender came back, closing another";
}

// Past the limit per host a connection is closed at once, unserved, and said so; once one of
// that host's connections ends, a new one is served again.
TEST(HostilePeers, ConnectionsPastThePerHostLimitAreClosedAtOnce) {
  SocketTest::LogCapture log;
  ReceiveOptions o;
  o.maxConnectionsPerHost = 2;
  std::mutex mutex;  // outlives the Comm
  std::vector<MsgPassingCommunication::ConnectionEvent> refused;
  Comm c(at(0), "perhost");
  c.onConnectionEvent([&](const MsgPassingCommunication::ConnectionEvent& e) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (e.kind == MsgPassingCommunication::ConnectionEvent::Kind::Refused) refused.push_back(e);
  });
  c.setReceiveOptions(o);
  secureWhenAsked(c);
  c.start();
  SocketConnecter first = connectedTo(c.endpoint());
  SocketConnecter second = connectedTo(c.endpoint());
  SocketConnecter third = tcpConnectedTo(c.endpoint());  // 127.0.0.1, as the others
  // Secured, the refusal may come before the handshake is done: then nothing can be written.
  std::string why;
  if (shakeHands(third, why)) sendAll(third, "command:third\n\n");
  EXPECT_EQ(drain(third), "");
  sendAll(second, "command:second\n\n");
  EXPECT_EQ(next(c).command(), "second") << "the third was never served";
  EXPECT_EQ(c.receiveStats().refusedPerHost, 1u);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].why, MsgPassingCommunication::ConnectionReason::TooManyConnections);
    EXPECT_EQ(refused[0].peer.rfind("127.0.0.1:", 0), 0u) << refused[0].peer;
    EXPECT_EQ(refused[0].reason, "more than 2 connections from 127.0.0.1");
  }
  first.close();
  awaitState([&] { return c.receiveStats().connections == 1; }, "the first ended");
  SocketConnecter fourth = connectedTo(c.endpoint());
  sendAll(fourth, "command:fourth\n\n");
  EXPECT_EQ(next(c).command(), "fourth");
  c.stop();
  EXPECT_NE(log.text().find("closes a connection from 127.0.0.1:"), std::string::npos);
}

// A limit under which exactly one new descriptor can be had: the listing's own descriptor,
// the lowest free number when it was opened, is free again below the first unlisted one.
rlim_t oneDescriptorLeft() {
  std::set<int> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    listed.insert(std::stoi(entry.path().filename().string()));
  }
  int fd = 0;
  while (listed.count(fd) != 0) ++fd;
  return static_cast<rlim_t>(fd);
}

// The sockets that two or more of the process's descriptors are of.
std::set<std::string> sharedSockets() {
  std::set<std::string> seen;
  std::set<std::string> shared;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:", 0) == 0 && !seen.insert(target).second) {
      shared.insert(target);
    }
  }
  return shared;
}

// A sanitizer's runtime opens descriptors of its own while it checks (a pipe, to probe
// memory) and reports errors that are not there when it cannot, so the test runs without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Peers in a process of their own, so they take none of ours: each connects, sends one
// whole message and closes, once `go` is readable. Secured, they shake hands first, with the
// context made before the fork.
pid_t forkPeers(int go, size_t tcpPort, int count) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  for (int i = 0; i < count; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(tcpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) ::_exit(3);
    const std::string text = "command:m" + std::to_string(i) + "\n\n";
    if (secured()) {
      Socket peer(s);  // closes it, with a close_notify
      std::string why;
      if (!shakeHands(peer, why) || !peer.send(text.size(), text.data())) ::_exit(5);
      continue;
    }
    if (::send(s, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      ::_exit(4);
    ::close(s);
  }
  ::_exit(0);
}

// With a single descriptor to be had, a connection once accepted is never closed unread for
// want of the second one the listener keeps for it: the listener waits for descriptors
// instead, and every peer's message arrives once they come back.
TEST(HostilePeers, ShortOfDescriptorsNoAcceptedConnectionIsLost) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  // The handshake's library may open what it needs on the way; on a busy machine it then finds
  // none, and the peer's handshake fails for that, not for the listener.
  if (secured()) GTEST_SKIP() << "a TLS handshake may need descriptors of its own";
  constexpr int kPeers = 24;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The peers need the port before the Comm, whose threads must not run before the fork.
  const SocketTest::ReservedPort port;
  if (secured()) peerContext();                              // the peers' own, made before the fork
  const pid_t peers = forkPeers(go[0], port.tcp(), kPeers);  // before any thread of ours runs
  ASSERT_GT(peers, 0);
  ::close(go[0]);
  StartedComm c("c", port.tcp());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = oneDescriptorLeft();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + kTimeout;
  while (::waitpid(peers, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peers did not finish";
    std::this_thread::yield();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<std::string> got;
  for (int i = 0; i < kPeers; ++i) got.insert(next(c).command());
  EXPECT_EQ(got.size(), static_cast<size_t>(kPeers));
}

// Out of descriptors, accept fails however often it is tried, even once the listener is shut
// down. The listener says so and waits, and a stop still ends it: destruction returns.
TEST(HostilePeers, OutOfDescriptorsTheListenerSaysSoAndStillStops) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  SocketTest::LogCapture log;
  auto c = std::make_unique<StartedComm>("c");
  const size_t tcpPort = Sockets::servicePort(c->endpoint().port);
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are to be had
  ASSERT_GE(peer, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = oneDescriptorLeft();
  const int filler = ::dup(peer);  // takes that one: accept finds none
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(tcpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);  // backlog
  awaitState([&] { return c->receiveStats().waitingForResources == 1; }, "the listener waits");
  finishesInTime([&] { c.reset(); }, "destruction short of descriptors");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(filler);
  ::close(peer);
  const std::string logged = log.text();
  // "to accept a connection"; "to serve" where a descriptor closed elsewhere meanwhile let
  // the accept through.
  EXPECT_NE(logged.find("listener waits for a descriptor to "), std::string::npos) << logged;
}

// The soft limit on descriptors raised to `wanted`, if the hard one allows; false otherwise.
bool descriptorsFor(rlim_t wanted) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_max < wanted) return false;
  if (l.rlim_cur < wanted) {
    l.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  return true;
}

// Destruction with thousands of idle connections returns, and soon.
TEST(HostilePeers, DestructionWithManyIdleConnectionsReturns) {
  const size_t n = kSanitized ? 1000 : 4000;
  if (!descriptorsFor(2 * n + 256)) {
    GTEST_SKIP() << "the hard limit on descriptors is below " << 2 * n + 256;
  }
  ReceiveOptions o;
  o.maxConnections = n;
  auto c = std::make_unique<Bounded>(o);
  std::vector<SocketConnecter> peers = idlePeers(*c, n);
  awaitState([&] { return c->receiveStats().connections == n; }, "all served");
  EXPECT_TRUE(sharedSockets().empty()) << "one descriptor for each connection";
  const auto start = std::chrono::steady_clock::now();
  finishesInTime([&] { c.reset(); }, "destruction with many idle connections");
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::cout << "destroyed with " << n << " idle connections in " << took.count() << " ms\n";
  EXPECT_LT(took, 5s);
}

}  // namespace
