// The receiving side of secured connections: who may connect, what a refused peer leaves
// behind, and the identity every received message carries. The peers here are raw: a socket,
// a client handshake and the plain wire bytes through it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"
#include "secure/Security.h"
#include "testsupport/AwaitState.h"
#include "testsupport/TestKeys.h"

namespace {

using namespace CommTest;
using MsgPassingCommunication::ConnectionEvent;
using MsgPassingCommunication::ConnectionReason;
using MsgPassingCommunication::FileDropped;
using MsgPassingCommunication::FileDropReason;
using MsgPassingCommunication::ReceiveOptions;
using Secure::SecurityOptions;
using TestSupport::awaitState;
using TestSupport::TestKeys;

// What a Comm's handlers heard; shared, as the handlers are called while the Comm goes.
struct Heard {
  std::mutex mutex;
  std::vector<ConnectionEvent> events;
  std::vector<FileDropped> dropped;

  std::vector<ConnectionEvent> refusals() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ConnectionEvent> out;
    for (const ConnectionEvent& e : events)
      if (e.kind == ConnectionEvent::Kind::Refused) out.push_back(e);
    return out;
  }
  std::vector<FileDropped> files() {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
  }
};

// A started Comm secured by `security`, stopped again when it goes out of scope.
class SecuredComm : public Comm {
 public:
  explicit SecuredComm(const SecurityOptions& security, const ReceiveOptions& options = {})
      : Comm(at(0), "secured"), heard(std::make_shared<Heard>()) {
    EXPECT_EQ(setSecurity(security), "");
    setReceiveOptions(options);
    onConnectionEvent([h = heard](const ConnectionEvent& e) {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->events.push_back(e);
    });
    onFileDropped([h = heard](const FileDropped& d) {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->dropped.push_back(d);
    });
    start();
    EXPECT_TRUE(listening());
  }
  ~SecuredComm() override { stop(); }

  std::shared_ptr<Heard> heard;
};

std::shared_ptr<const Secure::Context> context(const SecurityOptions& o) {
  std::string error;
  auto c = Secure::Context::make(o, error);
  EXPECT_NE(c, nullptr) << error;
  return c;
}

// "ip:port" of the peer's own end, as the Comm names it, but for the address.
std::string ownPort(const Socket& s) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(s.handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  const unsigned port = address.ss_family == AF_INET
                            ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
                            : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ":" + std::to_string(port) + ": ";
}

// A raw peer that shook hands with `to` as `who`; `proved` says whether the handshake held.
struct Client {
  SocketConnecter socket;
  bool proved = false;
  std::string serverIs;
  std::string why;

  Client(const Endpoint& to, const SecurityOptions& who) : socket(connectedTo(to)) {
    proved =
        Secure::handshake(socket, context(who), Secure::Handshake::Role::Client, serverIs, why);
  }
};

std::string text(const std::string& cmd, const std::string& extra = "") {
  Message m;
  m.command(cmd);
  if (!extra.empty()) m.attribute("peerIdentity", extra);
  return m.toString();
}

SecurityOptions pinnedTo(const std::string& who, const std::string& pin) {
  SecurityOptions o = TestKeys::certificates(who);
  o.caFile.clear();
  o.pinnedCertificates = {pin};
  return o;
}

class SecuredTest : public FileDirs {
 protected:
  void SetUp() override {
    if (!Secure::available()) GTEST_SKIP() << "built without OpenSSL";
    ASSERT_FALSE(TestKeys::dir().empty()) << "openssl could not make the test keys";
    FileDirs::SetUp();
  }

  // What is in the save directory, part files included.
  std::vector<std::string> saved() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(saveDir_))
      names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(SecuredTest, MessagesAndFilesCarryTheIdentityTheirPeerProved) {
  struct Case {
    const char* name;
    SecurityOptions server, client;
    const char* identity;
  };
  const Case cases[] = {
      {"certificates", TestKeys::certificates("bob"), TestKeys::certificates("alice"), "CN=alice"},
      {"pins", pinnedTo("carol", TestKeys::firstLine("carol.sha256")),
       pinnedTo("carol", TestKeys::firstLine("carol.sha256")), "CN=carol"},
      {"shared keys", TestKeys::sharedKeys("bob"), TestKeys::sharedKeys("alice"), "alice"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SecuredComm c(k.server);
    Client peer(c.endpoint(), k.client);
    ASSERT_TRUE(peer.proved) << peer.why;
    const std::string content(2500, 'f');
    // An attribute of that name is the peer's own text, never the identity.
    sendAll(peer.socket, text("first", "CN=bob") + frames("proved.bin", content) + text("last"));
    const Message first = next(c);
    EXPECT_EQ(first.command(), "first");
    EXPECT_EQ(first.peerIdentity(), k.identity);
    EXPECT_EQ(first.value("peerIdentity"), "CN=bob");
    const Message notice = next(c);
    EXPECT_EQ(notice.file(), "proved.bin");
    EXPECT_EQ(notice.peerIdentity(), k.identity);
    EXPECT_EQ(readFile(saveDir_ / "proved.bin"), content);
    EXPECT_EQ(next(c).peerIdentity(), k.identity);
    EXPECT_TRUE(c.heard->refusals().empty());
    EXPECT_EQ(c.receiveStats().refusedUntrusted, 0U);
    std::filesystem::remove(saveDir_ / "proved.bin");
  }
}

// Two Comms of ours, both secured: a message and a file one way, the answer the other.
TEST_F(SecuredTest, TwoSecuredCommsExchangeMessagesAndAFile) {
  const struct {
    const char* name;
    SecurityOptions alice, bob;
    const char *aliceIs, *bobIs;
  } cases[] = {
      {"certificates", TestKeys::certificates("alice"), TestKeys::certificates("bob"), "CN=alice",
       "CN=bob"},
      {"shared keys", TestKeys::sharedKeys("alice"), TestKeys::sharedKeys("bob"), "alice", "bob"},
  };
  const std::string content(300'000, 'z');
  std::ofstream(sendDir_ / "pair.bin", std::ios::binary) << content;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SecuredComm alice(k.alice);
    SecuredComm bob(k.bob);
    Message hello(bob.endpoint(), alice.endpoint());
    hello.command("hello");
    alice.postMessage(hello);
    Message file(bob.endpoint(), alice.endpoint());
    file.file("pair.bin");
    alice.postMessage(file);
    const Message got = next(bob);
    EXPECT_EQ(got.command(), "hello");
    EXPECT_EQ(got.peerIdentity(), k.aliceIs);
    const Message notice = next(bob);
    EXPECT_EQ(notice.file(), "pair.bin");
    EXPECT_EQ(notice.peerIdentity(), k.aliceIs);
    EXPECT_EQ(readFile(saveDir_ / "pair.bin"), content);
    Message answer(alice.endpoint(), bob.endpoint());
    answer.command("answer");
    bob.postMessage(answer);
    const Message back = next(alice);
    EXPECT_EQ(back.command(), "answer");
    EXPECT_EQ(back.peerIdentity(), k.bobIs);
    std::filesystem::remove(saveDir_ / "pair.bin");
  }
}

TEST_F(SecuredTest, APlainCommLeavesTheIdentityEmpty) {
  StartedComm c("plain");
  SocketConnecter peer = connectedTo(c.endpoint());
  sendAll(peer, text("hello", "CN=alice"));
  const Message m = next(c);
  EXPECT_EQ(m.peerIdentity(), "");
  EXPECT_EQ(m.value("peerIdentity"), "CN=alice");
}

TEST_F(SecuredTest, ARefusedPeerLeavesItsReasonAndNothingElse) {
  struct Case {
    const char* name;
    SecurityOptions server;
    std::optional<SecurityOptions> client;  // none: plain bytes
    const char* reason;                     // a part of the refusal's reason
  };
  const Case cases[] = {
      {"wrong shared key", TestKeys::sharedKeys("bob"), TestKeys::sharedKeys("wrong"),
       "TLS handshake failed: binder does not verify"},
      {"unknown identity", TestKeys::sharedKeys("wrong"), TestKeys::sharedKeys("alice", "bob"),
       "unknown pre-shared key identity \"bob\""},
      {"untrusted certificate", TestKeys::certificates("bob"), TestKeys::certificates("mallory"),
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired certificate", TestKeys::certificates("bob"), TestKeys::certificates("expired"),
       "certificate verify failed: certificate has expired"},
      {"wrong pin", pinnedTo("carol", TestKeys::firstLine("carol.sha256")),
       pinnedTo("alice", TestKeys::firstLine("carol.sha256")), "certificate not pinned"},
      {"plain bytes", TestKeys::certificates("bob"), std::nullopt, "wrong version number"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SecuredComm c(k.server);
    std::string port;
    if (k.client) {
      Client peer(c.endpoint(), *k.client);
      EXPECT_FALSE(peer.proved);
      port = ownPort(peer.socket);
      if (peer.proved) sendAll(peer.socket, text("intruder"));
    } else {
      SocketConnecter peer = connectedTo(c.endpoint());
      port = ownPort(peer);
      sendAll(peer, text("intruder") + frames("intruder.bin", "abc"));
      drain(peer);  // the Comm hangs up
    }
    awaitState([&] { return c.receiveStats().refusedUntrusted == 1; }, k.name);
    const auto stats = c.receiveStats();
    ASSERT_EQ(stats.recentRefusals.size(), 1U);
    const std::string& refusal = stats.recentRefusals.back();
    EXPECT_NE(refusal.find(port), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(k.reason), std::string::npos) << refusal;
    const auto events = c.heard->refusals();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].why, ConnectionReason::NotTrusted);
    EXPECT_EQ(events[0].peer + ": " + events[0].reason, refusal);
    // Nothing of it was queued: the next message is a trusted peer's.
    const SecurityOptions good =
        k.server.caFile.empty() ? k.server : TestKeys::certificates("alice");
    Client marker(c.endpoint(), good);
    ASSERT_TRUE(marker.proved) << marker.why;
    sendAll(marker.socket, text("marker"));
    EXPECT_EQ(next(c).command(), "marker");
    EXPECT_TRUE(saved().empty());
  }
}

TEST_F(SecuredTest, AStalledHandshakeIsEndedInTime) {
  // The first bytes of a ClientHello: a record header and the start of its message.
  const std::string hello("\x16\x03\x01\x00\xf0\x01\x00\x00", 8);
  struct Case {
    const char* name;
    std::chrono::milliseconds handshake, idle;
    std::string sent;
    const char* reason;
  };
  const Case cases[] = {
      {"nothing sent", std::chrono::milliseconds(300), std::chrono::milliseconds(60'000), "",
       "not done within 300 ms"},
      {"half a hello", std::chrono::milliseconds(300), std::chrono::milliseconds(60'000), hello,
       "not done within 300 ms"},
      {"the idle time-out is shorter", std::chrono::milliseconds(60'000),
       std::chrono::milliseconds(400), hello, "not done within 400 ms"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SecurityOptions o = TestKeys::certificates("bob");
    o.handshakeTimeout = k.handshake;
    ReceiveOptions r;
    r.idleTimeout = k.idle;
    SecuredComm c(o, r);
    SocketConnecter peer = connectedTo(c.endpoint());
    if (!k.sent.empty()) sendAll(peer, k.sent);
    drain(peer);  // fails the test unless the Comm hangs up in time
    awaitState([&] { return c.receiveStats().refusedUntrusted == 1; }, k.name);
    const auto stats = c.receiveStats();
    ASSERT_EQ(stats.recentRefusals.size(), 1U);
    EXPECT_NE(stats.recentRefusals[0].find(k.reason), std::string::npos) << stats.recentRefusals[0];
    EXPECT_NE(stats.recentRefusals[0].find(ownPort(peer)), std::string::npos);
  }
}

TEST_F(SecuredTest, AStalledHandshakeMakesRoomAtTheConnectionCap) {
  ReceiveOptions r;
  r.maxConnections = 1;
  SecuredComm c(TestKeys::certificates("bob"), r);
  SocketConnecter staller = connectedTo(c.endpoint());
  awaitState([&] { return c.receiveStats().connections == 1; }, "the staller is served");
  Client healthy(c.endpoint(), TestKeys::certificates("alice"));
  ASSERT_TRUE(healthy.proved) << healthy.why;
  sendAll(healthy.socket, text("healthy"));
  EXPECT_EQ(next(c).peerIdentity(), "CN=alice");
  drain(staller);
  awaitState([&] { return c.receiveStats().refusedUntrusted == 1; }, "the staller refused");
  const auto stats = c.receiveStats();
  EXPECT_EQ(stats.closedIdleForRoom, 1U);
  ASSERT_EQ(stats.recentRefusals.size(), 1U);
  EXPECT_NE(stats.recentRefusals[0].find(ownPort(staller) + "no handshake done, idle longest"),
            std::string::npos)
      << stats.recentRefusals[0];
}

TEST_F(SecuredTest, DestructionEndsAHandshakeUnderWay) {
  SecurityOptions o = TestKeys::certificates("bob");
  o.handshakeTimeout = std::chrono::minutes(5);  // far past the bound on the destruction
  auto c = std::make_unique<SecuredComm>(o);
  const std::shared_ptr<Heard> heard = c->heard;
  SocketConnecter staller = connectedTo(c->endpoint());
  awaitState([&] { return c->receiveStats().connections == 1; }, "the staller is served");
  finishesInTime([&] { c.reset(); }, "the destruction");
  const auto refusals = heard->refusals();
  ASSERT_EQ(refusals.size(), 1U);
  EXPECT_EQ(refusals[0].why, ConnectionReason::Stopped);
  EXPECT_EQ(refusals[0].reason, "the receiver is stopping");
}

TEST_F(SecuredTest, FilesComeOnlyFromTheListedSenders) {
  SecurityOptions o = TestKeys::certificates("bob");
  o.fileSenders = {"CN=alice"};
  CoutCapture out;
  SecuredComm c(o);
  const std::string content(5000, 'x');  // several blocks, each read and dropped
  {
    Client bob(c.endpoint(), TestKeys::certificates("bob"));
    ASSERT_TRUE(bob.proved) << bob.why;
    sendAll(bob.socket, frames("refused.bin", content) + text("after the file"));
    const Message after = next(c);
    EXPECT_EQ(after.command(), "after the file");
    EXPECT_EQ(after.peerIdentity(), "CN=bob");
  }
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(c.receiveStats().filesRefused, 1U);
  const auto dropped = c.heard->files();
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].file, "refused.bin");
  EXPECT_EQ(dropped[0].why, FileDropReason::NotAllowed);
  EXPECT_EQ(dropped[0].reason, "its peer, \"CN=bob\", may not send files");
  EXPECT_EQ(out.text(), "\n  can't open save file \"" + (saveDir_ / "refused.bin").string() + "\"");

  Client alice(c.endpoint(), TestKeys::certificates("alice"));
  ASSERT_TRUE(alice.proved) << alice.why;
  sendAll(alice.socket, frames("allowed.bin", content));
  EXPECT_EQ(next(c).file(), "allowed.bin");
  EXPECT_EQ(readFile(saveDir_ / "allowed.bin"), content);
  EXPECT_EQ(c.receiveStats().filesRefused, 1U);
  EXPECT_EQ(c.receiveStats().refusedUntrusted, 0U);
}

// A handler that serves a listener of the caller's own puts messages on the caller's queue
// with the identity too, file notices included.
TEST_F(SecuredTest, AHandlerOnTheCallersQueueSetsTheIdentity) {
  auto limits = std::make_shared<MsgPassingCommunication::ReceiveLimits>(ReceiveOptions());
  limits->security = context(TestKeys::certificates("bob"));
  BlockingQueue<Message> q;
  ClientHandler handler(&q, "own", limits);
  SocketListener listener("localhost", SocketTest::configuredFor(0));
  ASSERT_TRUE(listener.start(handler));
  Client peer(Endpoint("localhost", listener.port()), TestKeys::certificates("alice"));
  ASSERT_TRUE(peer.proved) << peer.why;
  sendAll(peer.socket, text("one") + text("two") + frames("own.bin", "xy"));
  for (const char* want : {"one", "two", ""}) {
    std::optional<Message> got = q.deQUntil(std::chrono::steady_clock::now() + kTimeout);
    ASSERT_TRUE(got) << "no message came";
    EXPECT_EQ(got->command(), want);
    EXPECT_EQ(got->peerIdentity(), "CN=alice");
  }
  EXPECT_EQ(readFile(saveDir_ / "own.bin"), "xy");
}

TEST_F(SecuredTest, AnOpenSslClientPostsAMessage) {
  SecuredComm c(TestKeys::certificates("bob"));
  const std::string port = std::to_string(Sockets::servicePort(c.endpoint().port));
  // Bounded, in case it never ends; its stdin stays open until the message came.
  const std::string command =
      "timeout 60 openssl s_client -quiet -no_ign_eof -nocommands -connect localhost:" + port +
      " -cert '" + TestKeys::file("alice.pem") + "' -key '" + TestKeys::file("alice.key") +
      "' -CAfile '" + TestKeys::file("ca.pem") + "' -verify_return_error >/dev/null 2>&1";
  FILE* client = ::popen(command.c_str(), "w");
  ASSERT_NE(client, nullptr);
  const std::string wire = text("from openssl");
  EXPECT_EQ(std::fwrite(wire.data(), 1, wire.size(), client), wire.size());
  std::fflush(client);
  const std::optional<Message> m = c.getMessage(kTimeout);
  ::pclose(client);
  ASSERT_TRUE(m.has_value()) << "nothing came from openssl s_client";
  EXPECT_EQ(m->command(), "from openssl");
  EXPECT_EQ(m->peerIdentity(), "CN=alice");
}

}  // namespace
