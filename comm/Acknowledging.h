#pragma once

// Acknowledged delivery on the wire, for both sides (PROTOCOL.md, "Acknowledged delivery").
// A receiver that acknowledges says so first, on every connection it accepts; a sender that
// wants acknowledgements waits for that, then opens its stream with a hello naming itself and
// the number of the first unit it sends. Units are numbered by their place in the stream, from
// that number on: a message is one unit, and each header of a file (with its block) is one. The
// receiver writes back, on the same connection, one line per acknowledgement: "ack:N" when
// every unit up to N is in its receive queue (or, for a file's block, on its way to the disk),
// "dropped:N reason" when it took the file that ends at unit N and dropped it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "comm/FileSaver.h"
#include "sockets/Socket.h"
#include "support/Digest.h"

namespace MsgPassingCommunication::Acknowledging {

constexpr std::string_view ReceiverHello = "msgpass:acknowledges\n\n";
constexpr std::string_view SenderHelloStart = "msgpass:acknowledged\n";
// The longest line a receiver writes back: a dropped file's reason is cut to fit.
constexpr size_t LongestLine = 512;

std::string senderHello(const std::string& sender, uint64_t first);
// Whether `text` is a sender's hello, and then who sent it and its first unit.
bool readSenderHello(std::string_view text, std::string& sender, uint64_t& first);

std::string ackLine(uint64_t unit);
std::string droppedLine(uint64_t unit, const std::string& reason);

// One line the receiver wrote back, without its newline.
struct BackLine {
  enum class Kind { Ack, Dropped, Broken } kind = Kind::Broken;
  uint64_t unit = 0;
  std::string reason;
};
BackLine readBackLine(std::string_view line);

// Receiving: a file that a lost connection cut, kept for its sender to go on with: its part
// file, and how far it was taken.
struct KeptFile {
  std::unique_ptr<FileSaver> saver;
  std::string name;    // its "sendingFile"
  uint64_t first = 0;  // the unit of its first frame
  uint64_t last = 0;   // of the last frame taken, all its bytes written
  uint64_t bytes = 0;  // of the blocks taken
};

// Receiving: the last unit this Comm took from each sender, so that a unit sent again is
// dropped, which connection speaks for the sender now, and the file of the sender that a lost
// connection cut. A sender's new connection takes over from its old one: the old one is shut
// down, and a file it was in the middle of is handed over (waited for, a moment at most);
// texts the old one still reads go nowhere, as they come again on the new one. Bounded: past
// MostSenders, the sender heard from least recently is forgotten, and what it sends again is
// then taken again; past MostKept kept files, the oldest is dropped. Shared by the connections
// of a Receiver; any thread.
class Senders {
 public:
  static constexpr size_t MostSenders = 1024;
  static constexpr size_t MostKept = 64;
  static constexpr auto HandOver = std::chrono::seconds(2);

  ~Senders();
  uint64_t newToken() { return tokens_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The connection `token` (served on `slot`) speaks for `sender` from now on, its stream
  // going on at unit `first`: returns the last unit taken from it, at least first - 1 (a
  // sender that goes on past what was taken gave up on the rest, and its kept file goes).
  uint64_t join(const std::string& sender, uint64_t first, uint64_t token,
                std::weak_ptr<Sockets::ConnectionSlot> slot);
  // If `token` still speaks for `sender`: runs `take`, under the table's lock so that no other
  // connection of the sender queues meanwhile, records every unit up to `upTo` as taken, and
  // returns true. `midFile`: taken up to a block of a file that goes on.
  template <class Take>
  bool commit(const std::string& sender, uint64_t token, uint64_t upTo, Take&& take,
              bool midFile = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = ownedBy(sender, token);
    if (entry == nullptr) return false;
    take();
    if (upTo > entry->last) entry->last = upTo;
    entry->used = ++uses_;
    settle(*entry, midFile);
    return true;
  }
  // The connection is done with the sender's stream; `kept`, if any, waits for the next one.
  void release(const std::string& sender, uint64_t token, std::unique_ptr<KeptFile> kept);
  // The kept file that a frame of `name` at unit `unit` goes on with, if there is one.
  std::unique_ptr<KeptFile> resume(const std::string& sender, uint64_t token, uint64_t unit,
                                   const std::string& name);
  // Drops every kept file (the Receiver stops).
  void clear();
  size_t size() const;

 private:
  struct Entry {
    uint64_t last = 0;
    uint64_t owner = 0;
    uint64_t used = 0;
    bool busy = false;  // its owner is in the middle of a file
    std::weak_ptr<Sockets::ConnectionSlot> slot;
    std::unique_ptr<KeptFile> kept;
  };
  Entry* ownedBy(const std::string& sender, uint64_t token);
  void settle(Entry& entry, bool midFile);
  void makeRoom();
  void keptRoom();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t uses_ = 0;
  std::atomic<uint64_t> tokens_{0};
};

}  // namespace MsgPassingCommunication::Acknowledging
