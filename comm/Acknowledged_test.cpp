// Acknowledged delivery between two Comms, and what it does with peers that do not speak it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "comm/Acknowledging.h"
#include "comm/CommTestSupport.h"
#include "sockets/Platform.h"
#include "testsupport/Relay.h"

namespace {

using CommTest::at;
using CommTest::FileDirs;
using CommTest::RawPeer;
using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::FileDropped;
using MsgPassingCommunication::FileDropReason;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::ReceiveOptions;
using MsgPassingCommunication::SendError;
using MsgPassingCommunication::SendFailure;
using MsgPassingCommunication::SendOptions;

constexpr auto kWait = std::chrono::seconds(20);

// What the sender's handlers tell, from its send thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> delivered;  // the "n" of each acknowledged message
  std::vector<SendFailure> failed;
  void deliver(const Message& m) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(m.value("n"));
    changed.notify_all();
  }
  void fail(const SendFailure& f) {
    std::lock_guard<std::mutex> lock(mutex);
    failed.push_back(f);
    changed.notify_all();
  }
  // Hears what `sender` tells; set before its start.
  void listenTo(Comm& sender) {
    sender.onDelivered([this](const Message& m) { deliver(m); });
    sender.onSendFailure([this](const SendFailure& f) { fail(f); });
  }
  bool awaitCount(size_t delivered_, size_t failed_) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, kWait, [&] { return delivered.size() >= delivered_ && failed.size() >= failed_; });
  }
};

Message numbered(const Endpoint& to, const Endpoint& from, int n) {
  Message m(to, from);
  m.command("count");
  m.attribute("n", std::to_string(n));
  return m;
}

void acknowledge(Comm& c, bool sending, bool receiving) {
  SendOptions s;
  s.acknowledged = sending;
  c.setSendOptions(s);
  ReceiveOptions r;
  r.acknowledged = receiving;
  c.setReceiveOptions(r);
}

TEST(Acknowledged, EveryMessageIsDeliveredOnceAndToldAsAcknowledged) {
  Comm receiver(at(0), "receiver");
  acknowledge(receiver, false, true);
  receiver.start();
  Heard heard;  // outlives the sender, whose send thread tells it
  Comm sender(at(0), "sender");
  acknowledge(sender, true, false);
  heard.listenTo(sender);
  sender.start();
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i)
    sender.postMessage(numbered(receiver.endpoint(), sender.endpoint(), i));
  for (int i = 0; i < kCount; ++i) {
    const auto m = receiver.getMessage(kWait);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->value("n"), std::to_string(i));
  }
  ASSERT_TRUE(heard.awaitCount(kCount, 0));
  std::lock_guard<std::mutex> lock(heard.mutex);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(heard.delivered[i], std::to_string(i));
  EXPECT_TRUE(heard.failed.empty());
  EXPECT_FALSE(receiver.tryGetMessage().has_value());
  const auto rows = sender.counters().sending;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].acknowledged, static_cast<uint64_t>(kCount));
}

TEST(Acknowledged, APlainReceiverIsReportedAtOnceAndGetsNoByte) {
  Comm receiver(at(0), "plain receiver");
  receiver.start();
  Heard heard;  // outlives the sender, whose send thread tells it
  Comm sender(at(0), "sender");
  SendOptions s;
  s.acknowledged = true;
  s.connectTimeout = std::chrono::milliseconds(300);
  sender.setSendOptions(s);
  heard.listenTo(sender);
  sender.start();
  for (int i = 0; i < 3; ++i)
    sender.postMessage(numbered(receiver.endpoint(), sender.endpoint(), i));
  ASSERT_TRUE(heard.awaitCount(0, 3));
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    for (const SendFailure& f : heard.failed) {
      EXPECT_EQ(f.error, SendError::NotAcknowledged);
      EXPECT_NE(f.reason.find("that it acknowledges"), std::string::npos) << f.reason;
    }
  }
  EXPECT_FALSE(receiver.tryGetMessage().has_value());
  for (const auto& row : receiver.counters().receiving) EXPECT_EQ(row.bytes, 0u);
}

TEST(Acknowledged, APlainSenderIsServedAsEver) {
  Comm receiver(at(0), "receiver");
  acknowledge(receiver, false, true);
  receiver.start();
  Comm sender(at(0), "plain sender");
  sender.start();
  for (int i = 0; i < 20; ++i)
    sender.postMessage(numbered(receiver.endpoint(), sender.endpoint(), i));
  for (int i = 0; i < 20; ++i) {
    const auto m = receiver.getMessage(kWait);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->value("n"), std::to_string(i));
  }
}

// A receiver that goes while messages are on their way to it, and another that takes its port
// within the reconnect window: what was written to the first and never taken comes to the
// second, once and in order, and nothing is reported.
TEST(Acknowledged, AReceiverRestartedWithinTheWindowGetsWhatWasOnItsWay) {
  auto first = std::make_unique<Comm>(at(0), "first receiver");
  acknowledge(*first, false, true);
  first->start();
  const Endpoint there = first->endpoint();
  TestSupport::Relay relay(Sockets::servicePort(there.port));
  ASSERT_TRUE(relay.listening());
  const Endpoint through("localhost", relay.configuredPort());
  Heard heard;  // outlives the sender, whose send thread tells it
  Comm sender(at(0), "sender");
  acknowledge(sender, true, false);
  heard.listenTo(sender);
  sender.start();
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount / 2; ++i) sender.postMessage(numbered(through, sender.endpoint(), i));
  std::vector<int> got;
  for (int i = 0; i < kCount / 2; ++i) {
    const auto m = first->getMessage(kWait);
    ASSERT_TRUE(m.has_value());
    got.push_back(std::stoi(m->value("n")));
  }
  ASSERT_TRUE(heard.awaitCount(kCount / 2, 0));
  // Written into the connection, and held by the relay until the first receiver is gone.
  relay.hold(true);
  for (int i = kCount / 2; i < kCount; ++i)
    sender.postMessage(numbered(through, sender.endpoint(), i));
  first.reset();
  Comm second(there, "second receiver");
  acknowledge(second, false, true);
  second.start();
  ASSERT_TRUE(second.listening());
  relay.hold(false);
  for (int i = kCount / 2; i < kCount; ++i) {
    const auto m = second.getMessage(kWait);
    ASSERT_TRUE(m.has_value()) << i;
    got.push_back(std::stoi(m->value("n")));
  }
  ASSERT_TRUE(heard.awaitCount(kCount, 0));
  EXPECT_FALSE(second.tryGetMessage().has_value());
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_TRUE(heard.failed.empty());
}

class AcknowledgedFiles : public FileDirs {
 protected:
  std::string makeFile(const std::string& name, size_t n) {
    std::mt19937 gen(7);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    std::ofstream(sendDir_ / name, std::ios::binary) << bytes;
    return bytes;
  }
};

// Cut in the middle of a file, the connection comes back and the file goes on from its last
// acknowledged block: the bytes through the relay fall well short of twice the file.
TEST_F(AcknowledgedFiles, AFileCutByItsConnectionGoesOnFromTheLastAcknowledgedBlock) {
  constexpr size_t kSize = size_t{8} << 20;
  const std::string bytes = makeFile("big.bin", kSize);
  Comm receiver(at(0), "receiver");
  acknowledge(receiver, false, true);
  std::vector<FileDropped> dropped;
  receiver.onFileDropped([&](const FileDropped& d) { dropped.push_back(d); });
  receiver.start();
  TestSupport::Relay relay(Sockets::servicePort(receiver.endpoint().port));
  ASSERT_TRUE(relay.listening());
  Heard heard;  // outlives the sender, whose send thread tells it
  Comm sender(at(0), "sender");
  acknowledge(sender, true, false);
  heard.listenTo(sender);
  sender.start();
  const Endpoint through("localhost", relay.configuredPort());
  relay.cutAfter(kSize / 2);
  sender.postMessage(numbered(through, sender.endpoint(), 0));
  Message file(through, sender.endpoint());
  file.file("big.bin");
  ASSERT_TRUE(sender.filePaths().sendPath.size() > 0);
  sender.postMessage(file);
  sender.postMessage(numbered(through, sender.endpoint(), 1));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    const auto m = receiver.getMessage(kWait);
    ASSERT_TRUE(m.has_value()) << i;
    order.push_back(m->containsKey("sendingFile") ? m->file() : m->value("n"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "big.bin", "1"}));
  EXPECT_FALSE(receiver.tryGetMessage().has_value());
  EXPECT_EQ(CommTest::readFile(saveDir_ / "big.bin"), bytes);
  EXPECT_EQ(relay.counts().cuts, 1u);
  EXPECT_LT(relay.counts().toTarget, kSize + kSize / 2);
  EXPECT_TRUE(dropped.empty());
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_TRUE(heard.failed.empty());
}

// A peer that numbers its frames but whose bytes do not match its digest: the file is
// dropped, and the peer is told so.
TEST_F(AcknowledgedFiles, AFileWhoseDigestDoesNotMatchIsDroppedOnBothSides) {
  Comm receiver(at(0), "receiver");
  acknowledge(receiver, false, true);
  std::mutex mutex;
  std::vector<FileDropped> dropped;
  receiver.onFileDropped([&](const FileDropped& d) {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.push_back(d);
  });
  receiver.start();
  auto peer = CommTest::connectedTo(receiver.endpoint());
  std::string hello(std::string("msgpass:acknowledges\n\n").size(), '\0');
  ASSERT_TRUE(peer.recv(hello.size(), hello.data()));
  EXPECT_EQ(hello, "msgpass:acknowledges\n\n");
  std::string wire = "msgpass:acknowledged\nsender:00000000feedface\nfirst:1\n\n";
  std::string frames = CommTest::frames("bad.bin", std::string(2500, 'x'), false);
  Message closing;
  closing.file("bad.bin");
  closing.contentLength(0);
  closing.attribute("digest", "xxh64:0123456789abcdef");
  wire += frames + closing.toString() + '\0';
  CommTest::sendAll(peer, wire);
  // Three blocks and the closing header: units 1 to 4.
  std::string back;
  while (back.find("ack:4") == std::string::npos) {
    const std::string line = peer.recvString('\n');
    if (line.empty()) break;
    back += line;
  }
  EXPECT_NE(back.find("dropped:4 its digest does not match"), std::string::npos) << back;
  EXPECT_NE(back.find("ack:4"), std::string::npos) << back;
  EXPECT_FALSE(std::filesystem::exists(saveDir_ / "bad.bin"));
  EXPECT_FALSE(receiver.tryGetMessage().has_value());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].why, FileDropReason::DigestMismatch);
}

// A receiver may take units on a connection whose acknowledgements are then lost with it; on
// the sender's next connection it says so in its answer to the sender's hello ("ack:N" with N
// the last unit it took). Played here by hand: the first connection takes more units than the
// kernels' buffers hold and is reset unacknowledged; the second answers the hello so and reads
// nothing more. Those units were delivered: they are acknowledged, none is sent again, and
// nothing is reported.
TEST(Acknowledged, WhatAnEarlierConnectionDeliveredIsBelievedOnTheNext) {
  constexpr int kCount = 20'000;
  constexpr int kTaken = 15'000;  // about 16 MB of messages, past what two socket buffers hold
  RawPeer peer;
  Heard heard;  // outlives the sender, whose send thread tells it to the end
  Comm sender(at(0), "sender");
  SendOptions s;
  s.acknowledged = true;
  s.maxQueuedBytes = 0;
  s.stopGrace = std::chrono::milliseconds(300);
  sender.setSendOptions(s);
  heard.listenTo(sender);
  sender.start();
  const std::string payload(1024, 'x');
  const auto post = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      Message m = numbered(peer.endpoint(), sender.endpoint(), i);
      m.attribute("payload", payload);
      sender.postMessage(m);
    }
  };
  post(0, 1);  // the first connection, answered before its time-out whatever the posting takes
  const std::string hello(MsgPassingCommunication::Acknowledging::ReceiverHello);
  // Reads until `texts` texts (each ending in an empty line) have come; false if it ends first.
  const auto readTexts = [](Sockets::Socket& c, int texts) {
    char last = 0;
    std::vector<char> buffer(1 << 16);
    while (texts > 0) {
      const ssize_t n = ::recv(c.handle(), buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n && texts > 0; ++i) {
        if (buffer[i] == '\n' && last == '\n') --texts;
        last = buffer[i] == '\n' && last == '\n' ? 0 : buffer[i];
      }
    }
    return true;
  };
  {
    auto first = peer.next();
    ASSERT_TRUE(first.send(hello.size(), hello.data()));
    ASSERT_TRUE(readTexts(first, 1));  // its hello, answered: nothing taken yet
    const std::string none = "ack:0\n";
    ASSERT_TRUE(first.send(none.size(), none.data()));
    post(1, kCount);
    ASSERT_TRUE(readTexts(first, kTaken));
    Sockets::Platform::setResetOnClose(first.handle());
  }
  auto second = peer.next();
  ASSERT_TRUE(second.send(hello.size(), hello.data()));
  ASSERT_TRUE(readTexts(second, 1));
  const std::string taken = "ack:" + std::to_string(kTaken) + "\n";
  ASSERT_TRUE(second.send(taken.size(), taken.data()));
  {
    std::unique_lock<std::mutex> lock(heard.mutex);
    heard.changed.wait_for(lock, kWait, [&] {
      return heard.delivered.size() >= static_cast<size_t>(kTaken) || !heard.failed.empty();
    });
    EXPECT_EQ(heard.delivered.size(), static_cast<size_t>(kTaken));
    ASSERT_TRUE(heard.failed.empty())
        << heard.failed.size() << " reported, the first: " << heard.failed.front().reason;
  }
  Sockets::Platform::setResetOnClose(second.handle());
}

}  // namespace
