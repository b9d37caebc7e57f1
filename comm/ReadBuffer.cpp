#include "comm/ReadBuffer.h"

#include <algorithm>
#include <cstring>

#include "message/MessageText.h"
#include "support/Logger.h"

namespace MsgPassingCommunication::Receiving {

namespace {

using Sockets::Socket;
using Utilities::ByteBudget;

// One past the empty line that ends the message text at `text`, or 0 when its first `n` bytes
// (at least one) hold none. The first `scanned` bytes are known to hold none.
size_t messageEnd(const char* text, size_t n, size_t scanned) {
  const size_t end = MessageText::end(std::string_view(text, n), scanned);
  return end == std::string_view::npos ? 0 : end;
}

}  // namespace

ReadBuffer& ReadBuffer::operator=(const ReadBuffer& other) {
  if (this != &other) {
    resize(0);
    begin = end = scanned = 0;
    reserved = 0;
    filledUp = false;
    why = Ending::None;
    limits_ = other.limits_;
  }
  return *this;
}

bool ReadBuffer::resize(size_t size, Clock::time_point until) {
  const auto counted = [](size_t n) { return n > InitialRead ? n - InitialRead : 0; };
  // A text that outgrows KeptRead holds the budget for the longest text at once: one that has
  // it never waits for more, so texts that wait hold little, and waiting ones cannot keep each
  // other from finishing.
  const size_t wanted = size > KeptRead ? counted(maxText()) : counted(size);
  ByteBudget& budget = limits_->memory;
  if (wanted > reserved) {
    const size_t more = wanted - reserved;
    if (!budget.tryTake(more) && (until == Clock::time_point::min() || !budget.take(more, until)))
      return false;
    reserved = wanted;
  }
  bytes.resize(size);  // on failure the reservation stays, to be given back with the buffer
  if (wanted < reserved) {
    budget.give(reserved - wanted);
    reserved = wanted;
  }
  return true;
}

size_t ReadBuffer::maxText() const {
  const size_t most = limits_->options.maxMessageBytes;
  return most == 0 ? ReceiveOptions().maxMessageBytes : most;
}

bool ReadBuffer::takeWhole(std::string_view& text) {
  if (held() == 0) return false;
  const char* start = bytes.data() + begin;
  const size_t look = std::min(held(), maxText());
  const size_t length = messageEnd(start, look, scanned);
  if (length == 0) {
    scanned = look;
    return false;
  }
  text = std::string_view(start, length);
  begin += length;
  scanned = 0;
  return true;
}

Ending ReadBuffer::next(Socket& sock, std::string_view& text) {
  Clock::time_point since{};
  while (!takeWhole(text)) {
    if (scanned == maxText()) return Ending::TooLong;
    const Ending got = fill(sock, held() > 0, since);
    if (got == Ending::Closed) {
      text = held() == 0 ? std::string_view() : std::string_view(bytes.data() + begin, held());
      begin = end;
      scanned = 0;
      return Ending::Closed;
    }
    if (got != Ending::None) return got;
  }
  return Ending::None;
}

Ending ReadBuffer::makeRoom(Clock::time_point until) {
  if (held() == 0) {
    begin = end = 0;
    // What a long message text made us hold goes back once it has been taken.
    if (bytes.size() < InitialRead || bytes.size() > KeptRead) {
      resize(InitialRead);
    } else if (filledUp && bytes.size() < KeptRead) {
      resize(std::min(2 * bytes.size(), KeptRead));  // only if the budget has room now
    }
    return Ending::None;
  }
  if (bytes.size() - end >= bytes.size() / 2) return Ending::None;
  // Move a partial text to the front, and give it room to grow when it already fills half.
  std::memmove(bytes.data(), bytes.data() + begin, held());
  end -= begin;
  begin = 0;
  const size_t most = maxText();
  if (end > bytes.size() / 2 && bytes.size() < most) {
    // Waits for budget that other connections give back, until the text's own deadline.
    if (!resize(std::min(2 * bytes.size(), most), until)) {
      return limits_->memory.closed() ? Ending::Closed : Ending::NoMemory;
    }
  }
  return Ending::None;
}

Ending ReadBuffer::fill(Socket& sock, bool partial, Clock::time_point& since) {
  const std::chrono::milliseconds idle = limits_->options.idleTimeout;
  const bool timed = idle.count() > 0;
  // A text or block under way must be whole within the idle time-out of its first read; a
  // read waits at most that long, so a stalled one ends within twice the time-out.
  if (partial && timed) {
    const Clock::time_point now = Clock::now();
    if (since == Clock::time_point()) {
      since = now;
    } else if (now - since >= idle) {
      return Ending::Stalled;
    }
  }
  const Ending room = makeRoom(timed ? since + idle : Clock::time_point::max());
  if (room != Ending::None) return room;
  const size_t free = bytes.size() - end;
  sock.underWay(partial);  // the listener may close a connection that waits with nothing
  const int got = sock.recvStream(free, bytes.data() + end);
  if (got < 0 && timed && Sockets::Platform::wouldBlock(Sockets::Platform::lastError())) {
    // The read's time-out: a connection that brings nothing is idle; one under way is
    // looked at again against its deadline.
    return partial ? Ending::None : Ending::Idle;
  }
  if (got <= 0) return Ending::Closed;
  end += static_cast<size_t>(got);
  received_ += static_cast<std::uint64_t>(got);
  filledUp = static_cast<size_t>(got) == free;
  return Ending::None;
}

std::string_view nextText(ReadBuffer& in, Socket& socket, Ending& ending, const std::string& who) {
  std::string_view text;
  ending = in.next(socket, text);
  if (ending == Ending::None) return text;
  if (ending == Ending::Closed && !text.empty()) {
    // Its end never came, so it is not the message the peer meant: drop it.
    Utilities::DebugLog::write("\n  -- " + who + " dropped a message cut off by its peer after " +
                               std::to_string(text.size()) + " bytes");
  }
  return {};
}

}  // namespace MsgPassingCommunication::Receiving
