/*
 * Runs handshakes over connected socket pairs and checks what the ends report: who the peer proved
 * to be, or why it was refused. Settings become a context, then shakeBoth runs the server on its
 * own thread while the client runs on the caller's, and both results come back together for
 * comparison. Other tests run a lone server against plain bytes and silence, or build contexts
 * from unusable settings. The last test stands outside the fixture, so it runs even where OpenSSL
 * is lacking.
 */
#include "secure/Security.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <future>
#include <string>

#include "testsupport/TestKeys.h"

namespace {

using Secure::Context;
using Secure::Handshake;
using Secure::SecurityOptions;
using TestSupport::TestKeys;

// Holds one side's outcome by value, so that it can leave the server's thread through a future.
struct Shaken {
  bool ok = false;
  std::string identity;
  std::string why;
};

// Both ends of a socket pair, each shaking hands on a thread of its own.
struct Pair {
  Sockets::Socket client;
  Sockets::Socket server;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      client = Sockets::Socket(fds[0]);
      server = Sockets::Socket(fds[1]);
    }
  }
};

Shaken shake(Sockets::Socket& s, std::shared_ptr<const Context> c, Handshake::Role role) {
  Shaken r;
  r.ok = Secure::handshake(s, std::move(c), role, r.identity, r.why);
  return r;
}

// EXPECT is used because ASSERT needs a function that returns void; a failure prints the reason
// and the test goes on.
std::shared_ptr<const Context> context(const SecurityOptions& o) {
  std::string error;
  auto c = Context::make(o, error);
  EXPECT_NE(c, nullptr) << error;
  return c;
}

// Both ends of `p` shake hands at once, the server's on a thread of its own: {client, server}.
std::pair<Shaken, Shaken> shakeBoth(Pair& p, const SecurityOptions& client,
                                    const SecurityOptions& server) {
  // Neither side can finish without the other's messages, so running them in turn on one thread
  // would only wait out the time limit. The lambda holds references to `p` and `server`, and get()
  // below waits for it before they can go away.
  auto served = std::async(std::launch::async, [&] {
    return shake(p.server, context(server), Handshake::Role::Server);
  });
  const Shaken shaken = shake(p.client, context(client), Handshake::Role::Client);
  return {shaken, served.get()};
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the first use of TestKeys. Either a skip or a failed assertion here
    // keeps the test body from running.
    if (!Secure::available()) GTEST_SKIP() << "built without OpenSSL";
    ASSERT_FALSE(TestKeys::dir().empty()) << "openssl could not make the test keys";
  }
};

TEST_F(SecurityTest, APairProvesItselfBothWaysAndCarriesBytes) {
  struct Case {
    const char* name;
    SecurityOptions client, server;
    const char* clientSees;  // the identity the client proves to the server, and back
    const char* serverSees;
  };
  SecurityOptions pinned = TestKeys::certificates("carol");
  // Without a CA file the pin alone decides. Both ends use these same options, so carol's pin
  // matches whichever side presents the certificate.
  pinned.caFile.clear();
  // As openssl prints it, prefix and all.
  pinned.pinnedCertificates = {"sha256 Fingerprint=" + TestKeys::firstLine("carol.sha256")};
  const Case cases[] = {
      {"certificates", TestKeys::certificates("alice"), TestKeys::certificates("bob"), "CN=bob",
       "CN=alice"},
      {"pins", pinned, pinned, "CN=carol", "CN=carol"},
      {"shared keys", TestKeys::sharedKeys("alice"), TestKeys::sharedKeys("bob", "alice"), "alice",
       "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const auto [client, served] = shakeBoth(p, c.client, c.server);
    ASSERT_TRUE(client.ok) << client.why;
    ASSERT_TRUE(served.ok) << served.why;
    // A side reports its peer, not itself: in the first case the client runs as alice and reads
    // CN=bob. With shared keys both read alice, the identity of the key in use.
    EXPECT_EQ(client.identity, c.clientSees);
    EXPECT_EQ(served.identity, c.serverSees);
    const std::string big(100'000, 'x');
    ASSERT_TRUE(p.client.sendString("hello"));
    // The terminating zero is part of what is read, so "hello" comes back as six bytes.
    EXPECT_EQ(p.server.recvString('\0'), std::string("hello") + '\0');
    // More than the socket pair holds, so the reader must take it while it is written.
    auto reader = std::async(std::launch::async, [&] {
      std::string got(big.size(), '\0');
      return p.server.recv(got.size(), got.data()) ? got : std::string();
    });
    ASSERT_TRUE(p.client.send(big.size(), big.data()));
    EXPECT_EQ(reader.get(), big);
    p.client.close();
    char byte;
    EXPECT_EQ(p.server.recvStream(1, &byte), 0) << "the end reads as the end";
  }
}

TEST_F(SecurityTest, EachWrongProofIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    SecurityOptions client, server;
    const char* serverSays;  // found in the server's reason
  };
  // The server is bob and trusts only alice's pin, while carol's client below pins bob. The client
  // thus accepts the server, and the refusal comes from the server's check of carol.
  SecurityOptions pinAlice = TestKeys::certificates("bob");
  pinAlice.caFile.clear();
  pinAlice.pinnedCertificates = {TestKeys::firstLine("alice.sha256")};
  SecurityOptions carol = TestKeys::certificates("carol");
  carol.caFile.clear();
  carol.pinnedCertificates = {TestKeys::firstLine("bob.sha256")};
  const Case cases[] = {
      {"untrusted certificate", TestKeys::certificates("mallory"), TestKeys::certificates("bob"),
       "unable to get local issuer certificate"},
      {"expired certificate", TestKeys::certificates("expired"), TestKeys::certificates("bob"),
       "certificate has expired"},
      {"wrong pin", carol, pinAlice, "certificate not pinned"},
      {"wrong key", TestKeys::sharedKeys("wrong"), TestKeys::sharedKeys("bob"), "binder"},
      {"unknown identity", TestKeys::sharedKeys("bob"), TestKeys::sharedKeys("wrong"),
       "unknown pre-shared key identity \"bob\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const auto [client, served] = shakeBoth(p, c.client, c.server);
    EXPECT_FALSE(served.ok);
    EXPECT_NE(served.why.find(c.serverSays), std::string::npos) << served.why;
    EXPECT_FALSE(client.ok) << "the client learns of the refusal before it writes";
    // The client is held to the general text only; the specific cause is looked for on the
    // server's side.
    EXPECT_NE(client.why.find("TLS handshake failed"), std::string::npos) << client.why;
  }
}

TEST_F(SecurityTest, PlainBytesAndSilenceEndTheHandshake) {
  SecurityOptions o = TestKeys::certificates("bob");
  // shake passes no limit of its own, so this value bounds the wait, and the second block finds it
  // again in the message.
  o.handshakeTimeout = std::chrono::milliseconds(300);
  {
    Pair p;
    // The bytes wait in the socket's buffer before the server starts, so no client thread is
    // needed. They form no TLS record, so reading them fails at once instead of running into the
    // time limit.
    ASSERT_TRUE(p.client.sendString("command:post\n\n"));
    const Shaken served = shake(p.server, context(o), Handshake::Role::Server);
    EXPECT_FALSE(served.ok);
    EXPECT_NE(served.why.find("TLS handshake failed"), std::string::npos) << served.why;
  }
  {
    Pair p;  // a peer that never says a word
    // The client's socket stays open until the block ends, so the server sees neither data nor an
    // end of stream, and only the time limit stops it.
    const Shaken served = shake(p.server, context(o), Handshake::Role::Server);
    EXPECT_FALSE(served.ok);
    EXPECT_NE(served.why.find("not done within 300 ms"), std::string::npos) << served.why;
  }
}

TEST_F(SecurityTest, SettingsThatCannotServeAreRefusedAtTheStart) {
  // Works on a copy, because loosening alice.key itself would spoil it for the other tests.
  // Overwriting lets the test run again over a copy left behind.
  const std::string open = TestKeys::file("open.key");
  std::filesystem::copy_file(TestKeys::file("alice.key"), open,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(open.c_str(), 0644);
  const std::string openPsk = TestKeys::file("open.psk");
  std::filesystem::copy_file(TestKeys::file("alice.psk"), openPsk,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(openPsk.c_str(), 0640);
  SecurityOptions openKey = TestKeys::certificates("alice");
  openKey.keyFile = open;
  SecurityOptions noTrust = TestKeys::certificates("alice");
  noTrust.caFile.clear();
  // The CA file stays set, which shows that a malformed pin is refused even when there is another
  // ground for trust.
  SecurityOptions badPin = TestKeys::certificates("alice");
  badPin.pinnedCertificates = {"12:34"};
  // These two files fail only as a pair: bob's key does not belong to alice's certificate.
  SecurityOptions otherKey = TestKeys::certificates("alice");
  otherKey.keyFile = TestKeys::file("bob.key");
  SecurityOptions psk = TestKeys::sharedKeys("alice");
  psk.pskFile = openPsk;
  const struct {
    SecurityOptions o;
    const char* says;
  } cases[] = {
      {openKey, "is open to others (mode 0644)"},
      {psk, "is open to others (mode 0640)"},
      {noTrust, "need a CA file or pinned fingerprints"},
      {badPin, "not a SHA-256 fingerprint: 12:34"},
      {otherKey, "key values mismatch"},
      {TestKeys::sharedKeys("alice", "nobody"), "no key for the identity nobody"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(Context::make(c.o, error), nullptr) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace

namespace {

// A build without OpenSSL refuses every secured setting, and says why, instead of running in
// the clear; with it, the same complete settings are taken.
TEST(Security, ABuildWithoutTlsRefusesSecuredSettings) {
  // Both builds refuse these settings, and only the reason tells them apart: with OpenSSL it is
  // the missing file, without it the build itself.
  SecurityOptions o;
  o.mode = SecurityOptions::Mode::PreSharedKeys;
  o.pskFile = "/nonexistent/keys.psk";
  std::string error;
  EXPECT_EQ(Context::make(o, error), nullptr);
  if (Secure::available()) {
    EXPECT_NE(error.find("can't read /nonexistent/keys.psk"), std::string::npos) << error;
  } else {
    EXPECT_EQ(error, "secured connections need a build with OpenSSL 3, and this build has none");
  }
}

}  // namespace
