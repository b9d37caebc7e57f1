#include "comm/ReadBuffer.h"

#include <algorithm>
#include <cstring>

#include "message/MessageText.h"
#include "support/CoarseClock.h"
#include "support/Logger.h"
#include "support/Processor.h"

namespace MsgPassingCommunication::Receiving {

namespace {

using Sockets::Socket;
using Utilities::ByteBudget;

// A read this large comes from a peer that streams.
constexpr size_t kStreamRead = size_t{16} * 1024;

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
    waking_ = quiet_ = false;
    why = Ending::None;
    stamped_ = Clock::time_point();
    limits_ = other.limits_;
  }
  return *this;
}

bool ReadBuffer::resize(size_t size, Clock::time_point until) {
  // All of the buffer beyond the first page: its sizes are pages, doubled as a text grows.
  const size_t wanted = size > InitialRead ? size - InitialRead : 0;
  ByteBudget& budget = limits_->memory;
  if (wanted > reserved) {
    const size_t more = wanted - reserved;
    // A busy stream grows only into room there is now; a text waits, in the lane if it can.
    const bool got = until == Clock::time_point::min() ? budget.tryTake(more)
                                                       : budget.takeInLane(more, until, lane_);
    if (!got) return false;
    reserved = wanted;
  }
  bytes.resize(size);  // on failure the reservation stays, to be given back with the buffer
  if (wanted < reserved) {
    budget.give(reserved - wanted);
    reserved = wanted;
  }
  if (reserved == 0) budget.leaveLane(lane_);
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
  Progress under;
  while (!takeWhole(text)) {
    if (scanned == maxText()) return Ending::TooLong;
    const Ending got = fill(sock, held() > 0, under);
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
    // What a long message text, or one that needed the lane, made us hold goes back once it
    // has been taken.
    if (lane_ || bytes.size() < InitialRead || bytes.size() > KeptRead) {
      resize(InitialRead);
    } else if (filledUp && bytes.size() < KeptRead) {
      resize(std::min(2 * bytes.size(), KeptRead));  // only if the budget has room now
    }
    return Ending::None;
  }
  if (bytes.size() - end >= bytes.size() / 2) return Ending::None;
  // Move a partial text to the front, and give it room to grow once it fills the buffer: so
  // it never holds more than twice its length.
  if (begin > 0) {
    std::memmove(bytes.data(), bytes.data() + begin, held());
    end -= begin;
    begin = 0;
  }
  const size_t most = maxText();
  if (end == bytes.size() && bytes.size() < most) {
    // Waits for budget that other connections give back, until the text's own deadline.
    if (!resize(std::min(2 * bytes.size(), most), until)) {
      return limits_->memory.closed() ? Ending::Closed : Ending::NoMemory;
    }
  } else if (filledUp && bytes.size() < KeptRead) {
    resize(std::min(2 * bytes.size(), KeptRead));  // a busy stream, if the budget has room now
  }
  return Ending::None;
}

Ending ReadBuffer::fill(Socket& sock, bool partial, Progress& under) {
  // Told first: the listener may close a connection that waits with nothing under way.
  sock.underWay(partial);
  const std::chrono::milliseconds idle = limits_->options.idleTimeout;
  const bool timed = idle.count() > 0;
  // A text or block under way must be whole within the idle time-out of its first read, and
  // come at the minimum rate.
  if (partial && (timed || paceCheck().count() > 0)) {
    // Per read, and a read may bring a block or less: the coarse clock, good to milliseconds.
    const Clock::time_point now = Utilities::coarseNow();
    if (under.since == Clock::time_point()) under.since = now;
    const Ending ending = late(under, now);
    if (ending != Ending::None) return ending;
  }
  const Ending room = makeRoom(timed ? under.since + idle : Clock::time_point::max());
  if (room != Ending::None) return room;
  const size_t free = bytes.size() - end;
  if (partial) sock.pace(under.since, under.got);  // at the cap, a drip may be cut
  const int got = receive(sock, free, partial, under);
  // A stream, read where a send thread of this process last wrote: the kernel wakes a reader
  // where its writer runs. Off that processor, so the two do not take turns on it.
  if (got >= static_cast<int>(kStreamRead)) {
    Utilities::Processor::stepOffIfWokenHere(Utilities::Processor::lastHandOff());
  }
  if (partial) sock.paceEnds();
  if (got < 0 && (timed || waking_ || quiet_) &&
      Sockets::Platform::wouldBlock(Sockets::Platform::lastError())) {
    // The read's time-out: a connection that brings nothing is idle; one under way is
    // looked at again against its deadline.
    return woke(sock, partial);
  }
  if (got <= 0) return Ending::Closed;
  end += static_cast<size_t>(got);
  received_ += static_cast<std::uint64_t>(got);
  under.got += static_cast<std::uint64_t>(got);
  filledUp = static_cast<size_t>(got) == free;
  return Ending::None;
}

std::chrono::milliseconds ReadBuffer::paceCheck() const {
  const ReceiveOptions& o = limits_->options;
  if (o.minimumRate == 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds every = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::max(o.minimumRateGrace, std::chrono::milliseconds(1)));
  if (o.idleTimeout.count() > 0) every = std::min(every, o.idleTimeout);
  return every;
}

Ending ReadBuffer::late(const Progress& under, Clock::time_point now) const {
  const ReceiveOptions& o = limits_->options;
  if (o.idleTimeout.count() > 0 && now - under.since >= o.idleTimeout) return Ending::Stalled;
  if (o.minimumRate == 0 || under.waited < o.minimumRateGrace) return Ending::None;
  const double seconds = std::chrono::duration<double>(under.waited).count();
  return static_cast<double>(under.got) < static_cast<double>(o.minimumRate) * seconds
             ? Ending::TooSlow
             : Ending::None;
}

std::chrono::milliseconds ReadBuffer::tick() const {
  const std::chrono::milliseconds pace = paceCheck();
  if (pace.count() > 0) return pace;
  const std::chrono::milliseconds idle = limits_->options.idleTimeout;
  return idle.count() > 0 ? std::min<std::chrono::milliseconds>(std::chrono::seconds(1), idle)
                          : idle;
}

int ReadBuffer::receive(Socket& sock, size_t free, bool partial, Progress& under) {
  const std::chrono::milliseconds every = tick();
  if (every.count() == 0) return sock.recvStream(free, bytes.data() + end);
  // Set once and kept while texts follow each other, so a busy stream pays nothing for it.
  if (!waking_ && !quiet_) {
    sock.setReceiveTimeout(every);
    waking_ = true;
  }
  if (!partial) {
    const int got = sock.recvStream(free, bytes.data() + end);
    if (got > 0) quiet_ = false;  // the next read wakes at the tick again
    return got;
  }
  const Clock::time_point before = Utilities::coarseNow();
  const int got = sock.recvStream(free, bytes.data() + end);
  under.waited += Utilities::coarseNow() - before;
  return got;
}

Ending ReadBuffer::woke(Socket& sock, bool partial) {
  if (partial) return Ending::None;
  if (quiet_ || !waking_) return Ending::Idle;
  // Quiet for a tick with nothing under way: the buffer's pages go back to the system while
  // the connection waits out the rest of its idle time-out, so idle connections hold none.
  if (held() == 0) bytes.dropPages();
  const std::chrono::milliseconds idle = limits_->options.idleTimeout;
  const std::chrono::milliseconds rest = idle.count() > 0 ? idle - tick() : idle;
  if (idle.count() > 0 && rest.count() <= 0) return Ending::Idle;
  sock.setReceiveTimeout(rest);  // 0: no idle time-out, the read waits for good
  waking_ = false;
  quiet_ = true;
  return Ending::None;
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool MemoryCharge::hold(size_t n, Clock::time_point until) {
  constexpr size_t page = 4096;
  const size_t wanted = (n + page - 1) / page * page;
  if (budget_ == nullptr || wanted <= held_) return true;
  const size_t more = wanted - held_;
  if (!budget_->tryTake(more) && !budget_->take(more, until)) return false;
  held_ = wanted;
  return true;
}

void MemoryCharge::release() {
  if (budget_ != nullptr) budget_->give(held_);
  held_ = 0;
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
