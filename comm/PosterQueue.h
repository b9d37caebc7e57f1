#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "message/Message.h"
#include "support/ShortLock.h"

// The queue between posters and the send thread. Posters, on any thread, push one small record
// per message; the send thread takes the whole queue at once. The texts of plain messages, made
// on the posters' threads, travel in one buffer beside the records, so passing a message
// allocates nothing. It owns the records, their buffer, and the waits of owners in
// Sender::connect, which the send thread pairs with the Connect records by their order.
namespace MsgPassingCommunication::Sending {

// A posted message as the send thread needs it: plain messages already in their text form. The
// queue holds one per message, so it stays small: a plain message's bytes lie in the queue's
// buffer, or beside the record while it waits.
struct Outgoing {
  enum class Kind : unsigned char { Text, File, Quit, Connect };
  Kind kind = Kind::Text;
  bool verbose = false;
  // Holds chargeFor(its size) of its destination's bound; a flag, so that the record, of which
  // the queue holds one per message, does not grow.
  bool charged = false;
  std::string to;     // the "to" attribute as written
  size_t textAt = 0;  // Text, in the queue: where its bytes lie in the batch
  size_t textSize = 0;
  std::unique_ptr<Message> msg;  // File, Quit and verbose messages: the message itself
};

// The message, from `o` itself or, for a plain one, from its `text`.
inline Message messageOf(Outgoing& o, std::string_view text) {
  return o.msg ? std::move(*o.msg) : Message::fromString(text);
}

// An owner waiting in Sender::connect; answered once, by the send thread or at its end.
struct ConnectWait {
  std::string to;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool connected = false;
  void answer(bool yes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    connected = yes;
    answered.notify_all();
  }
};

class PosterQueue {
 public:
  void push(Outgoing o, std::string_view text);
  // A Connect record and the wait it answers, in the same order as every other such pair.
  void pushConnect(Outgoing o, std::shared_ptr<ConnectWait> wait);
  // Swaps the queue and its buffer with `out` and `bytes`, which come back empty.
  size_t takeAll(std::vector<Outgoing>& out, std::string& bytes);
  // The wait of the oldest Connect record taken and not yet answered for.
  std::shared_ptr<ConnectWait> takeConnectWait();

 private:
  Utilities::ShortLock lock_;  // posters and the send thread meet on it at every post
  std::vector<Outgoing> items_;
  std::string bytes_;
  std::mutex connectsMutex_;
  std::deque<std::shared_ptr<ConnectWait>> connects_;
};

}  // namespace MsgPassingCommunication::Sending
