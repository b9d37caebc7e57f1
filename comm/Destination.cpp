#include "comm/Destination.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "comm/Acknowledging.h"
#include "comm/FilePaths.h"
#include "comm/SendBudgets.h"
#include "comm/SendReports.h"
#include "filesystem/Path.h"
#include "support/Logger.h"
#include "support/Processor.h"
#include "support/StringHelpers.h"
#include "support/SystemError.h"

namespace MsgPassingCommunication::Sending {

using Sockets::SocketConnecter;
using Utilities::DebugLog;

namespace {

// Bytes of acknowledged messages a connection may keep before it drops them.
constexpr size_t kKeptSlack = 1024;
// What an idle connection may keep without giving back the room around it.
constexpr size_t kKeptSmall = size_t{8} * 1024;
// How much one destination may write before the others get their turn.
constexpr size_t kTurnBytes = size_t{4} * 1024 * 1024;
// What a destination may write back on one connection before it is no longer read.
constexpr uint64_t kHeardBackBytes = uint64_t{64} * 1024;

std::string millis(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

FileSystem::Descriptor openToSend(const Message& msg, std::string& fileSpec) {
  fileSpec = FileSystem::Path::fullPath(FilePaths::shared().sendPath + "/" + msg.file());
  std::error_code ignored;
  if (msg.file().empty() || !std::filesystem::is_regular_file(fileSpec, ignored)) return {};
  int fd = -1;
  do {
    fd = ::open(fileSpec.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileSystem::Descriptor(fd);
}

Destination::Destination(Endpoint e, SendContext& ctx, Utilities::ByteBudget* b, PeerTally& t)
    : ep(std::move(e)), text(ep.toString()), context(ctx), budget(b), tally(t) {}

void Destination::report(Message msg, SendError error, const std::string& reason) {
  context.reports->failure(std::move(msg), error, reason, &tally);
}

// ---- Connecting

void Destination::waitForRoom() {
  if (!waitingForRoom) deadline = Clock::now() + context.connectLimit();
  waitingForRoom = true;
}

void Destination::prepareConnect() {
  waitingForRoom = false;
  DebugLog::write("\n  -- attempting to connect to new endpoint: " + text);
  blocked = false;
  shake.reset();
  sent.clear();
  heardBack = 0;
  deaf = false;
  // The kernel gives up on unacknowledged bytes as our write time-out does, instead of after
  // its many minutes of retransmissions, so a host that vanished mid-stream is noticed.
  conn.userTimeout(context.writeLimit());
  deadline = Clock::now() + context.connectLimit();  // the lookup counts against it
}

void Destination::connected() {
  if (!context.security) {
    ready();
    return;
  }
  shake = std::make_unique<Secure::Handshake>(context.security, Secure::Handshake::Role::Client,
                                              conn.handle());
  state = State::Securing;
  deadline = Clock::now() + context.handshakeLimit();
  DebugLog::write("\n  -- securing the connection to " + text);
  stepHandshake();  // the client speaks first
}

void Destination::stepHandshake() {
  switch (shake->step()) {
    case Secure::Handshake::Step::Done:
      conn.secure(shake->channel());
      shake.reset();
      ready();
      return;
    case Secure::Handshake::Step::WantRead:
      shakeWantsWrite = false;
      return;
    case Secure::Handshake::Step::WantWrite:
      shakeWantsWrite = true;
      return;
    case Secure::Handshake::Step::Failed:
      break;
  }
  notTrusted(shake->failure());
}

void Destination::notTrusted(const std::string& why) {
  const std::string reason = "cannot secure the connection to " + text + ": " + why;
  DebugLog::write("\n  -- " + reason);
  shake.reset();
  // Not tried again as a refused connect is: another try would meet the same refusal. The
  // next post starts afresh.
  backoff.end(Clock::now());
  context.reports->refused(text, ConnectionReason::NotTrusted, reason);
  fail(SendError::NotTrusted, reason);
}

void Destination::ready() {
  if (!context.acknowledged()) {
    opened();
    return;
  }
  state = State::Greeting;
  heard.clear();
  helloSent = false;
  deadline = Clock::now() + context.connectLimit();
  DebugLog::write("\n  -- waiting for " + text + " to say that it acknowledges");
  greet();  // it may have said so already
}

bool Destination::hear(size_t want) {
  char scratch[256];
  while (heard.size() < want) {
    const ssize_t n = conn.recvStream(sizeof(scratch), scratch);
    if (n < 0 && Sockets::Platform::wouldBlock(Sockets::Platform::lastError())) return true;
    if (n <= 0) return false;
    heard.append(scratch, static_cast<size_t>(n));
  }
  return true;
}

void Destination::greet() {
  using Acknowledging::ReceiverHello;
  // Refused for room, or stopping: tried again as a failed connect is.
  const std::string closed = text + " closed the connection before it said that it acknowledges";
  if (!helloSent) {
    if (!hear(ReceiverHello.size())) {
      lostAcknowledged(SendError::ConnectFailed, closed);
      return;
    }
    const size_t have = std::min(heard.size(), ReceiverHello.size());
    if (std::string_view(heard).substr(0, have) != ReceiverHello.substr(0, have)) {
      notAcknowledged(text + " does not acknowledge: it wrote something else first");
      return;
    }
    if (have < ReceiverHello.size()) return;
    heard.erase(0, ReceiverHello.size());
    // Alone on a new connection, so the kernel takes it whole.
    const std::string hello = Acknowledging::senderHello(context.instance, acknowledgedTo + 1);
    const ssize_t n = conn.sendAvailable(hello.size(), hello.data());
    if (n != static_cast<ssize_t>(hello.size())) {
      lostAcknowledged(SendError::WriteFailed, "writing to " + text + " failed");
      return;
    }
    helloSent = true;
  }
  // Its answer: how far it took this sender's units, on a lost connection too.
  if (!hear(Acknowledging::LongestLine)) {
    lostAcknowledged(SendError::ConnectFailed, closed);
    return;
  }
  const size_t end = heard.find('\n');
  if (end == std::string::npos) {
    if (heard.size() >= Acknowledging::LongestLine) notAcknowledged(text + " answered no hello");
    return;
  }
  const Acknowledging::BackLine line =
      Acknowledging::readBackLine(std::string_view(heard).substr(0, end));
  heard.erase(0, end + 1);
  if (line.kind != Acknowledging::BackLine::Kind::Ack || line.unit < acknowledgedTo ||
      line.unit > std::max(assignedTo, nextUnit - 1)) {
    notAcknowledged(text + " answered the hello with what is not an acknowledgement of it");
    return;
  }
  skipTaken(line.unit);
  opened();
  readLines();
}

void Destination::skipTaken(uint64_t upTo) {
  acknowledge(upTo);
  // What it had taken on the lost connection, and acknowledged there too late: not sent again.
  size_t give = 0;
  uint64_t count = 0;
  const bool tell = context.reports->tellsDeliveries();
  while (!waiting.empty() && waiting.front().unit != 0) {
    Waiting& w = waiting.front();
    if (w.o.kind == Outgoing::Kind::File) {
      if (upTo < w.unit + w.fromBlock) break;
      const uint64_t frames = FileFraming::framesOf(*w.o.msg);
      if (upTo - w.unit + 1 < frames) {
        w.fromBlock = upTo - w.unit + 1;  // goes on from the block after
        break;
      }
      if (tell) context.reports->delivered(*w.o.msg);
    } else {
      if (w.unit > upTo) break;
      if (w.o.charged) give += SendBudgets::chargeFor(budget, w.text.size());
      if (tell) context.reports->delivered(Message::fromString(w.text));
    }
    ++count;
    waiting.pop_front();
  }
  if (give != 0) budget->give(give);
  if (count != 0) tally.acknowledged.fetch_add(count, std::memory_order_relaxed);
  // Messages framed while it connected, with nothing to send again, have their units already.
  nextUnit = std::max(nextUnit, upTo + 1);
}

void Destination::notAcknowledged(const std::string& why) {
  DebugLog::write("\n  -- " + why);
  backoff.end(Clock::now());  // another try would meet the same receiver
  context.reports->refused(text, ConnectionReason::NotAcknowledged, why);
  fail(SendError::NotAcknowledged, why);
}

void Destination::opened() {
  state = State::Open;
  deadline = Clock::now() + context.writeLimit();
  waitedSince = Clock::now();
  // Sending again what a lost connection had not acknowledged, the tries end only once the
  // receiver acknowledges some of it: one that takes it and fails each time is not tried for
  // ever.
  if (!resending) backoff.end(Clock::now());
  DebugLog::write("\n  connected to " + text);
  answerConnects(true);
  context.reports->connected(text, tally);
}

bool Destination::begun(SocketConnecter::Progress outcome) {
  switch (outcome) {
    case SocketConnecter::Progress::Connected:
      connected();
      return state != State::Closed;
    case SocketConnecter::Progress::Pending:
      state = State::Connecting;
      return true;
    case SocketConnecter::Progress::Failed:
      break;
  }
  const bool lookupFailed = conn.lookupFailed();
  return connectFailed(
      lookupFailed ? SendError::NameLookup : SendError::ConnectFailed,
      (lookupFailed ? "cannot resolve " : "cannot connect to ") + text + ": " + conn.failureText(),
      !lookupFailed);
}

void Destination::finishConnect() {
  switch (conn.continueConnect()) {
    case SocketConnecter::Progress::Connected:
      connected();
      return;
    case SocketConnecter::Progress::Pending:
      return;  // on to the next resolved address
    case SocketConnecter::Progress::Failed:
      break;
  }
  connectFailed(SendError::ConnectFailed, "cannot connect to " + text + ": " + conn.failureText());
}

bool Destination::connectFailed(SendError error, const std::string& reason, bool retry) {
  DebugLog::write("\n can't connect");
  answerConnects(false);
  if (retry && retryLater(error, reason)) return false;
  fail(error, reason + triedFor());
  return false;
}

bool Destination::retryLater(SendError error, const std::string& reason) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point latest =
      context.stopping ? context.stoppedAt + context.active.stopGrace : Clock::time_point::max();
  if (!backoff.failed(now, context.active.reconnectWindow, latest)) return false;
  answerConnects(false);
  close(ConnectionReason::None);  // not open: tells nobody
  DebugLog::write("\n  -- will try " + text + " again");
  context.reports->retrying(text, reasonOf(error), reason);
  return true;
}

std::string Destination::triedFor() {
  const auto tried = backoff.end(Clock::now());
  if (!tried) return std::string();
  return " (tried for " + millis(std::chrono::duration_cast<std::chrono::milliseconds>(*tried)) +
         ")";
}

void Destination::answerConnects(bool connected) {
  for (auto& wait : connectWaits) wait->answer(connected);
  connectWaits.clear();
}

void Destination::checkDeadline(Clock::time_point now) {
  if (now < deadline) return;
  if (state == State::Connecting) {
    connectFailed(SendError::ConnectTimedOut,
                  "connect to " + text + " gave up after " + millis(context.connectLimit()));
  } else if (state == State::Greeting) {
    notAcknowledged(text + " did not say within " + millis(context.connectLimit()) +
                    " that it acknowledges: a receiver without acknowledged delivery?");
  } else if (state == State::Securing) {
    // A peer that does not speak the secured protocol (a plain receiver) may never answer.
    notTrusted("TLS handshake failed: not done within " + millis(context.handshakeLimit()));
  } else if (state == State::Resolving) {
    // Not tried again: the lookup may still be stuck, and another would only join it.
    fail(SendError::ConnectTimedOut, "the name lookup for " + text + " gave no answer within " +
                                         millis(context.connectLimit()));
  } else if (state == State::Closed && waitingForRoom) {
    waitingForRoom = false;
    fail(SendError::ConnectTimedOut,
         "no connection could be opened for " + text + " within " + millis(context.connectLimit()) +
             ": all " + std::to_string(context.active.maxConnections) + " are busy");
  } else if (state == State::Open && blocked) {
    // The kernel signals room only once a good part of its buffer is free; bytes that the
    // peer acknowledged meanwhile are progress all the same.
    const size_t left = conn.bytesUnacknowledged();
    if (context.progressed(unacknowledged, left)) {
      unacknowledged = left;
      deadline = now + context.writeLimit();
      return;
    }
    const std::string reason =
        text + " took no bytes for " + millis(context.writeLimit()) + "; connection cut";
    if (context.acknowledged()) {
      lostAcknowledged(SendError::WriteTimedOut, reason);
    } else {
      fail(SendError::WriteTimedOut, reason);
    }
  }
}

bool Destination::waitsTooLong(Clock::time_point now) const {
  return state == State::Open && context.acknowledged() && !held.empty() && !blocked &&
         now - waitedSince >= context.writeLimit();
}

void Destination::checkAcknowledgements(Clock::time_point now) {
  if (!waitsTooLong(now)) return;
  lostAcknowledged(SendError::WriteTimedOut, text + " acknowledged nothing for " +
                                                 millis(context.writeLimit()) + "; connection cut");
}

// ---- The open connection

void Destination::refresh() {
  if (state != State::Open || framing()) return;
  // The peer closed this idle connection (it stopped, or dropped idle connections); the
  // next bytes would vanish into it, so start afresh. One that is no longer read cannot tell,
  // so it is replaced once it holds nothing unacknowledged.
  if (deaf) {
    if (conn.bytesUnacknowledged() == 0) {
      close(ConnectionReason::None, "it wrote back too much; replaced by a new connection");
    }
  } else if (peerClosed()) {
    closedByPeer();
  }
}

void Destination::closedByPeer() {
  const std::string reason = text + " closed the connection";
  if (context.acknowledged() && holds()) {
    lostAcknowledged(SendError::WriteFailed, reason);
  } else {
    close(ConnectionReason::PeerClosed, reason);
  }
}

bool Destination::peerClosed() {
  // Small: every poster's stack and the send thread's reach here, and a page more on each
  // would cost a page a connection. Bounded, so a peer that streams at us cannot keep the
  // thread here.
  char scratch[512];
  for (int round = 0; round < 64; ++round) {
    // Through the secured stream, if any: it holds bytes of its own (its session tickets, a
    // close_notify), and the socket does not wait.
    const ssize_t n = conn.recvStream(sizeof(scratch), scratch);
    if (n == 0) return true;
    if (n < 0) return !Sockets::Platform::wouldBlock(Sockets::Platform::lastError());
    if (context.acknowledged()) {
      heard.append(scratch, static_cast<size_t>(n));
      if (!readLines()) return false;  // it failed the destination, which is closed now
      continue;
    }
    heardBack += static_cast<uint64_t>(n);
    if (heardBack > kHeardBackBytes) {
      // Reading a peer that keeps writing would keep this thread busy for nothing.
      deaf = true;
      DebugLog::write("\n  -- " + text + " writes back; its connection is no longer read");
      return false;
    }
  }
  return false;
}

void Destination::close(ConnectionReason why, const std::string& reason) {
  const bool wasOpen = state == State::Open;
  shake.reset();
  conn.shutDown();
  conn.close();
  state = State::Closed;
  if (wasOpen) context.reports->closed(text, why, reason);
}

void Destination::cut(std::vector<Message>& lost, ConnectionReason why, const std::string& reason) {
  const size_t left = conn.bytesUnacknowledged();
  const uint64_t upTo = writtenUpTo();
  const uint64_t acknowledged = upTo - std::min<uint64_t>(upTo, left);
  for (auto& s : sent) {
    // Acknowledged delivery reports from what it holds, not from what the kernel took.
    if (s.end <= acknowledged || context.acknowledged()) continue;
    if (s.file) {
      lost.push_back(std::move(*s.file));
    } else if (s.start >= base && s.end <= base + outPos) {
      lost.push_back(
          Message::fromString(std::string_view(out).substr(s.start - base, s.end - s.start)));
    }
  }
  sent.clear();
  if (left != 0 && conn.validState()) {
    // Closed with a reset, what is reported as lost cannot arrive later after all.
    Sockets::Platform::setResetOnClose(conn.handle());
  }
  close(why, reason);
}

// ---- Writing

void Destination::append(std::string_view bytes, bool charged) {
  const uint64_t start = base + out.size();
  out.append(bytes);
  inFlight.push_back({start, base + out.size(), charged, nullptr});
}

void Destination::appendHeld(std::string kept, bool charged) {
  append(kept, false);  // its charge goes with what is held
  holding();
  held.push_back({nextUnit, nextUnit, std::move(kept), nullptr, charged});
  ++nextUnit;
}

void Destination::write() {
  if (!framing()) deadline = Clock::now() + context.writeLimit();
  Utilities::Processor::noteHandOff();
  size_t turn = 0;
  for (;;) {
    ssize_t n = gatherFile();
    const bool gathered = n != kNotGathered;
    if (!gathered) {
      fill();
      if (outPos == out.size()) return;  // everything written
      const size_t offer = std::min(out.size() - outPos, kBatchBytes * 4);
      n = conn.sendAvailable(offer, out.data() + outPos);
      if (n > 0) outPos += static_cast<size_t>(n);
    }
    if (n < 0) {
      const int error = Sockets::Platform::lastError();
      if (gathered && error == EFAULT) {
        // Its pages past the new end are gone; the frame under way cannot be finished.
        fail(SendError::WriteFailed, "writing to " + text + " failed: \"" + file->message().file() +
                                         "\" became shorter while it was sent");
        return;
      }
      writeFailed(error);
      return;
    }
    if (n == 0) {
      blocked = true;
      unacknowledged = conn.bytesUnacknowledged();
      return;
    }
    tally.wrote(static_cast<size_t>(n));
    deadline = Clock::now() + context.writeLimit();
    if (!progress.empty()) reportProgress();
    settleWritten();
    turn += static_cast<size_t>(n);
    if (turn >= kTurnBytes) {
      context.moreToWrite = true;
      return;
    }
  }
}

ssize_t Destination::gatherFile() {
  // Only on a plain stream with nothing else before the file's frames: the bytes go from the
  // file's pages to the kernel, and the stream's offset moves on without them in `out`.
  if (!file || context.acknowledged() || !conn.gathers()) return kNotGathered;
  if (!file->midFrame()) {
    compact();
    if (!out.empty()) return kNotGathered;
  }
  iovec pieces[kGatheredPieces];
  const size_t count = file->gather(pieces, kGatheredPieces, kBatchBytes * 4);
  if (count == 0) return kNotGathered;
  const ssize_t n = conn.sendAvailable(pieces, count);
  if (n > 0) {
    file->took(static_cast<size_t>(n), base);
    base += static_cast<uint64_t>(n);
  }
  return n;
}

void Destination::writeFailed(int error) {
  const std::string reason = "writing to " + text + " failed: " + Utilities::systemError(error);
  if (error == ETIMEDOUT) {
    // The kernel's user time-out: the peer took nothing for the write time-out.
    fail(SendError::WriteTimedOut, reason);
  } else {
    connectionLost(reason);
  }
}

void Destination::settleWritten() {
  // Given back once a write, not once a message: posters and this thread share the count.
  size_t done = 0;
  uint64_t whole = 0;
  while (!inFlight.empty() && inFlight.front().end <= writtenUpTo()) {
    Written& w = inFlight.front();
    if (w.charged) done += SendBudgets::chargeFor(budget, w.end - w.start);
    sent.push_back({w.start, w.end, std::move(w.file)});
    inFlight.pop_front();
    ++whole;
  }
  if (done != 0) budget->give(done);
  if (whole != 0) tally.whole(whole);
}

void Destination::fill() {
  // Written bytes go, but not those of a message that is only partly written or not yet
  // acknowledged: a failure reports it from them.
  compact();
  if (outPos == out.size() && waiting.empty() && !file) return;
  while (out.size() - outPos < kBatchBytes) {
    if (file) {
      const bool finished = file->appendTo(out, kBatchBytes, base);
      if (context.acknowledged()) {
        nextUnit = fileUnit + file->frames();
        held.back().last = nextUnit - 1;
      }
      if (!finished) continue;
      const uint64_t end = base + out.size();
      inFlight.push_back({end, end, false, std::make_unique<Message>(std::move(file->message()))});
      file.reset();
      continue;
    }
    if (waiting.empty()) return;
    Outgoing o = std::move(waiting.front().o);
    std::string bytes = std::move(waiting.front().text);
    const uint64_t fromBlock = waiting.front().fromBlock;
    waiting.pop_front();
    if (o.kind == Outgoing::Kind::File) {
      openFile(o, fromBlock);
      continue;
    }
    if (context.acknowledged()) {
      appendHeld(std::move(bytes), o.charged);
    } else {
      append(bytes, o.charged);
    }
  }
}

void Destination::openFile(Outgoing& o, uint64_t fromBlock) {
  Message& msg = *o.msg;
  std::string fileSpec;
  FileSystem::Descriptor in = openToSend(msg, fileSpec);
  if (!in.valid()) {
    context.console->write("\n  can't open \"" + fileSpec + "\"");
    report(std::move(msg), SendError::FileUnreadable, "cannot open " + fileSpec);
    return;
  }
  Sender::ProgressHandler handler = context.reports->progressHandler();
  const bool tracked = static_cast<bool>(handler);
  if (tracked) {
    std::error_code ignored;
    const uint64_t size = std::filesystem::file_size(fileSpec, ignored);
    progress.push_back(
        {FileProgress{msg.file(), text, 0, ignored ? 0 : size}, std::move(handler), {}});
  }
  std::unique_ptr<Message> kept;
  if (context.acknowledged()) kept = std::make_unique<Message>(msg);
  file = std::make_unique<FileFraming::FileSource>(std::move(msg), std::move(in), *context.console);
  if (context.acknowledged() && !file->resumeAt(fromBlock, fileSpec)) {
    file.reset();
    if (tracked) progress.pop_back();
    report(std::move(*kept), SendError::FileUnreadable,
           fileSpec + " is shorter than the part of it already delivered");
    return;
  }
  if (tracked) file->track(&progress.back().marks);
  if (context.acknowledged()) {
    // Its last unit is at least the next one until its frames are counted.
    holding();
    held.push_back({nextUnit - fromBlock, nextUnit, {}, std::move(kept), false});
    fileUnit = nextUnit;
  }
}

void Destination::forgetAcknowledged() {
  if (!sent.empty()) {
    const uint64_t upTo = writtenUpTo();
    const uint64_t acknowledged = upTo - std::min<uint64_t>(upTo, conn.bytesUnacknowledged());
    while (!sent.empty() && sent.front().end <= acknowledged) sent.pop_front();
  }
  compact();
}

void Destination::compact() {
  // Kept: the bytes of plain messages written whole and not known to be acknowledged, of one
  // written in part, and those not written yet.
  uint64_t keepFrom = writtenUpTo();
  const auto plainSent =
      std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return !s.file; });
  if (plainSent != sent.end()) keepFrom = std::min(keepFrom, plainSent->start);
  const auto plainWriting =
      std::find_if(inFlight.begin(), inFlight.end(), [](const Written& w) { return !w.file; });
  if (plainWriting != inFlight.end()) keepFrom = std::min(keepFrom, plainWriting->start);
  const size_t drop = static_cast<size_t>(std::max(keepFrom, base) - base);
  if (drop == out.size()) {
    base += out.size();
    outPos = 0;
    // An idle connection keeps no buffer: many connections, little memory.
    if (waiting.empty() && !file) {
      std::string().swap(out);
    } else {
      out.clear();
    }
  } else if (drop >= kKeptSlack && 2 * drop >= out.size()) {
    // Dropped while small, so a connection holds little more than its peer has not taken;
    // each byte is moved at most once for every byte dropped.
    out.erase(0, drop);
    base += drop;
    outPos -= drop;
  }
  // Idle but waiting for acknowledgements, it keeps only room for what it holds, when that
  // is little: moving more each time the stream pauses would cost a busy stream its speed.
  if (waiting.empty() && !file && out.size() <= kKeptSmall &&
      out.capacity() > 2 * out.size() + kKeptSlack / 4) {
    out.shrink_to_fit();
  }
}

void Destination::connectionLost(const std::string& reason) {
  if (context.acknowledged()) {
    lostAcknowledged(SendError::WriteFailed, reason);
    return;
  }
  const bool hasFile =
      file != nullptr || std::any_of(inFlight.begin(), inFlight.end(),
                                     [](const auto& w) { return w.file != nullptr; });
  if (hasFile || context.active.reconnectWindow.count() <= 0) {
    fail(SendError::WriteFailed, reason);
    return;
  }
  // The message the connection died in is lost; those not begun go on a new connection.
  const uint64_t written = writtenUpTo();
  uint64_t keepFrom = written;
  std::vector<Message> lost;
  while (!inFlight.empty() && inFlight.front().start < written) {
    const auto& w = inFlight.front();
    if (w.charged) SendBudgets::release(budget, w.end - w.start);
    lost.push_back(Message::fromString(out.substr(w.start - base, w.end - w.start)));
    keepFrom = std::max(keepFrom, w.end);
    inFlight.pop_front();
  }
  out.erase(0, keepFrom - base);
  base = keepFrom;
  outPos = 0;
  blocked = false;
  sent.clear();  // what the dead connection had taken is beyond recall
  close(ConnectionReason::WriteFailed, reason);
  context.moreToWrite = true;  // around the loop again, to connect at once
  DebugLog::write("\n  -- lost the connection to " + text + "; connecting again");
  for (auto& msg : lost) report(std::move(msg), SendError::WriteFailed, reason);
}

void Destination::fail(SendError error, const std::string& reason) {
  answerConnects(false);
  std::vector<Message> lost;
  takeHeld(lost);
  // Those written whole but not acknowledged come first: they were posted first.
  if (state == State::Open) {
    cut(lost, reasonOf(error), reason);
  } else {
    sent.clear();
  }
  takeLost(lost);
  base += out.size();
  std::string().swap(out);
  outPos = 0;
  blocked = false;
  lookup.reset();
  close(reasonOf(error), reason);
  for (auto& msg : lost) report(std::move(msg), error, reason);
}

void Destination::takeHeld(std::vector<Message>& lost) {
  if (!context.acknowledged()) return;
  // All that is framed is held: what is in flight and the file under way are among it.
  size_t give = 0;
  for (Held& h : held) {
    if (h.file) {
      lost.push_back(std::move(*h.file));
      continue;
    }
    if (h.charged) give += SendBudgets::chargeFor(budget, h.text.size());
    lost.push_back(Message::fromString(h.text));
  }
  if (give != 0) budget->give(give);
  held.clear();
  inFlight.clear();
  file.reset();
  progress.clear();
}

void Destination::lostAcknowledged(SendError error, const std::string& reason) {
  requeue();
  if (state == State::Open) {
    close(reasonOf(error), reason);
  } else {
    close(ConnectionReason::None);
  }
  DebugLog::write("\n  -- " + reason + "; what it had not acknowledged goes again");
  if (retryLater(error, reason)) return;
  fail(error, reason + triedFor());
}

void Destination::requeue() {
  std::deque<Waiting> again;
  for (Held& h : held) {
    Waiting w;
    w.unit = h.first;
    if (h.file) {
      w.o.kind = Outgoing::Kind::File;
      w.o.msg = std::move(h.file);
      if (acknowledgedTo >= h.first) w.fromBlock = acknowledgedTo - h.first + 1;
    } else {
      w.o.charged = h.charged;
      w.text = std::move(h.text);
    }
    again.push_back(std::move(w));
  }
  resending = resending || !held.empty();
  assignedTo = std::max(assignedTo, nextUnit - 1);
  for (Waiting& w : waiting) again.push_back(std::move(w));
  waiting = std::move(again);
  held.clear();
  inFlight.clear();
  file.reset();
  progress.clear();
  sent.clear();
  base += out.size();
  std::string().swap(out);
  outPos = 0;
  blocked = false;
  heard.clear();
  nextUnit = acknowledgedTo + 1;
}

bool Destination::readLines() {
  using Acknowledging::BackLine;
  size_t at = 0;
  for (size_t end = heard.find('\n'); end != std::string::npos; end = heard.find('\n', at)) {
    const BackLine line = Acknowledging::readBackLine(std::string_view(heard).substr(at, end - at));
    at = end + 1;
    if (line.kind == BackLine::Kind::Broken || line.unit >= nextUnit) {
      notAcknowledged(text + " wrote what is not an acknowledgement of what was sent to it");
      return false;
    }
    if (line.kind == BackLine::Kind::Ack) {
      acknowledge(line.unit);
    } else {
      droppedByPeer(line.unit, line.reason);
    }
  }
  heard.erase(0, at);
  if (heard.size() > Acknowledging::LongestLine) {
    notAcknowledged(text + " wrote a line longer than any acknowledgement");
    return false;
  }
  return true;
}

void Destination::acknowledge(uint64_t unit) {
  if (unit <= acknowledgedTo) return;
  acknowledgedTo = unit;
  const Clock::time_point now = Clock::now();
  waitedSince = now;
  readAt = now + ReadEvery;
  resending = false;
  backoff.end(now);
  size_t give = 0;
  uint64_t count = 0;
  const bool tell = context.reports->tellsDeliveries();
  while (!held.empty() && held.front().last <= unit) {
    Held& h = held.front();
    if (file && held.size() == 1) break;  // the file still being framed
    if (h.charged) give += SendBudgets::chargeFor(budget, h.text.size());
    ++count;
    if (tell) context.reports->delivered(h.file ? *h.file : Message::fromString(h.text));
    held.pop_front();
  }
  if (give != 0) budget->give(give);
  if (count != 0) tally.acknowledged.fetch_add(count, std::memory_order_relaxed);
}

void Destination::droppedByPeer(uint64_t unit, const std::string& reason) {
  // Told once the file's last unit came, before the acknowledgement that covers it.
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->last < unit) continue;
    if (!it->file || it->last != unit || (file && std::next(it) == held.end())) return;
    Message msg = std::move(*it->file);
    held.erase(it);
    report(std::move(msg), SendError::DroppedByPeer,
           text + " dropped the file: " + Utilities::printable(reason));
    return;
  }
}

void Destination::takeLost(std::vector<Message>& lost) {
  for (auto& written : inFlight) {
    if (written.charged) SendBudgets::release(budget, written.end - written.start);
  }
  for (auto& w : waiting) {
    if (w.o.charged) SendBudgets::release(budget, w.text.size());
  }
  for (auto& written : inFlight) {
    if (written.end <= writtenUpTo()) continue;
    if (written.file) {
      lost.push_back(std::move(*written.file));
    } else {
      lost.push_back(
          Message::fromString(out.substr(written.start - base, written.end - written.start)));
    }
  }
  if (file) lost.push_back(std::move(file->message()));
  for (auto& w : waiting) lost.push_back(messageOf(w.o, w.text));
  inFlight.clear();
  file.reset();
  progress.clear();
  waiting.clear();
}

void Destination::reportProgress() {
  const uint64_t written = writtenUpTo();
  while (!progress.empty()) {
    Progressing& p = progress.front();
    bool moved = false;
    bool last = false;
    while (!p.marks.empty() && p.marks.front().at <= written) {
      p.progress.sent = p.marks.front().sent;
      last = p.marks.front().last;
      moved = true;
      p.marks.pop_front();
    }
    if (!moved) return;
    context.reports->progress(p.handler, p.progress);
    if (!last) return;
    progress.pop_front();
  }
}

}  // namespace MsgPassingCommunication::Sending
