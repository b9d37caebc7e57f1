#pragma once

// A connection's read buffer, held against the memory budget. One per connection, used by the
// thread that serves it; it owns its bytes and what they hold of ReceiveLimits::memory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "comm/Receiver.h"
#include "sockets/Socket.h"
#include "support/ByteBudget.h"
#include "support/CoarseClock.h"
#include "support/PageBuffer.h"

namespace MsgPassingCommunication::Receiving {

// Why the last text or block could not be taken.
enum class Ending {
  None,
  Closed,
  TooLong,
  Idle,
  Stalled,
  NoMemory,
  TooManyAttributes,
  BrokenFrame,
  TooSlow
};

// A connection's first buffer: one page, as most connections are quiet, and the part of it
// that the memory budget does not count. It grows for a long message text, up to the limit on
// one, and for a busy stream, up to KeptRead, both as the budget allows.
constexpr size_t InitialRead = size_t{4} * 1024;
// A buffer grown beyond this for a long text is given back once the text has been taken;
// one up to it is kept, so a busy stream or one of medium messages reads in large pieces.
constexpr size_t KeptRead = size_t{64} * 1024;

// Bytes held against a memory budget while this lives, for what a connection keeps beside its
// read buffer (a file's headers and their parsed copies, say); in whole pages. Movable.
class MemoryCharge {
 public:
  using Clock = std::chrono::steady_clock;
  MemoryCharge() = default;
  explicit MemoryCharge(Utilities::ByteBudget& budget) : budget_(&budget) {}
  MemoryCharge(MemoryCharge&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { release(); }

  // Holds at least `n` bytes in all, waiting for room until `until`; false when it cannot.
  bool hold(size_t n, Clock::time_point until);
  size_t held() const { return held_; }
  bool counted() const { return budget_ != nullptr; }

 private:
  void release();
  Utilities::ByteBudget* budget_ = nullptr;
  size_t held_ = 0;
};

// Bytes read off the connection and not yet taken, in [begin, end) of `bytes`: each message
// text is taken where it lies, and bytes past it wait for the next read, so a connection is
// read in large pieces and only by the thread serving it. The buffer beyond the first page is
// held against the shared memory budget, all of it: it doubles once a text fills it, so a text
// holds at most twice its length. A text that finds the budget's open room short goes into its lane
// (see ByteBudget) or waits for room until its deadline; it leaves the lane once taken.
// A text or block under way is cut when its reads, after waiting for the peer for
// ReceiveOptions::minimumRateGrace, brought fewer bytes a second than minimumRate; while one
// is, reads wake at least every second to look. Copies start empty.
class ReadBuffer {
 public:
  explicit ReadBuffer(ReceiveLimits* limits) : limits_(limits) {}
  ReadBuffer(const ReadBuffer& other) : limits_(other.limits_) {}
  ReadBuffer& operator=(const ReadBuffer& other);
  ~ReadBuffer() { resize(0); }

  // Takes the next message text if it lies here whole, without reading.
  bool takeWhole(std::string_view& text);
  // Takes the next message text, reading as needed; `text` stays valid until the next read.
  // On None it is whole; on Closed it is what came before the connection ended, maybe
  // nothing; otherwise nothing is taken.
  Ending next(Sockets::Socket& socket, std::string_view& text);
  // Passes the next `n` bytes to `sink(data, size)` in pieces; false, after passing what
  // came, when they did not all come (`why` says why).
  template <typename Sink>
  bool take(Sockets::Socket& socket, size_t n, Sink&& sink);
  // The longest message text (or file block).
  size_t maxText() const;
  // Whether part of a text or block is here, read but not taken.
  bool holdsPart() const { return end > begin; }
  // Bytes read off the connection so far.
  std::uint64_t received() const { return received_; }
  Ending why = Ending::None;

 private:
  using Clock = std::chrono::steady_clock;
  // Of a text or block under way.
  struct Progress {
    Clock::time_point since{};  // its first read
    Clock::duration waited{};   // in reads, for the peer
    std::uint64_t got = 0;      // by its reads
  };
  // One read. `partial`: a text or block is under way (`under`, started on the first call).
  Ending fill(Sockets::Socket& socket, bool partial, Progress& under);
  // Whether the text under way is past its deadline, or too slow.
  Ending late(const Progress& under, Clock::time_point now) const;
  // How often a read wakes while a text is under way; zero when no rate is kept to.
  std::chrono::milliseconds paceCheck() const;
  // A read of up to `free` bytes; one under way is timed, and wakes to be looked at.
  int receive(Sockets::Socket& socket, size_t free, bool partial, Progress& under);
  // How often reads wake, while not quiet: paceCheck(), or else at most every second within
  // the idle time-out; zero for neither.
  std::chrono::milliseconds tick() const;
  // A read that woke with nothing: Idle, or None when it only woke to look (quiet after a
  // tick with nothing under way: the pages go, and the read waits out the idle time-out).
  Ending woke(Sockets::Socket& socket, bool partial);
  // Before a read: what a long text held goes back, a busy stream's buffer grows, a partial
  // text moves to the front and gets room to grow (waiting for budget until its deadline).
  Ending makeRoom(Clock::time_point until);
  // Changes the buffer's size, holding its bytes beyond the first page against the budget;
  // false when they could not be had by `until`.
  bool resize(size_t size, Clock::time_point until = Clock::time_point::min());
  size_t held() const { return end - begin; }

  ReceiveLimits* limits_;
  bool lane_ = false;    // in the memory budget's lane
  bool waking_ = false;  // the read's time-out is tick()
  bool quiet_ = false;   // the pages are dropped; the read's time-out is the idle time-out's rest
  Utilities::PageBuffer bytes;
  size_t reserved = 0;  // of the memory budget, for `bytes`
  size_t begin = 0;
  size_t end = 0;
  size_t scanned = 0;     // held bytes known to hold no message end
  bool filledUp = false;  // the last read took all the room there was: a busy stream
  std::uint64_t received_ = 0;
  Clock::time_point stamped_;  // when take last told the socket of progress (coarse)
};

// The next message text off `socket`, as ReadBuffer::next takes it, into `ending`; a text the
// peer cut off by closing is dropped (with a debug-log line naming the connection `who`) and
// reads as empty, as does any text not taken.
std::string_view nextText(ReadBuffer& in, Sockets::Socket& socket, Ending& ending,
                          const std::string& who);

template <typename Sink>
bool ReadBuffer::take(Sockets::Socket& sock, size_t n, Sink&& sink) {
  scanned = 0;
  Progress under;
  while (n > 0) {
    if (held() == 0) {
      why = fill(sock, true, under);
      if (why != Ending::None) return false;
      continue;
    }
    const size_t piece = std::min(n, held());
    sink(bytes.data() + begin, piece);
    begin += piece;
    n -= piece;
  }
  // A file brings a block a kilobyte: the stamp, on the fine clock, once a coarse tick.
  const Clock::time_point tick = Utilities::coarseNow();
  if (tick != stamped_) {
    stamped_ = tick;
    sock.progressed();
  }
  return true;
}

}  // namespace MsgPassingCommunication::Receiving
