#include "comm/Inbox.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "message/MessageText.h"

namespace MsgPassingCommunication::Receiving {

namespace {

static_assert(std::is_nothrow_move_constructible_v<Message> &&
                  std::is_nothrow_move_constructible_v<Received>,
              "the receive queue would copy every message it hands out");

}  // namespace

size_t firstText(std::string_view texts) {
  const size_t end = MessageText::end(texts);
  return end == std::string_view::npos ? texts.size() : end;
}

size_t queueCharge(const Utilities::ByteBudget& queued, size_t n) {
  return queued.bound() == 0 ? 0 : std::min(n, queued.bound());
}

size_t queuePiece(const Utilities::ByteBudget& queued) {
  return std::min(size_t{64} * 1024, queued.bound() / 2);
}

void Outlet::enQ(Message msg) const {
  if (messages_ != nullptr) {
    messages_->enQ(std::move(msg));
  } else {
    received_->enQ(std::move(msg));
  }
}

void Outlet::enQ(MessageTexts batch) const {
  if (received_ != nullptr) {
    received_->enQ(std::move(batch));
    return;
  }
  std::vector<Message> parsed;
  for (std::string_view rest = batch.texts; !rest.empty();) {
    const size_t length = firstText(rest);
    parsed.push_back(Message::fromString(rest.substr(0, length)));
    parsed.back().peerIdentity(batch.peer);
    rest.remove_prefix(length);
  }
  messages_->enQAll(parsed);
}

// The turn is a flag: a caller that finds it free takes it with one atomic step, as a mutex
// would; only callers that find it taken wait, on the condition. A caller counts itself among
// the waiters before it looks again, and a giver looks for waiters after it frees the turn,
// so one of the two always sees the other.
bool Inbox::takeTurn(std::optional<Clock::time_point> until) {
  bool free = false;
  if (taking_.compare_exchange_strong(free, true)) return true;
  std::unique_lock<std::mutex> lock(turnMutex_);
  ++turnWaiters_;
  const auto taken = [this] {
    bool isFree = false;
    return taking_.compare_exchange_strong(isFree, true);
  };
  bool got = true;
  if (!until) {
    turnFree_.wait(lock, taken);
  } else {
    got = turnFree_.wait_until(lock, *until, taken);
  }
  --turnWaiters_;
  return got;
}

void Inbox::giveTurn() {
  taking_.store(false);
  if (turnWaiters_.load() == 0) return;
  { std::lock_guard<std::mutex> lock(turnMutex_); }  // a waiter is asleep, or sees the turn free
  turnFree_.notify_one();
}

std::optional<Message> Inbox::take(std::optional<Clock::time_point> until,
                                   Utilities::ByteBudget& queued) {
  // One caller at a time: the rest of a batch is then handed out, in order, before anyone
  // waits on the queue again, and no caller sleeps there while texts wait here. A caller with
  // a time limit waits for its turn no longer than that.
  if (!takeTurn(until)) return std::nullopt;
  struct Turn {
    Inbox& inbox;
    ~Turn() { inbox.giveTurn(); }
  } turn{*this};
  while (textsAt_ == texts_.size()) {
    std::optional<Received> item;
    // No watching for the next one before sleeping: with every processor busy, the thread
    // that brings it may be queued behind the watcher (a round trip's 99th percentile was
    // 156 us with 50 us of watching, 91 without), and on a quiet machine it gained nothing.
    if (!until) {
      item = queue_.deQ();
    } else {
      item = queue_.deQUntil(*until);
      if (!item) return std::nullopt;
    }
    if (Message* msg = std::get_if<Message>(&*item)) return std::move(*msg);
    MessageTexts& batch = std::get<MessageTexts>(*item);
    texts_ = std::move(batch.texts);
    peer_ = std::move(batch.peer);
    textsAt_ = 0;
  }
  const size_t length = firstText(std::string_view(texts_).substr(textsAt_));
  std::optional<Message> msg(
      Message::fromString(std::string_view(texts_).substr(textsAt_, length)));
  msg->peerIdentity(peer_);
  textsAt_ += length;
  handedOut_ += queueCharge(queued, length);
  const bool spent = textsAt_ == texts_.size();
  // Given back in pieces, not once a message (the handlers count in the same place), nor once
  // a batch, which a connection waiting for room would wait for whole.
  if (spent || handedOut_ >= queuePiece(queued)) {
    queued.give(handedOut_);
    handedOut_ = 0;
  }
  if (spent) {
    texts_ = std::string();  // a batch of long texts is not kept
    peer_.reset();
    textsAt_ = 0;
  }
  return msg;
}

}  // namespace MsgPassingCommunication::Receiving
