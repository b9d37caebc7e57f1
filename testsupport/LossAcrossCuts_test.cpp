// What a sender loses when its connection is reset in the middle of a stream: a plain one loses
// some without a report (the counts are printed); with acknowledged delivery on both sides,
// none is lost, none comes twice and the order holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cstdlib>
#include "comm/CommTestSupport.h"
#include "support/Logger.h"
#include "testsupport/Relay.h"

namespace {

using CommTest::at;
using MsgPassingCommunication::Comm;
using MsgPassingCommunication::ConnectionEvent;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::SendFailure;
using TestSupport::Relay;

constexpr auto kTimeout = std::chrono::seconds(20);

// What both Comms tell from their own threads; outlives them.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> failed;  // numbers reported to the sender's failure handler
  std::string firstReason;
  uint64_t senderClosed = 0;
  uint64_t receiverClosed = 0;
  int delivered = 0;  // acknowledged

  void fail(const SendFailure& f) {
    std::lock_guard<std::mutex> lock(mutex);
    failed.push_back(std::stoi(f.message.value("n")));
    if (firstReason.empty()) firstReason = f.reason;
    changed.notify_all();
  }
  void deliver() {
    std::lock_guard<std::mutex> lock(mutex);
    ++delivered;
  }
  int deliveredNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
  void event(const ConnectionEvent& e) {
    if (e.kind != ConnectionEvent::Kind::Closed) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++(e.outgoing ? senderClosed : receiverClosed);
    changed.notify_all();
  }
  // Until each side has closed as many connections; false after the time-out.
  bool awaitClosed(uint64_t sender, uint64_t receiver) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kTimeout,
                            [&] { return senderClosed >= sender && receiverClosed >= receiver; });
  }
};

Message numbered(const Endpoint& to, const Endpoint& from, int n) {
  Message m(to, from);
  m.command("count");
  m.attribute("n", std::to_string(n));
  m.attribute("payload", std::string(64, 'x'));
  return m;
}

// Everything the receiver holds now: called once its connections have closed, so all that
// reached it is there.
void takeAll(Comm& receiver, std::vector<int>& got) {
  while (auto m = receiver.tryGetMessage()) got.push_back(std::stoi(m->value("n")));
}

// The sender posts its messages in batches, one more than there are cuts. Each batch is posted
// whole while the relay holds the stream back, so it goes over one connection, which the relay
// cuts somewhere inside it (at a different place in a message each time); the next batch
// starts once both Comms have seen that connection end. Within a batch the sender connects
// again for what it had not written, and the receiver may queue the new connection's messages
// before the last ones of the old: a plain stream keeps no order across connections, so only
// uniqueness is checked. The last batch goes uncut and the sender stops.
struct Run {
  bool acknowledged;
  int messages;
  int cuts;
};

class LossAcrossCuts : public ::testing::TestWithParam<Run> {};

TEST_P(LossAcrossCuts, EveryMessageArrivesOnceOrIsReportedOrIsLostSilently) {
  const bool acknowledged = GetParam().acknowledged;
  const int kMessages = GetParam().messages;
  const int kCuts = GetParam().cuts;
  Tally tally;
  Comm receiver(at(0), "receiver");
  MsgPassingCommunication::ReceiveOptions receiving;
  receiving.acknowledged = acknowledged;
  receiver.setReceiveOptions(receiving);
  receiver.onConnectionEvent([&](const ConnectionEvent& e) { tally.event(e); });
  receiver.start();
  ASSERT_TRUE(receiver.listening());
  Relay relay(Sockets::servicePort(receiver.endpoint().port));
  ASSERT_TRUE(relay.listening());

  auto sender = std::make_unique<Comm>(at(0), "sender");
  MsgPassingCommunication::SendOptions sending;
  sending.acknowledged = acknowledged;
  sender->setSendOptions(sending);
  sender->onSendFailure([&](const SendFailure& f) { tally.fail(f); });
  sender->onDelivered([&](const Message&) { tally.deliver(); });
  sender->onConnectionEvent([&](const ConnectionEvent& e) { tally.event(e); });
  sender->start();
  const Endpoint through("localhost", relay.configuredPort());
  const Endpoint from = sender->endpoint();
  const size_t messageBytes = numbered(through, from, kMessages).toString().size();

  std::vector<int> got;
  const int batch = kMessages / (kCuts + 1);
  int next = 0;
  for (int round = 0; round <= kCuts; ++round) {
    SCOPED_TRACE(round);
    const int end = round == kCuts ? kMessages : next + batch;
    relay.hold(true);
    if (round < kCuts) {
      // About half the batch, and a little further into a message each round.
      relay.cutAfter(messageBytes * static_cast<size_t>(batch / 2) +
                     17 * static_cast<size_t>(round));
    }
    for (; next < end; ++next) sender->postMessage(numbered(through, from, next));
    relay.hold(false);
    if (round < kCuts) {
      ASSERT_TRUE(relay.awaitCuts(round + 1));
      ASSERT_TRUE(tally.awaitClosed(round + 1, round + 1));
      if (acknowledged) {
        // The sender connects again and sends what the cut lost; once it is all acknowledged,
        // the next cut falls inside the next batch, however slow the receiver is.
        const auto until = std::chrono::steady_clock::now() + kTimeout;
        while (tally.deliveredNow() < next && std::chrono::steady_clock::now() < until) {
          if (auto m = receiver.getMessage(std::chrono::milliseconds(50)))
            got.push_back(std::stoi(m->value("n")));
        }
        ASSERT_EQ(tally.deliveredNow(), next);
      }
    } else {
      sender->stop();
      sender.reset();  // waits for what was posted to be written, and closes
      ASSERT_TRUE(tally.awaitClosed(round, round + 1));
    }
    takeAll(receiver, got);
  }

  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a message twice";
  std::lock_guard<std::mutex> lock(tally.mutex);
  const std::set<int> failed(tally.failed.begin(), tally.failed.end());
  EXPECT_EQ(failed.size(), tally.failed.size()) << "a message was reported twice";
  for (const int n : got) EXPECT_EQ(failed.count(n), 0u) << n << " arrived and was reported";
  const size_t accounted = got.size() + tally.failed.size();
  EXPECT_LE(accounted, static_cast<size_t>(kMessages));
  EXPECT_EQ(relay.counts().cuts, static_cast<uint64_t>(kCuts));
  const size_t lost = kMessages - std::min(accounted, static_cast<size_t>(kMessages));
  std::cout << "across " << kCuts << " cuts, of " << kMessages << " messages: " << got.size()
            << " received, " << tally.failed.size() << " reported as failed, " << lost
            << " lost without a report\n";
  if (!tally.failed.empty()) std::cout << "the first reported: " << tally.firstReason << "\n";
  RecordProperty("received", static_cast<int>(got.size()));
  RecordProperty("reported", static_cast<int>(tally.failed.size()));
  RecordProperty("lost", static_cast<int>(lost));
  if (acknowledged) {
    EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_TRUE(tally.failed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Plain, LossAcrossCuts, ::testing::Values(Run{false, 2000, 5}));
INSTANTIATE_TEST_SUITE_P(Acknowledged, LossAcrossCuts, ::testing::Values(Run{true, 20'000, 20}));

}  // namespace
