#include <gtest/gtest.h>

#include <sys/socket.h>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommTestSupport.h"
#include "comm/Sender.h"
#include "testsupport/TestKeys.h"

namespace {

using namespace CommTest;
using MsgPassingCommunication::ConnectionEvent;
using MsgPassingCommunication::ConnectionReason;
using MsgPassingCommunication::Sender;
using MsgPassingCommunication::SendError;
using MsgPassingCommunication::SendFailure;
using MsgPassingCommunication::SendOptions;
using Secure::SecurityOptions;
using std::chrono::milliseconds;
using TestSupport::TestKeys;

std::shared_ptr<const Secure::Context> contextFor(const SecurityOptions& o) {
  std::string error;
  auto c = Secure::Context::make(o, error);
  EXPECT_NE(c, nullptr) << error;
  return c;
}

SecurityOptions quickly(SecurityOptions o, milliseconds handshake) {
  o.handshakeTimeout = handshake;
  return o;
}

struct Shaken {
  bool ok = false;
  std::string identity;
  std::string why;
};

// A secured peer made in the test: it proves itself as the server on each connection it
// accepts, then hands the plain bytes on to a plain Comm, which reads them as it reads any
// peer's, on a thread of its own until the sender closes or the peer hangs up.
class SecuredPeer {
 public:
  explicit SecuredPeer(const SecurityOptions& options) : context_(contextFor(options)) {
    EXPECT_TRUE(acceptor_.started);
  }
  ~SecuredPeer() {
    for (auto& r : relays_) end(*r);
  }
  SecuredPeer(const SecuredPeer&) = delete;
  SecuredPeer& operator=(const SecuredPeer&) = delete;

  Endpoint endpoint() const { return Endpoint("localhost", acceptor_.port()); }

  // Shakes hands on the next connection; once it succeeds, relays what comes to `to`.
  Shaken serve(const Endpoint& to) {
    auto relay = std::make_unique<Relay>();
    relay->in = acceptor_.next();
    Shaken s;
    s.ok =
        Secure::handshake(relay->in, context_, Secure::Handshake::Role::Server, s.identity, s.why);
    if (!s.ok) return s;
    EXPECT_TRUE(relay->out.connect(to.address, to.port)) << to.toString();
    Relay& r = *relay;
    r.thread = std::thread([&r] {
      char buf[16384];
      for (int n; (n = r.in.recvStream(sizeof(buf), buf)) > 0;) {
        if (!r.out.send(static_cast<size_t>(n), buf)) return;
      }
    });
    relays_.push_back(std::move(relay));
    return s;
  }

  // Ends the last relayed connection from this side, with the secured stream's last word.
  void hangUp() {
    ASSERT_FALSE(relays_.empty());
    Relay& r = *relays_.back();
    r.in.shutDownRecv();  // ends the relay's read
    r.thread.join();
    r.in.close();  // close_notify, then the end of the connection
  }

 private:
  struct Relay {
    Socket in;
    SocketConnecter out;
    std::thread thread;
  };
  static void end(Relay& r) {
    if (!r.thread.joinable()) return;
    r.in.shutDown();
    r.thread.join();
  }

  SocketTest::Acceptor acceptor_;
  std::shared_ptr<const Secure::Context> context_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

// A sender secured as `options` say, whose failures and connection events land in queues
// that outlive its send thread.
struct SecuredSender {
  BlockingQueue<SendFailure> failures;
  BlockingQueue<ConnectionEvent> events;
  Sender sender{"secured"};

  explicit SecuredSender(const SecurityOptions& security, const SendOptions& options = {}) {
    sender.options(options);
    sender.security(contextFor(security));
    sender.onFailure([this](const SendFailure& f) { failures.enQ(f); });
    sender.onConnectionEvent([this](const ConnectionEvent& e) { events.enQ(e); });
    sender.start();
  }
  void post(const Endpoint& to, const std::string& cmd) {
    sender.postMessage(command(to, Endpoint("localhost", 1), cmd));
  }
  SendFailure nextFailure() { return takeWithin(failures); }
  // The next event of `kind`; others are passed over.
  ConnectionEvent nextEvent(ConnectionEvent::Kind kind) {
    for (;;) {
      ConnectionEvent e = takeWithin(events);
      if (e.kind == kind) return e;
    }
  }
};

class SecuredSend : public FileDirs {
 protected:
  void SetUp() override {
    if (!Secure::available()) GTEST_SKIP() << "built without OpenSSL";
    ASSERT_FALSE(TestKeys::dir().empty()) << "openssl could not make the test keys";
    FileDirs::SetUp();
  }
};

TEST_F(SecuredSend, MessagesAndAFileArriveOverEitherProof) {
  const struct Case {
    const char* name;
    SecurityOptions sender;
    SecurityOptions peer;
    const char* identity;  // what the peer learns of the sender
  } cases[] = {
      {"certificates", TestKeys::certificates("alice"), TestKeys::certificates("bob"), "CN=alice"},
      {"pre-shared keys", TestKeys::sharedKeys("alice", "alice"), TestKeys::sharedKeys("bob"),
       "alice"},
  };
  std::mt19937 gen(3);
  std::string contents(3 * 1024 * 1024 + 17, '\0');
  for (char& c : contents) c = static_cast<char>(gen());
  std::ofstream(sendDir_ / "data.bin", std::ios::binary) << contents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedComm b("b");
    SecuredPeer peer(c.peer);
    SecuredSender a(c.sender);
    // The connect answers once the handshake is done, which this thread serves meanwhile.
    auto connected =
        std::async(std::launch::async, [&] { return a.sender.connect(peer.endpoint()); });
    const Shaken shaken = peer.serve(b.endpoint());
    ASSERT_TRUE(shaken.ok) << shaken.why;
    EXPECT_EQ(shaken.identity, c.identity);
    EXPECT_TRUE(connected.get());
    EXPECT_EQ(a.nextEvent(ConnectionEvent::Kind::Connected).peer, peer.endpoint().toString());

    a.post(peer.endpoint(), "first");
    // Far more than the socket buffers hold, so the stream takes offers in part.
    Message big = command(peer.endpoint(), Endpoint("localhost", 1), "big");
    big.attribute("payload", std::string(8u << 20, 'p'));
    a.sender.postMessage(big);
    Message file = command(peer.endpoint(), Endpoint("localhost", 1), "upload");
    file.file("data.bin");
    EXPECT_TRUE(a.sender.sendFile(file));
    a.post(peer.endpoint(), "last");

    EXPECT_EQ(next(b).command(), "first");
    const Message gotBig = next(b);
    EXPECT_EQ(gotBig.command(), "big");
    EXPECT_EQ(gotBig.value("payload").size(), 8u << 20);
    const Message notice = next(b);
    EXPECT_EQ(notice.file(), "data.bin");
    EXPECT_TRUE(readFile(saveDir_ / "data.bin") == contents) << "the file differs";
    EXPECT_EQ(next(b).command(), "last");
    EXPECT_TRUE(a.failures.size() == 0);
  }
}

// The idle connection's secured stream is read for its peer's end: the next message goes on
// a new connection, with a new handshake.
TEST_F(SecuredSend, APeerThatHangsUpOnAnIdleConnectionIsNoticedAndReplaced) {
  StartedComm b("b");
  SecuredPeer peer(TestKeys::certificates("bob"));
  SecuredSender a(TestKeys::certificates("alice"));
  a.post(peer.endpoint(), "one");
  ASSERT_TRUE(peer.serve(b.endpoint()).ok);
  EXPECT_EQ(next(b).command(), "one");
  peer.hangUp();
  const ConnectionEvent closed = a.nextEvent(ConnectionEvent::Kind::Closed);
  EXPECT_EQ(closed.why, ConnectionReason::PeerClosed);
  a.post(peer.endpoint(), "two");
  ASSERT_TRUE(peer.serve(b.endpoint()).ok);
  EXPECT_EQ(next(b).command(), "two");
}

// A lone message to an idle connection may be written by its poster, through the same secured
// stream as the send thread's writes: one at a time, and one the poster only begins is
// finished by the send thread with what follows in its place.
TEST_F(SecuredSend, PostersAndTheSendThreadShareTheSecuredStream) {
  StartedComm b("b");
  SecuredPeer peer(TestKeys::sharedKeys("bob", "bob"));
  SecuredSender a(TestKeys::sharedKeys("alice", "alice"));
  a.post(peer.endpoint(), "open");
  ASSERT_TRUE(peer.serve(b.endpoint()).ok);
  EXPECT_EQ(next(b).command(), "open");
  for (int i = 0; i < 50; ++i) {
    a.post(peer.endpoint(), std::to_string(i));
    EXPECT_EQ(next(b).command(), std::to_string(i));  // idle again before the next
  }
  Message big = command(peer.endpoint(), Endpoint("localhost", 1), "big");
  big.attribute("payload", std::string(8u << 20, 'p'));
  a.sender.postMessage(big);
  a.post(peer.endpoint(), "after");
  EXPECT_EQ(next(b).value("payload").size(), 8u << 20);
  EXPECT_EQ(next(b).command(), "after");
}

// Peers that do not speak the secured protocol: one that never answers, and a plain Comm.
// Either is reported within the handshake time-out, and nothing waits on it longer.
TEST_F(SecuredSend, APlaintextPeerIsNotTrustedWithinTheTimeOut) {
  RawPeer silent;
  StartedComm plain("plain");
  const struct Case {
    const char* name;
    Endpoint to;
  } cases[] = {{"a peer that never answers", silent.endpoint()},
               {"a plain Comm", plain.endpoint()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecuredSender a(quickly(TestKeys::certificates("alice"), milliseconds(300)));
    a.post(c.to, "hello");
    a.post(c.to, "again");
    const SendFailure f = a.nextFailure();
    EXPECT_EQ(f.error, SendError::NotTrusted);
    EXPECT_EQ(f.message.command(), "hello");
    EXPECT_NE(f.reason.find(c.to.toString()), std::string::npos) << f.reason;
    EXPECT_NE(f.reason.find("TLS handshake failed"), std::string::npos) << f.reason;
    EXPECT_EQ(a.nextFailure().message.command(), "again");
    const ConnectionEvent e = a.nextEvent(ConnectionEvent::Kind::Refused);
    EXPECT_EQ(e.why, ConnectionReason::NotTrusted);
    EXPECT_EQ(e.reason, f.reason);
  }
  const Socket held = silent.next();  // it got the connection, and said nothing
  EXPECT_FALSE(plain.tryGetMessage());
}

TEST_F(SecuredSend, APeerThatNeverAnswersIsReportedWithTheTimeOut) {
  RawPeer silent;
  SecuredSender a(quickly(TestKeys::certificates("alice"), milliseconds(250)));
  a.post(silent.endpoint(), "hello");
  EXPECT_NE(a.nextFailure().reason.find("not done within 250 ms"), std::string::npos);
}

// The peer refuses this side's proof: reported with the peer's words, at once, not after the
// reconnect window (longer than the test's waits) that a refused connect is tried for; the
// next post tries again, once.
TEST_F(SecuredSend, AProofThePeerRefusesIsNotTrustedAndTriedOnce) {
  const struct Case {
    const char* who;
    const char* peerSays;     // in the peer's failure
    const char* senderHears;  // in the sender's reason: the peer's alert
  } cases[] = {{"mallory", "certificate verify failed", "unknown ca"},
               {"expired", "certificate has expired", "certificate expired"}};
  SendOptions patient;
  patient.reconnectWindow = milliseconds(600000);
  StartedComm b("b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    SecuredPeer peer(TestKeys::certificates("bob"));
    SecuredSender a(TestKeys::certificates(c.who), patient);
    auto connected =
        std::async(std::launch::async, [&] { return a.sender.connect(peer.endpoint()); });
    const Shaken refused = peer.serve(b.endpoint());
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.why.find(c.peerSays), std::string::npos) << refused.why;
    EXPECT_FALSE(connected.get());
    const ConnectionEvent e = a.nextEvent(ConnectionEvent::Kind::Refused);
    EXPECT_EQ(e.why, ConnectionReason::NotTrusted);
    EXPECT_EQ(e.peer, peer.endpoint().toString());
    EXPECT_NE(e.reason.find(c.senderHears), std::string::npos) << e.reason;

    a.post(peer.endpoint(), "hello");
    const Shaken again = peer.serve(b.endpoint());  // this post's own try
    EXPECT_FALSE(again.ok);
    const SendFailure f = a.nextFailure();
    EXPECT_EQ(f.error, SendError::NotTrusted);
    EXPECT_EQ(f.message.command(), "hello");
    EXPECT_NE(f.reason.find(peer.endpoint().toString()), std::string::npos) << f.reason;
    EXPECT_EQ(f.reason, a.nextEvent(ConnectionEvent::Kind::Refused).reason);
  }
  EXPECT_FALSE(b.tryGetMessage());  // nothing got through the refusals
}

// A handshake that stalls holds up only its own destination: its time-out is longer than the
// test's waits, so only independence can let the second one's messages arrive.
TEST_F(SecuredSend, AStalledHandshakeDoesNotDelayAnotherDestination) {
  RawPeer stalled;
  StartedComm b("b");
  SecuredPeer healthy(TestKeys::certificates("bob"));
  SendOptions options;
  options.stopGrace = milliseconds(100);  // so the end of the test cuts the stalled one soon
  SecuredSender a(quickly(TestKeys::certificates("alice"), milliseconds(600000)), options);
  a.post(stalled.endpoint(), "stuck");
  const Socket held = stalled.next();  // connected; its handshake waits for an answer
  a.post(healthy.endpoint(), "through");
  auto connected =
      std::async(std::launch::async, [&] { return a.sender.connect(healthy.endpoint()); });
  ASSERT_TRUE(healthy.serve(b.endpoint()).ok);
  EXPECT_EQ(next(b).command(), "through");
  EXPECT_TRUE(connected.get());
  a.sender.stop();
  const SendFailure f = a.nextFailure();  // cut by the stop grace
  EXPECT_EQ(f.error, SendError::NotTrusted);
  EXPECT_EQ(f.message.command(), "stuck");
  EXPECT_NE(f.reason.find("not done within 100 ms"), std::string::npos) << f.reason;
}

}  // namespace
