// Acknowledged delivery between two Comms, and what it does with peers that do not speak it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "comm/Acknowledging.h"
#include "comm/CommTestSupport.h"
#include "sockets/Platform.h"

namespace {

using CommTest::at;
using CommTest::RawPeer;
using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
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
  Comm sender(at(0), "sender");
  acknowledge(sender, true, false);
  Heard heard;
  sender.onDelivered([&](const Message& m) { heard.deliver(m); });
  sender.onSendFailure([&](const SendFailure& f) { heard.fail(f); });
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

// A receiver may take units on a connection whose acknowledgements are then lost with it; on
// the sender's next connection it says so at once, after the sender's hello ("ack:N" with N the
// last unit it took), before the sender has framed that far again. Played here by hand: the
// first connection takes more units than the kernels' buffers hold and is reset unacknowledged;
// the second answers the hello so and reads nothing more. Those units were delivered: they are
// acknowledged, and nothing is reported.
TEST(Acknowledged, DISABLED_WhatAnEarlierConnectionDeliveredIsBelievedOnTheNext) {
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
  sender.onDelivered([&](const Message& m) { heard.deliver(m); });
  sender.onSendFailure([&](const SendFailure& f) { heard.fail(f); });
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
    post(1, kCount);
    ASSERT_TRUE(readTexts(first, 1 + kTaken));  // its hello, then the units taken
    Sockets::Platform::setResetOnClose(first.handle());
  }
  auto second = peer.next();
  ASSERT_TRUE(second.send(hello.size(), hello.data()));
  ASSERT_TRUE(readTexts(second, 1));
  const std::string taken = MsgPassingCommunication::Acknowledging::ackLine(kTaken);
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
