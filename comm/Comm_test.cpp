#include "comm/Comm.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"

namespace {

using namespace CommTest;

// Read before any test can set them.
const MsgPassingCommunication::FilePaths kAtStart = MsgPassingCommunication::FilePaths::shared();

TEST(FilePaths, DefaultsThenSettersSharedByEveryComm) {
  EXPECT_EQ(kAtStart.sendPath, "../SendFile");
  EXPECT_EQ(kAtStart.savePath, "../SaveFile");
  Comm a(at(0), "a");
  Comm b(at(0), "b");

  const auto dir =
      std::filesystem::temp_directory_path() / ("comm_paths_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const std::string saved = a.setSaveFilePath("./sub/../Save");
  const std::string sent = a.setSendFilePath("Send");
  std::filesystem::current_path(cwd);

  EXPECT_EQ(saved, (dir / "Save").string());
  EXPECT_EQ(sent, (dir / "Send").string());
  EXPECT_TRUE(std::filesystem::is_directory(saved));
  EXPECT_TRUE(std::filesystem::is_directory(sent));
  EXPECT_EQ(b.getSaveFilePath(), saved);
  EXPECT_EQ(b.getSendFilePath(), sent);
  EXPECT_EQ(&a.filePaths(), &b.filePaths());
  EXPECT_EQ(b.name(), "b");
  std::filesystem::remove_all(dir);
}

TEST(Comm, TwoCommsBothWaysInPostingOrder) {
  StartedComm a("a");
  StartedComm b("b");
  for (int i = 0; i < 20; ++i) {
    a.postMessage(command(b.endpoint(), a.endpoint(), "to b " + std::to_string(i)));
    b.postMessage(command(a.endpoint(), b.endpoint(), "to a " + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    Message atB = next(b);
    EXPECT_EQ(atB.command(), "to b " + std::to_string(i));
    EXPECT_EQ(atB.from().port, a.endpoint().port);
    EXPECT_EQ(next(a).command(), "to a " + std::to_string(i));
  }
}

// Given port 0, a Comm listens where the kernel chose and says where, so others can post to
// it; until it listens it reports the endpoint it was given, never a port it does not hold.
TEST(Comm, EndpointTellsWhereItReallyListens) {
  Comm a(Endpoint("localhost", 0), "a");
  EXPECT_EQ(a.endpoint().toString(), "localhost:0");
  a.start();
  const Endpoint real = a.endpoint();
  EXPECT_EQ(real.address, "localhost");
  ASSERT_NE(real.port, 0u);
  StartedComm b("b");
  b.postMessage(command(real, b.endpoint(), "found"));
  const Message got = next(a);
  EXPECT_EQ(got.command(), "found");
  EXPECT_EQ(got.from().port, b.endpoint().port);
  EXPECT_NE(b.endpoint().port, real.port);

  Comm nowhere(Endpoint("192.0.2.1", 0), "nowhere");  // an address this machine lacks
  nowhere.start();
  EXPECT_FALSE(nowhere.listening());
  EXPECT_EQ(nowhere.endpoint().toString(), "192.0.2.1:0");
  a.stop();
}

// A configured port above 65535 is reported as given, not cut to its low 16 bits, so that
// endpoint() and where posting to it arrives agree; one whose low 16 bits are 0 asks the
// kernel, as port 0 does.
TEST(Comm, EndpointKeepsAConfiguredPortAbove65535) {
  const SocketTest::ReservedPort reserved;
  StartedComm b("b");
  for (const size_t given : {reserved.configured() + 65536, size_t{65536}}) {
    Comm a(Endpoint("localhost", given), "a");
    a.start();
    ASSERT_TRUE(a.listening()) << given;
    const Endpoint ep = a.endpoint();
    if (given == 65536) {
      EXPECT_NE(ep.port, 0u);
      EXPECT_LT(ep.port, 65536u) << "the kernel's choice, in configured form";
    } else {
      EXPECT_EQ(ep.port, given);
    }
    b.postMessage(command(ep, b.endpoint(), "here"));
    EXPECT_EQ(next(a).to().port, ep.port) << given;
    a.stop();
  }
}

TEST(Comm, WriteFailureReconnectsForTheNextMessage) {
  RawPeer peer;
  StartedComm a("a");
  const Message one = command(peer.endpoint(), a.endpoint(), "one");
  a.postMessage(one);
  {
    Socket first = peer.next();
    std::string text(one.toString().size(), '\0');
    ASSERT_TRUE(first.recv(text.size(), text.data()));
    EXPECT_EQ(text, one.toString());
  }
  // The peer has closed; keep posting until a write notices and a new connection comes.
  std::vector<char> big(1 << 20, 'x');
  Message bulk(peer.endpoint(), a.endpoint());
  bulk.attribute("bulk", std::string(big.begin(), big.end()));
  for (int i = 0; i < 4; ++i) a.postMessage(bulk);
  a.postMessage(command(peer.endpoint(), a.endpoint(), "after"));
  a.stop();  // the second connection closes once everything has been written
  Socket second = peer.next();
  const std::string rest = drain(second);
  EXPECT_NE(rest.find("command:after\n"), std::string::npos);
}

TEST(Comm, QuitIsNotSentAndNothingAfterIt) {
  RawPeer peer;
  Comm a(at(0), "a");
  a.start();
  Message before = command(peer.endpoint(), a.endpoint(), "before");
  a.postMessage(before);
  Message quit = command(peer.endpoint(), a.endpoint(), "quit");
  a.postMessage(quit);
  a.postMessage(command(peer.endpoint(), a.endpoint(), "after"));
  Socket s = peer.next();
  // The connection closes after exactly the first message: quit ended the send thread.
  EXPECT_EQ(drain(s), before.toString());
}

TEST(Comm, VerboseLinesOnBothSides) {
  CoutCapture out;
  StartedComm a("a");
  StartedComm b("b");
  Message m = command(b.endpoint(), a.endpoint(), "shout");
  m.attribute("verbose", "");
  a.postMessage(m);
  EXPECT_EQ(next(b).command(), "shout");
  const std::string text = out.text();
  std::ostringstream shown;
  m.show(shown);
  EXPECT_NE(text.find("\n  Sending message:" + shown.str()), std::string::npos) << text;
  EXPECT_NE(text.find("\n  receiving message: \"shout\""), std::string::npos) << text;
}

// A message whose ending empty line never came is not the one its peer meant: nothing of it
// is queued.
TEST(Comm, MessageCutOffByItsPeerIsDropped) {
  StartedComm a("a");
  for (const std::string cut : {"command:half\nname:cut", "command:partial\nseq:", "command:x\n"}) {
    SocketConnecter peer = connectedTo(a.endpoint());
    ASSERT_TRUE(peer.send(cut.size(), cut.data()));
    peer.shutDownSend();
    char c;
    EXPECT_FALSE(peer.recv(1, &c)) << "the handler has read to the end and closed: " << cut;
  }
  SocketConnecter polite = connectedTo(a.endpoint());
  const std::string marker = command(a.endpoint(), at(1), "marker").toString();
  ASSERT_TRUE(polite.send(marker.size(), marker.data()));
  EXPECT_EQ(next(a).command(), "marker");
}

TEST(Comm, EndlessMessageTextEndsItsConnection) {
  StartedComm a("a");
  SocketConnecter flood = connectedTo(a.endpoint());
  const std::string chunk(1 << 20, 'x');  // one line that never ends
  bool cut = false;
  for (int i = 0; i < 64 && !cut; ++i) cut = !flood.send(chunk.size(), chunk.data());
  if (!cut) {
    char c;
    cut = !flood.recv(1, &c);
  }
  EXPECT_TRUE(cut) << "the connection should have been shut down";
  SocketConnecter polite = connectedTo(a.endpoint());
  ASSERT_TRUE(polite.send(std::string("command:ok\n\n").size(), "command:ok\n\n"));
  EXPECT_EQ(next(a).command(), "ok");  // nothing was queued for the flood
}

// One copy of the handler per connection, besides the Comm's own and the listener's.
TEST(Comm, HandlerCopiesAndTheirLogLines) {
  SocketTest::LogCapture log;
  {
    StartedComm a("a");
    for (int i = 0; i < 2; ++i) {
      SocketConnecter peer = connectedTo(a.endpoint());
      ASSERT_TRUE(peer.send(std::string("name:n\n\n").size(), "name:n\n\n"));
      EXPECT_EQ(next(a).name(), "n");
    }
  }
  const std::string text = log.text();
  EXPECT_EQ(SocketTest::count(text, "\n  -- starting ClientHandler"), 1u) << text;
  EXPECT_EQ(SocketTest::count(text, "\n  -- ClientHandler destroyed;"), 4u) << text;
  EXPECT_EQ(SocketTest::count(text, "\n  -- a RecvThread read message: n"), 2u) << text;
  EXPECT_EQ(SocketTest::count(text, "\n  -- terminating ClientHandler thread"), 2u) << text;
}

TEST(Comm, EmptyMessageIsQueued) {
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  ASSERT_TRUE(peer.send(1, "\n"));
  EXPECT_TRUE(next(a).attributes().empty());
}

TEST(Comm, TwoPeersAtOnceKeepTheirOwnOrder) {
  StartedComm a("a");
  SocketConnecter p1 = connectedTo(a.endpoint());
  SocketConnecter p2 = connectedTo(a.endpoint());
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    for (auto* p : {&p1, &p2}) {
      Message m;
      m.name(p == &p1 ? "p1" : "p2");
      m.command(std::to_string(i));
      const std::string text = m.toString();
      ASSERT_TRUE(p->send(text.size(), text.data()));
    }
  }
  int n1 = 0, n2 = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    Message m = next(a);
    int& n = m.name() == "p1" ? n1 : n2;
    EXPECT_EQ(m.command(), std::to_string(n)) << m.name();
    ++n;
  }
  EXPECT_EQ(n1, kEach);
  EXPECT_EQ(n2, kEach);
}

TEST(Comm, QuitEndsItsConnectionsHandler) {
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  const std::string texts = "command:quit\n\ncommand:unread\n\n";
  ASSERT_TRUE(peer.send(texts.size(), texts.data()));
  char c;
  EXPECT_FALSE(peer.recv(1, &c));  // the handler has returned and closed the connection
  EXPECT_EQ(next(a).command(), "quit");
  SocketConnecter other = connectedTo(a.endpoint());
  ASSERT_TRUE(other.send(std::string("command:marker\n\n").size(), "command:marker\n\n"));
  EXPECT_EQ(next(a).command(), "marker");  // "unread" was never read
}

TEST(Comm, StopAndDestructionWithOpenConnections) {
  SocketConnecter idle1, idle2;
  finishesInTime(
      [&] {
        Comm a(at(0), "a");
        a.start();
        ASSERT_TRUE(idle1.connect("localhost", a.endpoint().port));
        ASSERT_TRUE(idle2.connect("localhost", a.endpoint().port));
        // Make sure both connections are being served before stopping.
        const std::string m = "command:x\n\n";
        idle1.send(m.size(), m.data());
        idle2.send(m.size(), m.data());
        next(a);
        next(a);
        a.stop();
      },
      "stop and destruction");
  char c;
  EXPECT_FALSE(idle1.recv(1, &c));  // the Comm closed its end
  EXPECT_FALSE(idle2.recv(1, &c));
}

TEST(Comm, DestructionWithoutStopDoesNotHang) {
  finishesInTime(
      [] {
        Comm a(at(0), "a");
        a.start();
      },
      "destruction without stop");
}

TEST(Comm, DestructionCutsOffAConnectThatHangs) {
  // A listener whose accept queue is full drops new connection requests without answer.
  SocketListener full(0);
  ASSERT_TRUE(full.bind());
  ASSERT_EQ(::listen(full.handle(), 0), 0);
  const Endpoint silent("localhost", full.port());
  SocketConnecter filler = connectedTo(silent);
  finishesInTime(
      [&] {
        StartedComm a("a");
        a.postMessage(command(silent, a.endpoint(), "never"));
      },
      "destruction with a hanging connect");
}

TEST(Comm, DestructionCutsOffAPeerThatStoppedReading) {
  RawPeer peer;
  finishesInTime(
      [&] {
        Comm a(at(0), "a");
        MsgPassingCommunication::SendOptions unbounded;
        unbounded.maxQueuedBytes = 0;  // posting must not wait: the test is of destruction
        a.setSendOptions(unbounded);
        a.start();
        Message bulk(peer.endpoint(), a.endpoint());
        bulk.attribute("bulk", std::string(1 << 20, 'x'));
        for (int i = 0; i < 64; ++i) a.postMessage(bulk);  // far more than socket buffers hold
        Socket held = peer.next();                         // accepted, never read
        a.stop();
      },
      "destruction with a stuck send");
}

}  // namespace

namespace {

// A Comm listens where its own endpoint says: a host's every address ("localhost": the
// loopback ones, nothing else), or the wildcard for an empty host or "*". Destinations may be
// names, IPv4 or IPv6 literals; a sender's "from" names an IPv6 host in brackets.
TEST(Comm, ListensOnItsOwnAddressesAndSendsToIpv6Literals) {
  struct Case {
    const char* own;
    std::vector<const char*> reachedAt;
  } cases[] = {
      {"localhost", {"localhost", "127.0.0.1"}},  // and ::1 where the name maps to it too
      {"::1", {"::1", "[::1]"}},
      {"*", {"127.0.0.1", "::1"}},
      {"", {"localhost", "::1"}},
  };
  for (const Case& c : cases) {
    Comm receiver(Endpoint(c.own, 0), "receiver");
    receiver.start();
    ASSERT_TRUE(receiver.listening()) << c.own;
    // One port, the kernel's choice, on each of the addresses.
    const Endpoint own = receiver.endpoint();
    EXPECT_EQ(own.address, c.own);
    ASSERT_NE(own.port, 0u) << c.own;
    StartedComm sender("sender");
    for (const char* host : c.reachedAt) {
      Message m = command(Endpoint(host, own.port), Endpoint("::1", 1), host);
      sender.postMessage(m);
      const Message got = next(receiver);
      EXPECT_EQ(got.command(), host) << c.own;
      EXPECT_EQ(got.value("from"), "[::1]:1");
      EXPECT_EQ(got.from().address, "::1");
    }
    receiver.stop();
  }
  // Bound to one address, a Comm cannot be reached at another of the same machine. The
  // reservation holds the port on every address but never listens, so nobody else can.
  const SocketTest::ReservedPort port;
  Comm ipv4Only(Endpoint("127.0.0.1", port.configured()), "ipv4");
  ipv4Only.start();
  ASSERT_TRUE(ipv4Only.listening());
  StartedComm sender("sender");
  std::promise<MsgPassingCommunication::SendError> failed;
  sender.onSendFailure(
      [&](const MsgPassingCommunication::SendFailure& f) { failed.set_value(f.error); });
  sender.postMessage(command(Endpoint("::1", port.configured()), sender.endpoint(), "no"));
  auto error = failed.get_future();
  ASSERT_EQ(error.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(error.get(), MsgPassingCommunication::SendError::ConnectFailed);
}

}  // namespace
