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
  Comm a(at(20301), "a");
  Comm b(at(20302), "b");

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
  StartedComm a(20311, "a");
  StartedComm b(20312, "b");
  for (int i = 0; i < 20; ++i) {
    a.postMessage(command(at(20312), at(20311), "to b " + std::to_string(i)));
    b.postMessage(command(at(20311), at(20312), "to a " + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    Message atB = next(b);
    EXPECT_EQ(atB.command(), "to b " + std::to_string(i));
    EXPECT_EQ(atB.from().port, configuredFor(20311));
    EXPECT_EQ(next(a).command(), "to a " + std::to_string(i));
  }
}

TEST(Comm, WriteFailureReconnectsForTheNextMessage) {
  RawPeer peer(20341);
  StartedComm a(20342, "a");
  const Message one = command(at(20341), at(20342), "one");
  a.postMessage(one);
  {
    Socket first = peer.next();
    std::string text(one.toString().size(), '\0');
    ASSERT_TRUE(first.recv(text.size(), text.data()));
    EXPECT_EQ(text, one.toString());
  }
  // The peer has closed; keep posting until a write notices and a new connection comes.
  std::vector<char> big(1 << 20, 'x');
  Message bulk(at(20341), at(20342));
  bulk.attribute("bulk", std::string(big.begin(), big.end()));
  for (int i = 0; i < 4; ++i) a.postMessage(bulk);
  a.postMessage(command(at(20341), at(20342), "after"));
  a.stop();  // the second connection closes once everything has been written
  Socket second = peer.next();
  const std::string rest = drain(second);
  EXPECT_NE(rest.find("command:after\n"), std::string::npos);
}

TEST(Comm, QuitIsNotSentAndNothingAfterIt) {
  RawPeer peer(20351);
  Comm a(at(20352), "a");
  a.start();
  Message before = command(at(20351), at(20352), "before");
  a.postMessage(before);
  Message quit = command(at(20351), at(20352), "quit");
  a.postMessage(quit);
  a.postMessage(command(at(20351), at(20352), "after"));
  Socket s = peer.next();
  // The connection closes after exactly the first message: quit ended the send thread.
  EXPECT_EQ(drain(s), before.toString());
}

TEST(Comm, VerboseLinesOnBothSides) {
  CoutCapture out;
  StartedComm a(20361, "a");
  StartedComm b(20362, "b");
  Message m = command(at(20362), at(20361), "shout");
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
  StartedComm a(20371, "a");
  for (const std::string cut : {"command:half\nname:cut", "command:partial\nseq:", "command:x\n"}) {
    SocketConnecter peer = connectedTo(20371);
    ASSERT_TRUE(peer.send(cut.size(), cut.data()));
    peer.shutDownSend();
    char c;
    EXPECT_FALSE(peer.recv(1, &c)) << "the handler has read to the end and closed: " << cut;
  }
  SocketConnecter polite = connectedTo(20371);
  const std::string marker = command(at(20371), at(20372), "marker").toString();
  ASSERT_TRUE(polite.send(marker.size(), marker.data()));
  EXPECT_EQ(next(a).command(), "marker");
}

TEST(Comm, EndlessMessageTextEndsItsConnection) {
  StartedComm a(20373, "a");
  SocketConnecter flood;
  ASSERT_TRUE(flood.connect("localhost", configuredFor(20373)));
  const std::string chunk(1 << 20, 'x');  // one line that never ends
  bool cut = false;
  for (int i = 0; i < 64 && !cut; ++i) cut = !flood.send(chunk.size(), chunk.data());
  if (!cut) {
    char c;
    cut = !flood.recv(1, &c);
  }
  EXPECT_TRUE(cut) << "the connection should have been shut down";
  SocketConnecter polite;
  ASSERT_TRUE(polite.connect("localhost", configuredFor(20373)));
  ASSERT_TRUE(polite.send(std::string("command:ok\n\n").size(), "command:ok\n\n"));
  EXPECT_EQ(next(a).command(), "ok");  // nothing was queued for the flood
}

// One copy of the handler per connection, besides the Comm's own and the listener's.
TEST(Comm, HandlerCopiesAndTheirLogLines) {
  SocketTest::LogCapture log;
  {
    StartedComm a(20374, "a");
    for (int i = 0; i < 2; ++i) {
      SocketConnecter peer = connectedTo(20374);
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
  StartedComm a(20372, "a");
  SocketConnecter peer = connectedTo(20372);
  ASSERT_TRUE(peer.send(1, "\n"));
  EXPECT_TRUE(next(a).attributes().empty());
}

TEST(Comm, TwoPeersAtOnceKeepTheirOwnOrder) {
  StartedComm a(20381, "a");
  SocketConnecter p1, p2;
  ASSERT_TRUE(p1.connect("localhost", configuredFor(20381)));
  ASSERT_TRUE(p2.connect("localhost", configuredFor(20381)));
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
  StartedComm a(20391, "a");
  SocketConnecter peer = connectedTo(20391);
  const std::string texts = "command:quit\n\ncommand:unread\n\n";
  ASSERT_TRUE(peer.send(texts.size(), texts.data()));
  char c;
  EXPECT_FALSE(peer.recv(1, &c));  // the handler has returned and closed the connection
  EXPECT_EQ(next(a).command(), "quit");
  SocketConnecter other;
  ASSERT_TRUE(other.connect("localhost", configuredFor(20391)));
  ASSERT_TRUE(other.send(std::string("command:marker\n\n").size(), "command:marker\n\n"));
  EXPECT_EQ(next(a).command(), "marker");  // "unread" was never read
}

TEST(Comm, StopAndDestructionWithOpenConnections) {
  SocketConnecter idle1, idle2;
  finishesInTime(
      [&] {
        Comm a(at(20395), "a");
        a.start();
        ASSERT_TRUE(idle1.connect("localhost", configuredFor(20395)));
        ASSERT_TRUE(idle2.connect("localhost", configuredFor(20395)));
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
        Comm a(at(20396), "a");
        a.start();
      },
      "destruction without stop");
}

TEST(Comm, DestructionCutsOffAConnectThatHangs) {
  // A listener whose accept queue is full drops new connection requests without answer.
  SocketListener full(configuredFor(20399));
  ASSERT_TRUE(full.bind());
  ASSERT_EQ(::listen(full.handle(), 0), 0);
  SocketConnecter filler = connectedTo(20399);
  finishesInTime(
      [&] {
        StartedComm a(20400, "a");
        a.postMessage(command(at(20399), at(20400), "never"));
      },
      "destruction with a hanging connect");
}

TEST(Comm, DestructionCutsOffAPeerThatStoppedReading) {
  RawPeer peer(20397);
  finishesInTime(
      [&] {
        Comm a(at(20398), "a");
        MsgPassingCommunication::SendOptions unbounded;
        unbounded.maxQueuedBytes = 0;  // posting must not wait: the test is of destruction
        a.setSendOptions(unbounded);
        a.start();
        Message bulk(at(20397), at(20398));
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
  size_t tcpPort = 22101;
  for (const Case& c : cases) {
    Comm receiver(Endpoint(c.own, configuredFor(tcpPort)), "receiver");
    receiver.start();
    ASSERT_TRUE(receiver.listening()) << c.own;
    StartedComm sender(tcpPort + 1, "sender");
    for (const char* host : c.reachedAt) {
      Message m = command(Endpoint(host, configuredFor(tcpPort)), Endpoint("::1", 1), host);
      sender.postMessage(m);
      const Message got = next(receiver);
      EXPECT_EQ(got.command(), host) << c.own;
      EXPECT_EQ(got.value("from"), "[::1]:1");
      EXPECT_EQ(got.from().address, "::1");
    }
    receiver.stop();
    tcpPort += 2;
  }
  // Bound to one address, a Comm cannot be reached at another of the same machine.
  Comm ipv4Only(Endpoint("127.0.0.1", configuredFor(tcpPort)), "ipv4");
  ipv4Only.start();
  StartedComm sender(tcpPort + 1, "sender");
  std::promise<MsgPassingCommunication::SendError> failed;
  sender.onSendFailure(
      [&](const MsgPassingCommunication::SendFailure& f) { failed.set_value(f.error); });
  sender.postMessage(command(Endpoint("::1", configuredFor(tcpPort)), at(tcpPort + 1), "no"));
  auto error = failed.get_future();
  ASSERT_EQ(error.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(error.get(), MsgPassingCommunication::SendError::ConnectFailed);
}

}  // namespace
