#pragma once

// A connection's read buffer, held against the memory budget. One per connection, used by the
// thread that serves it; it owns its bytes and what they hold of ReceiveLimits::memory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/Receiver.h"
#include "sockets/Socket.h"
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
  BrokenFrame
};

// A connection's first buffer: one page, as most connections are quiet, and the part of it
// that the memory budget does not count. It grows for a long message text, up to the limit on
// one, and for a busy stream, up to KeptRead, both as the budget allows.
constexpr size_t InitialRead = size_t{4} * 1024;
// A buffer grown beyond this for a long text is given back once the text has been taken;
// one up to it is kept, so a busy stream or one of medium messages reads in large pieces.
constexpr size_t KeptRead = size_t{64} * 1024;

// Bytes read off the connection and not yet taken, in [begin, end) of `bytes`: each message
// text is taken where it lies, and bytes past it wait for the next read, so a connection is
// read in large pieces and only by the thread serving it. The bytes beyond the first page are
// held against the shared memory budget; copies start empty.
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
  // One read. `partial`: a text or block is under way, since `since` (set on the first call).
  Ending fill(Sockets::Socket& socket, bool partial, Clock::time_point& since);
  // Before a read: what a long text held goes back, a busy stream's buffer grows, a partial
  // text moves to the front and gets room to grow (waiting for budget until its deadline).
  Ending makeRoom(Clock::time_point until);
  // Changes the buffer's size, holding its bytes beyond the first page against the budget;
  // false when they could not be had by `until`.
  bool resize(size_t size, Clock::time_point until = Clock::time_point::min());
  size_t held() const { return end - begin; }

  ReceiveLimits* limits_;
  Utilities::PageBuffer bytes;
  size_t reserved = 0;  // of the memory budget, for `bytes`
  size_t begin = 0;
  size_t end = 0;
  size_t scanned = 0;     // held bytes known to hold no message end
  bool filledUp = false;  // the last read took all the room there was: a busy stream
  std::uint64_t received_ = 0;
};

// The next message text off `socket`, as ReadBuffer::next takes it, into `ending`; a text the
// peer cut off by closing is dropped (with a debug-log line naming the connection `who`) and
// reads as empty, as does any text not taken.
std::string_view nextText(ReadBuffer& in, Sockets::Socket& socket, Ending& ending,
                          const std::string& who);

template <typename Sink>
bool ReadBuffer::take(Sockets::Socket& sock, size_t n, Sink&& sink) {
  scanned = 0;
  Clock::time_point since{};
  while (n > 0) {
    if (held() == 0) {
      why = fill(sock, true, since);
      if (why != Ending::None) return false;
      continue;
    }
    const size_t piece = std::min(n, held());
    sink(bytes.data() + begin, piece);
    begin += piece;
    n -= piece;
  }
  sock.progressed();
  return true;
}

}  // namespace MsgPassingCommunication::Receiving
