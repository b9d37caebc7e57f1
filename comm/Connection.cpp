#include "comm/Connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "comm/Acknowledging.h"
#include "comm/FileReceiver.h"
#include "message/MessageText.h"
#include "support/Logger.h"
#include "support/StringHelpers.h"

using MsgPassingCommunication::Message;
using MsgPassingCommunication::Received;
using MsgPassingCommunication::ReceiveLimits;
using MsgPassingCommunication::Receiving::Connection;
using MsgPassingCommunication::Receiving::Outlet;
using Sockets::Socket;
using Utilities::BlockingQueue;
using Utilities::DebugLog;

namespace MsgPassingCommunication::Receiving {

namespace {

// At most this many messages, or bytes, wait for the ones parsed after them before they are
// queued.
constexpr size_t BatchMost = 64;
constexpr size_t BatchBytes = size_t{256} * 1024;

ConnectionReason reasonOf(Ending why) {
  switch (why) {
    case Ending::TooLong:
      return ConnectionReason::TooLong;
    case Ending::Stalled:
    case Ending::Idle:
      return ConnectionReason::Idle;
    case Ending::NoMemory:
      return ConnectionReason::NoMemory;
    case Ending::TooManyAttributes:
      return ConnectionReason::TooManyAttributes;
    case Ending::TooSlow:
      return ConnectionReason::TooSlow;
    default:
      return ConnectionReason::BrokenFrame;
  }
}

// Whether a file's frames that stopped so leave the connection to be ended here.
bool endsConnection(Ending why) {
  return why != Ending::None && why != Ending::Closed && why != Ending::Idle;
}

}  // namespace

Connection::Connection(std::shared_ptr<const Outlet> outlet, std::string nm,
                       std::shared_ptr<ReceiveLimits> shared)
    : recvQ(std::move(outlet)),
      limits(shared ? std::move(shared) : std::make_shared<ReceiveLimits>(ReceiveOptions())),
      name(std::move(nm)),
      in(limits.get()) {}

Connection::Connection(const Connection& other)
    : recvQ(other.recvQ),
      limits(other.limits),
      console_(other.console_),
      name(other.name),
      in(other.in),
      ending(other.ending) {}

Connection& Connection::operator=(const Connection& other) {
  if (this != &other) {
    recvQ = other.recvQ;
    limits = other.limits;
    console_ = other.console_;
    name = other.name;
    in = other.in;
    ending = other.ending;
  }
  return *this;
}

void Connection::shareLimits(std::shared_ptr<ReceiveLimits> shared) {
  in = ReadBuffer(shared.get());  // gives back what it held against the old limits first
  limits = std::move(shared);
}

std::string_view Connection::readText(Socket& sock) {
  const std::string_view text = nextText(in, sock, ending, name);
  if (endsConnection(ending)) endConnection(sock, ending);
  return text;
}

void Connection::endConnection(Socket& sock, Ending why) {
  const ReceiveOptions& o = limits->options;
  std::string reason;
  switch (why) {
    case Ending::TooLong:
      reason = "a message longer than " + std::to_string(in.maxText()) + " bytes";
      break;
    case Ending::Stalled:
      reason = "no whole message or block for " + std::to_string(o.idleTimeout.count()) + " ms";
      break;
    case Ending::NoMemory:
      reason = "no room in the memory budget of " + std::to_string(o.memoryBudget) +
               " bytes for a long message";  // or a file's headers
      break;
    case Ending::TooManyAttributes:
      reason = "a message of more than " + std::to_string(o.maxAttributes) + " attributes";
      break;
    case Ending::TooSlow:
      reason =
          "a message or block slower than " + std::to_string(o.minimumRate) + " bytes a second";
      break;
    default:
      reason = "a broken frame";
      break;
  }
  // The peer is not speaking our protocol, or holds more than its share: hang up.
  DebugLog::write("\n  -- " + name + " ended a connection: " + reason);
  sock.shutDown();
  if (ended == Ending::None) {
    ended = why;
    endedFor = std::move(reason);
  }
}

void Connection::publish() {
  if (row_ == nullptr) return;
  const std::uint64_t received = in.received();
  if (received != published_)
    row_->bytes.fetch_add(received - published_, std::memory_order_relaxed);
  published_ = received;
  if (messages_ != 0) row_->messages.fetch_add(messages_, std::memory_order_relaxed);
  messages_ = 0;
  if (drops_ != 0) row_->drops.fetch_add(drops_, std::memory_order_relaxed);
  drops_ = 0;
  if (duplicates_ != 0) row_->duplicates.fetch_add(duplicates_, std::memory_order_relaxed);
  duplicates_ = 0;
}

void Connection::giveCredit() {
  if (credit_ == 0) return;
  limits->queued.give(credit_);  // room held for texts that have not come
  credit_ = 0;
}

void Connection::flush() {
  giveCredit();
  if (progressed_ && socket_ != nullptr) {
    socket_->progressed();
    progressed_ = false;
  }
  if (count == 0) {
    tellTaken();
    return;
  }
  messages_ += count;
  publish();  // before the owner can see the messages
  MessageTexts batch{std::move(arrived), identity_};
  if (!enqueue(batch, batchLast_)) giveBack(batch.texts);
  arrived.clear();
  count = 0;
}

void Connection::giveBack(std::string_view texts) {
  if (!recvQ->counted()) return;
  Utilities::ByteBudget& queued = limits->queued;
  while (!texts.empty()) {
    const size_t n = firstText(texts);
    queued.give(queueCharge(queued, n));
    texts.remove_prefix(n);
  }
}

template <class Item>
bool Connection::enqueue(Item& item, std::uint64_t upTo, bool tellNow) {
  if (sender_.empty()) {
    recvQ->enQ(std::move(item));
    return true;
  }
  const bool ours =
      limits->senders->commit(sender_, token_, upTo, [&] { recvQ->enQ(std::move(item)); });
  if (!ours) {
    // What it read goes nowhere: the sender sends it again on the connection that took over.
    if (!supplanted_) {
      DebugLog::write("\n  -- " + name + " ended a connection of a sender that connected again");
      if (socket_ != nullptr) socket_->shutDown();
    }
    supplanted_ = true;
    return false;
  }
  taken_ = std::max(taken_, upTo);
  tellTaken(tellNow);
  return true;
}

void Connection::tellTaken(bool now) {
  if (sender_.empty() || taken_ <= told_ || supplanted_ || socket_ == nullptr) return;
  // A write on the connection's thread right after a message is queued delays the owner it
  // woke, on a busy machine by tens of microseconds: a lone message's acknowledgement waits
  // instead until more come or the connection is quiet for a moment (see serveNext).
  constexpr std::uint64_t kUnits = 64;
  constexpr auto kEvery = std::chrono::milliseconds(1);
  const auto at = std::chrono::steady_clock::now();
  if (!now && taken_ - told_ < kUnits && at - toldAt_ < kEvery) {
    tellDue_ = true;
    return;
  }
  const std::string line = Acknowledging::ackLine(taken_);
  told_ = taken_;
  toldAt_ = at;
  tellDue_ = false;
  // A sender that reads no acknowledgements holds this thread here, as one that reads no
  // replies would: the idle rules and `stop` end it.
  socket_->send(line.size(), line.data());
}

void Connection::tellDropped(const std::string& why) {
  if (sender_.empty() || supplanted_ || socket_ == nullptr) return;
  // Taken, as far as the sender is concerned: sending it again would meet the same end.
  if (!limits->senders->commit(sender_, token_, unit_, [] {})) return;
  taken_ = unit_;
  const std::string line = Acknowledging::droppedLine(unit_, why);
  socket_->send(line.size(), line.data());
  tellTaken(true);
}

void Connection::leaveStream() {
  if (sender_.empty()) return;
  limits->senders->release(sender_, token_, std::move(kept_));
  sender_.clear();
}

bool Connection::hello(std::string_view text) {
  firstText_ = false;
  std::string sender;
  std::uint64_t first = 0;
  if (!limits->senders || !Acknowledging::readSenderHello(text, sender, first)) return false;
  sender_ = std::move(sender);
  token_ = limits->senders->newToken();
  taken_ =
      limits->senders->join(sender_, first, token_, socket_ != nullptr ? socket_->slot() : nullptr);
  // The answer, at once: how far this side took the sender's units, on a connection that was
  // lost too; the sender goes on after it, so nothing taken comes again.
  unit_ = told_ = taken_;
  // So that the first message's acknowledgement goes at once: a sender of one message, and a
  // receiver that stops once it has it, would otherwise part without it.
  toldAt_ = std::chrono::steady_clock::time_point();
  if (socket_ != nullptr) {
    const std::string line = Acknowledging::ackLine(taken_);
    socket_->send(line.size(), line.data());
  }
  return true;
}

bool Connection::roomFor(size_t n) {
  if (!recvQ->counted()) return true;
  Utilities::ByteBudget& queued = limits->queued;
  const size_t charge = queueCharge(queued, n);
  if (credit_ >= charge) {
    credit_ -= charge;
    return true;
  }
  // Room for the texts that follow too (see queuePiece), given back before the next read: one
  // step on the shared count for many texts, not one each.
  const size_t chunk = std::max(charge, queuePiece(queued));
  if (queued.tryTake(chunk)) {
    credit_ += chunk - charge;  // what was left of it, too small for this text, stays
    return true;
  }
  if (queued.tryTake(charge)) return true;
  // What this connection holds must reach the owner before we wait for the owner.
  flush();
  if (queued.take(chunk)) {
    credit_ = chunk - charge;
    return true;
  }
  if (queued.take(charge)) return true;
  DebugLog::write("\n  -- " + name + " stopped reading: its receiver is going");
  stopping = true;
  return false;
}

void Connection::tell(ConnectionEvent::Kind kind, ConnectionReason why, const std::string& reason) {
  if (!limits->connectionEvent) return;
  ConnectionEvent event;
  event.kind = kind;
  event.peer = peer_;
  event.why = why;
  event.reason = reason;
  // On the connection's thread, which goes on serving: what the handler throws stays here.
  try {
    limits->connectionEvent(event);
  } catch (const std::exception& e) {
    DebugLog::write("\n  -- " + name + " connection-event handler threw: " + e.what());
  } catch (...) {
    DebugLog::write("\n  -- " + name + " connection-event handler threw");
  }
}

bool Connection::connected(Socket& sock) {
  arrived.clear();
  count = 0;
  closing = quit = stopping = evicted = evictedSlow = false;
  ended = Ending::None;
  endedFor.clear();
  peer_.clear();
  identity_.reset();
  row_ = nullptr;
  messages_ = drops_ = duplicates_ = 0;
  published_ = in.received();
  firstText_ = true;
  sender_.clear();
  token_ = unit_ = taken_ = told_ = batchLast_ = 0;
  supplanted_ = false;
  const bool secured = limits->security != nullptr;
  if (!limits->connectionEvent && !limits->peers && !secured) return true;
  std::string host;
  Sockets::Platform::peerOf(sock.handle(), host, peer_);
  if (limits->peers) row_ = limits->peers->connected(host);
  if (secured && !proven(sock)) return false;
  tell(ConnectionEvent::Kind::Connected, ConnectionReason::None, {});
  return true;
}

bool Connection::proven(Socket& sock) {
  // Idle for the listener meanwhile, so a stalled handshake is the first closed for room.
  sock.underWay(false);
  const std::shared_ptr<const Secure::Context>& context = limits->security;
  std::chrono::milliseconds limit = context->options().handshakeTimeout;
  const std::chrono::milliseconds idle = limits->options.idleTimeout;
  if (idle.count() > 0) limit = std::min(limit, idle);
  std::string identity;
  std::string why;
  if (Secure::handshake(sock, context, Secure::Handshake::Role::Server, identity, why, limit)) {
    identity_ = std::make_shared<const std::string>(std::move(identity));
    return true;
  }
  refuse(sock, why);
  return false;
}

void Connection::refuse(const Socket& sock, const std::string& why) {
  if (limits->memory.closed()) {
    DebugLog::write("\n  -- " + name + " ended a handshake with " + peer_ +
                    ": the receiver is stopping");
    tell(ConnectionEvent::Kind::Refused, ConnectionReason::Stopped, "the receiver is stopping");
    return;
  }
  // The listener shuts a connection it closes for room down whole a second later, which is
  // what ended the handshake.
  const std::string reason = sock.evicted()
                                 ? "no handshake done, idle longest at the most connections, " +
                                       std::to_string(limits->options.maxConnections) +
                                       ", so closed for a new peer"
                                 : why;
  DebugLog::write("\n  -- " + name + " refused a connection from " + peer_ + ": " + reason);
  if (row_ != nullptr) row_->drops.fetch_add(1, std::memory_order_relaxed);
  if (limits->peers) limits->peers->refused(peer_, reason);
  tell(ConnectionEvent::Kind::Refused, ConnectionReason::NotTrusted, reason);
}

std::string Connection::refusedFile() const {
  const std::shared_ptr<const Secure::Context>& context = limits->security;
  if (!context || context->options().fileSenders.empty()) return {};
  if (identity_ && context->maySendFiles(*identity_)) return {};
  return "its peer, \"" + Utilities::printable(identity_ ? *identity_ : std::string()) +
         "\", may not send files";
}

void Connection::closed() {
  ConnectionReason why = ConnectionReason::PeerClosed;
  std::string reason = "closed by the peer";
  if (ended != Ending::None) {
    why = reasonOf(ended);
    reason = endedFor;
    ++drops_;
  } else if (evictedSlow) {
    why = ConnectionReason::TooSlow;
    reason = "a message under way slower than " + std::to_string(limits->options.minimumRate) +
             " bytes a second at the most connections, " +
             std::to_string(limits->options.maxConnections) + ", so cut for a new peer";
    ++drops_;
  } else if (evicted) {
    why = ConnectionReason::Idle;
    reason = "idle longest at the most connections, " +
             std::to_string(limits->options.maxConnections) + ", so closed for a new peer";
    ++drops_;
  } else if (closing || ending == Ending::Idle) {
    why = ConnectionReason::Idle;
    reason = "no message for " + std::to_string(limits->options.idleTimeout.count()) + " ms";
    ++drops_;
  } else if (stopping || limits->memory.closed()) {
    why = ConnectionReason::Stopped;
    reason = "the receiver is stopping";
  } else if (quit) {
    reason = "a quit message";
  }
  publish();
  tell(ConnectionEvent::Kind::Closed, why, reason);
}

void Connection::serve(Socket& sock) {
  if (!connected(sock)) {
    DebugLog::write("\n  -- terminating ClientHandler thread");
    return;
  }
  socket_ = &sock;
  // Said first, so a sender that wants acknowledgements knows it gets them before it writes.
  if (limits->senders) {
    sock.send(Acknowledging::ReceiverHello.size(), Acknowledging::ReceiverHello.data());
  }
  sock.progressed();  // idle, for the listener, from the start until a message comes
  const std::chrono::milliseconds idle = limits->options.idleTimeout;
  if (idle.count() > 0) sock.setReceiveTimeout(idle);
  try {
    while (serveNext(sock)) {
    }
    flush();
  } catch (...) {
    giveCredit();
    evicted = sock.evicted();
    evictedSlow = sock.evictedSlow();
    leaveStream();
    closed();
    socket_ = nullptr;
    throw;
  }
  evicted = sock.evicted();
  evictedSlow = sock.evictedSlow();
  if (tellDue_) tellTaken(true);  // if the connection still takes it
  leaveStream();
  closed();
  socket_ = nullptr;
  DebugLog::write("\n  -- terminating ClientHandler thread");
}

bool Connection::serveNext(Socket& sock) {
  if (count == BatchMost || arrived.size() >= BatchBytes) flush();
  if (supplanted_) return false;
  std::string_view text;
  if (!in.takeWhole(text)) {
    sock.underWay(in.holdsPart());  // told before the owner sees what came, as fill tells it
    flush();                        // a read may block: what arrived must not wait for it
    // An acknowledgement held back goes once the connection is quiet for a moment.
    if (tellDue_ && (sock.channel() == nullptr || sock.channel()->pending() == 0) &&
        !Sockets::Platform::readableWithin(sock.handle(), 1)) {
      tellTaken(true);
    }
    text = readText(sock);
  }
  return text.empty() ? onNoText(sock) : onText(sock, text);
}

bool Connection::onNoText(Socket& sock) {
  if (ending != Ending::Idle || closing) return false;
  // Idle: we end our side and read on, so what the peer sent meanwhile is still taken.
  // A sender of ours sees the end before it writes to an idle connection, and hangs up.
  DebugLog::write("\n  -- " + name + " closing an idle connection");
  sock.shutDownSend();
  closing = true;
  return true;
}

bool Connection::onText(Socket& sock, std::string_view text) {
  if (firstText_ && hello(text)) return true;
  firstText_ = false;
  const ClientHandler::TextKeys keys = ClientHandler::keysOf(text);
  const size_t mostAttributes = limits->options.maxAttributes;
  if (mostAttributes != 0 && keys.attributes > mostAttributes) {
    endConnection(sock, Ending::TooManyAttributes);
    return false;
  }
  if (keys.verbose) {
    // The command whole: only what a terminal would act on is escaped.
    console_->write("\n  receiving message: \"" + Utilities::printable(keys.command, SIZE_MAX) +
                    "\"");
  }
  quit = keys.command == "quit";
  // Copied now: receiving a file reads on, past the text.
  const std::string msgName = DebugLog::running() ? Utilities::printable(keys.name) : std::string();
  if (keys.sendingFile) {
    flush();
    // Held before the header is parsed: its copies live as long as the file is under way.
    MemoryCharge header(limits->memory);
    if (!FileReceiver::holdHeader(header, *limits, text)) {
      endConnection(sock, Ending::NoMemory);
      return false;
    }
    receiveFile(sock, Message::fromString(text), text, std::move(header));
    // A broken frame, a limit or the connection's end ends it here: no byte after is taken.
    if (ending != Ending::None) return false;
  } else if (!sender_.empty() && ++unit_ <= taken_) {
    ++duplicates_;  // sent again, and taken before
  } else {
    if (!roomFor(text.size())) return false;
    arrived.append(text);
    ++count;
    batchLast_ = unit_;
    // Empty messages, as keep-alives, are no progress: they keep no idle connection open.
    // Told once the texts of a read are taken (see flush), not once a text: the clock is dear.
    if (text.find_first_not_of("\r\n") != std::string_view::npos) progressed_ = true;
  }
  if (DebugLog::running())
    DebugLog::write("\n  -- " + name + " RecvThread read message: " + msgName);
  return !quit;
}

bool Connection::receiveFile(Socket& socket, Message msg, std::string_view firstHeader,
                             MemoryCharge header) {
  const bool numbered = !sender_.empty();
  FileUnits units;
  FileMode mode = numbered ? FileMode::Numbered : FileMode::Save;
  if (numbered) {
    units.first = ++unit_;
    units.kept = limits->senders->resume(sender_, token_, units.first, msg.file());
    // Sent again, and taken whole before (or in part, with the part not kept).
    if (!units.kept && units.first <= taken_) mode = FileMode::Again;
    units.taken = [this](std::uint64_t unit) { takenPart(unit); };
  }
  const std::string refusal = mode == FileMode::Again || units.kept ? std::string() : refusedFile();
  if (!refusal.empty() && limits->peers) limits->peers->fileRefused();
  FileReceiver file(in, *limits, *console_, name, std::move(msg), firstHeader, std::move(header),
                    refusal, mode, std::move(units));
  ending = file.read(socket);
  const std::uint64_t first = unit_;
  if (numbered) unit_ = first + file.frames() - 1;
  // A broken frame, or a peer holding more than its share, ends the connection.
  if (endsConnection(ending)) endConnection(socket, ending);
  ReceivedFile received = file.finish();
  if (received.cut) ++drops_;
  if (received.kept) {
    kept_ = std::move(received.kept);
    return false;
  }
  if (mode == FileMode::Again) {
    duplicates_ += std::min(file.frames(), taken_ + 1 - first);
    // Frames past what was taken had nowhere to go.
    if (ending == Ending::None && unit_ > taken_)
      tellDropped("the part of it that came before is gone");
    return false;
  }
  if (received.saved) return queueNotice(received);
  // Whole but not kept: the sender hears why, and does not send it again.
  if (numbered && ending == Ending::None) tellDropped(received.why);
  return false;
}

void Connection::takenPart(std::uint64_t unit) {
  if (supplanted_) return;
  if (!limits->senders->commit(
          sender_, token_, unit, [] {}, true)) {
    supplanted_ = true;
    if (socket_ != nullptr) socket_->shutDown();
    return;
  }
  taken_ = std::max(taken_, unit);
  tellTaken(true);
}

bool Connection::queueNotice(ReceivedFile& file) {
  if (file.noticeText.empty()) {
    ++messages_;
    publish();
    file.notice.peerIdentity(identity_);
    // Not read by this handler: nothing to count it by.
    return enqueue(file.notice, unit_, true);
  }
  // Queued as the text it came as, counted against the queue as other messages are.
  if (!roomFor(file.noticeText.size())) return false;
  ++messages_;
  publish();
  MessageTexts notice{std::move(file.noticeText), identity_};
  if (enqueue(notice, unit_, true)) return true;
  giveBack(notice.texts);
  return false;
}

}  // namespace MsgPassingCommunication::Receiving

// ---- ClientHandler: the face of a Connection.

ClientHandler::ClientHandler(BlockingQueue<Message>* queue, const std::string& nm,
                             std::shared_ptr<ReceiveLimits> shared)
    : connection_(std::make_unique<Connection>(std::make_shared<const Outlet>(queue), nm,
                                               std::move(shared))) {
  DebugLog::write("\n  -- starting ClientHandler");
}

ClientHandler::ClientHandler(BlockingQueue<Received>* queue, const std::string& nm,
                             std::shared_ptr<ReceiveLimits> shared)
    : connection_(std::make_unique<Connection>(std::make_shared<const Outlet>(queue), nm,
                                               std::move(shared))) {
  DebugLog::write("\n  -- starting ClientHandler");
}

ClientHandler::ClientHandler(const ClientHandler& other)
    : connection_(std::make_unique<Connection>(*other.connection_)) {}

ClientHandler& ClientHandler::operator=(const ClientHandler& other) {
  if (this != &other) *connection_ = *other.connection_;
  return *this;
}

ClientHandler::~ClientHandler() {
  DebugLog::write("\n  -- ClientHandler destroyed;");
}

void ClientHandler::shareLimits(std::shared_ptr<ReceiveLimits> shared) {
  connection_->shareLimits(std::move(shared));
}

void ClientHandler::console(std::shared_ptr<Utilities::Console> console) {
  connection_->console(std::move(console));
}

void ClientHandler::operator()(Socket sock) {
  connection_->serve(sock);
}

std::string ClientHandler::readMsg(Socket& sock) {
  return connection_->readMsg(sock);
}

bool ClientHandler::receiveFile(Socket& socket, Message msg) {
  return connection_->receiveFile(socket, std::move(msg), std::string_view(),
                                  MsgPassingCommunication::Receiving::MemoryCharge());
}

ClientHandler::TextKeys ClientHandler::keysOf(std::string_view text) {
  TextKeys keys;
  MsgPassingCommunication::MessageText::forEachAttribute(
      text, [&keys](std::string_view key, std::string_view value) {
        ++keys.attributes;
        keys.verbose = keys.verbose || key == "verbose";
        keys.sendingFile = keys.sendingFile || key == "sendingFile";
        if (key == "command") keys.command = value;
        if (key == "name") keys.name = value;
      });
  return keys;
}
