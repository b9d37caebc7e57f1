// Acknowledged delivery between two Comms, and what it does with peers that do not speak it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"

namespace {

using CommTest::at;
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

}  // namespace
