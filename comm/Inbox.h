#pragma once

// The inbox: a Receiver's queue of typed items (Received: a Message, or MessageTexts, a batch of
// texts that arrived together) and the turn-taking of its getMessage callers, who parse the
// batches. Handlers put items in through an Outlet on their connections' threads; the Inbox is
// taken from by getMessage on any thread, one caller at a time. It owns the queue and the rest
// of the batch being handed out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "comm/Receiver.h"
#include "support/BlockingQueue.h"
#include "support/ByteBudget.h"

namespace MsgPassingCommunication::Receiving {

// The length of the first text of a batch (not empty), cut as the handler cut them.
size_t firstText(std::string_view texts);

// What a text of `n` bytes holds of the queue's bound: a text larger than the whole bound
// takes all of it, so it still passes when the queue is empty.
size_t queueCharge(const Utilities::ByteBudget& queued, size_t n);
// The piece of the receive queue's room that moves at once once it is full: the owner gives
// back what it took in pieces this large, and a connection that waited for room takes one.
// Smaller, a full queue is filled a text at a time, every waiting connection woken for each;
// half a small queue, a connection that waits for room is woken once for half of it, not
// once for every sixteenth (one sender under a full machine: 1.60 M/s then, 1.79 now).
size_t queuePiece(const Utilities::ByteBudget& queued);

// Where a handler's messages go: a Receiver's queue of batches, or a caller's own queue of
// messages, to which a batch goes parsed. Copies of a handler share it; any thread.
class Outlet {
 public:
  explicit Outlet(Utilities::BlockingQueue<Message>* messages) : messages_(messages) {}
  explicit Outlet(Utilities::BlockingQueue<Received>* received) : received_(received) {}
  void enQ(Message msg) const;
  void enQ(MessageTexts batch) const;
  // Whether what is queued counts against queueBytes: only a Receiver gives it back.
  bool counted() const { return received_ != nullptr; }

 private:
  Utilities::BlockingQueue<Message>* messages_ = nullptr;
  Utilities::BlockingQueue<Received>* received_ = nullptr;
};

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;

  Utilities::BlockingQueue<Received>* queue() { return &queue_; }
  // The next message, waiting until `until` (without one: for ever), its turn among callers
  // included; a batch's charge goes back to `queued` once it is all handed out.
  std::optional<Message> take(std::optional<Clock::time_point> until,
                              Utilities::ByteBudget& queued);

 private:
  // The turn to take; not a timed mutex, which not every race detector follows.
  bool takeTurn(std::optional<Clock::time_point> until);
  void giveTurn();

  Utilities::BlockingQueue<Received> queue_;
  std::atomic<bool> taking_{false};
  std::atomic<unsigned> turnWaiters_{0};
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  std::string texts_;  // of a batch taken off the queue, from textsAt_ on not yet handed out
  size_t textsAt_ = 0;
  std::shared_ptr<const std::string> peer_;  // the identity its connection proved, or null
  size_t handedOut_ = 0;  // of the batch's queue charge, given back when it is all handed out
};

}  // namespace MsgPassingCommunication::Receiving
