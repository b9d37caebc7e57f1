#include "comm/Receiver.h"

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "comm/FileFraming.h"
#include "comm/FilePaths.h"
#include "comm/FileSaver.h"
#include "filesystem/Path.h"
#include "message/MessageText.h"
#include "support/Logger.h"
#include "support/StringHelpers.h"

using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::FilePaths;
using MsgPassingCommunication::FileSaver;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::MessageTexts;
using MsgPassingCommunication::Received;
using MsgPassingCommunication::ReceiveLimits;
using MsgPassingCommunication::ReceiveOptions;
using Sockets::Socket;
using Utilities::BlockingQueue;
using Utilities::ByteBudget;
using Utilities::DebugLog;

namespace {

namespace FileFraming = MsgPassingCommunication::FileFraming;
namespace MessageText = MsgPassingCommunication::MessageText;

static_assert(std::is_nothrow_move_constructible_v<Message> &&
                  std::is_nothrow_move_constructible_v<Received>,
              "the receive queue would copy every message it hands out");

// A connection's first buffer: one page, as most connections are quiet, and the part of it
// that the memory budget does not count. It grows for a long message text, up to the limit on
// one, and for a busy stream, up to KeptRead, both as the budget allows.
constexpr size_t InitialRead = size_t{4} * 1024;
// A buffer grown beyond this for a long text is given back once the text has been taken;
// one up to it is kept, so a busy stream or one of medium messages reads in large pieces.
constexpr size_t KeptRead = size_t{64} * 1024;
// At most this many messages, or bytes, wait for the ones parsed after them before they are
// queued.
constexpr size_t BatchMost = 64;
constexpr size_t BatchBytes = size_t{256} * 1024;
// A saved file is written in pieces of this size.
constexpr size_t WritePiece = 256 * FileFraming::BlockSize;

// One past the empty line that ends the message text at `text`, or 0 when its first `n` bytes
// (at least one) hold none. The first `scanned` bytes are known to hold none.
size_t messageEnd(const char* text, size_t n, size_t scanned) {
  const size_t end = MessageText::end(std::string_view(text, n), scanned);
  return end == std::string_view::npos ? 0 : end;
}

// The length of the first text of a batch (not empty), cut as the handler cut them.
size_t firstText(std::string_view texts) {
  const size_t end = messageEnd(texts.data(), texts.size(), 0);
  return end == 0 ? texts.size() : end;
}

// Collects a file's blocks into large pieces and writes them on a thread of its own, so the
// connection is read while the disk is written; without a file, or once the file is cut, it
// drops them. The thread starts with the first full piece: a file smaller than one is written
// when it is finished.
class BlockWriter {
 public:
  explicit BlockWriter(FileSaver* out) : out_(out) {
    if (out_ != nullptr) piece_.reserve(WritePiece);
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { finish(); }

  void operator()(const char* data, size_t n) {
    // Past a limit, or after a failed write, the rest is only read.
    if (out_ == nullptr || !out_->count(n)) return;
    while (n > 0) {
      const size_t part = std::min(n, WritePiece - piece_.size());
      piece_.append(data, part);
      data += part;
      n -= part;
      if (piece_.size() == WritePiece) handOver();
    }
  }

  // Writes what is left and waits until everything is written.
  void finish() {
    if (out_ == nullptr) return;
    if (writer_.joinable()) {
      if (!piece_.empty()) full_.enQ(std::move(piece_));
      full_.enQ(std::string());  // the end
      writer_.join();
    }
    write(piece_);
    out_ = nullptr;
  }

 private:
  void handOver() {
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { writeLoop(); });
      } catch (const std::system_error&) {
        write(piece_);  // no thread to be had: the handler writes, as it waits anyway
        return;
      }
    }
    full_.enQ(std::move(piece_));
    // A bounded number of pieces in flight: a slow disk slows the reading down.
    if (inFlight_ < MaxPieces) {
      ++inFlight_;
      piece_ = std::string();
      piece_.reserve(WritePiece);
    } else {
      piece_ = free_.deQ();
    }
  }

  void writeLoop() {
    for (std::string piece = full_.deQ(); !piece.empty(); piece = full_.deQ()) {
      write(piece);
      free_.enQ(std::move(piece));
    }
  }

  void write(std::string& piece) {
    out_->write(piece.data(), piece.size());
    piece.clear();
  }

  static constexpr size_t MaxPieces = 4;
  FileSaver* out_;
  std::string piece_;
  size_t inFlight_ = 1;  // pieces made, the one being filled included
  Utilities::BlockingQueue<std::string> full_;
  Utilities::BlockingQueue<std::string> free_;
  std::thread writer_;
};

constexpr auto GetMessageSpin = std::chrono::microseconds(50);

// One or more whole texts, as the handler found them.
MessageTexts textsItem(std::string texts) {
  return MessageTexts{std::move(texts)};
}

// What a text of `n` bytes holds of the queue's bound: a text larger than the whole bound
// takes all of it, so it still passes when the queue is empty.
size_t queueCharge(const ByteBudget& queued, size_t n) {
  return queued.bound() == 0 ? 0 : std::min(n, queued.bound());
}

// A file header that names no file, or the file `fileName`; a closing header may leave out
// what the others carry.
bool namesFile(const Message& header, const std::string& fileName) {
  return !header.containsKey("sendingFile") || header.file() == fileName;
}

size_t processorsToRunOn() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(CPU_COUNT(&set));
}

}  // namespace

ClientHandler::InBuffer& ClientHandler::InBuffer::operator=(const InBuffer& other) {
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

bool ClientHandler::InBuffer::resize(size_t size, Clock::time_point until) {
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

size_t ClientHandler::InBuffer::maxText() const {
  const size_t most = limits_->options.maxMessageBytes;
  return most == 0 ? ReceiveOptions().maxMessageBytes : most;
}

bool ClientHandler::InBuffer::takeWhole(std::string_view& text) {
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

ClientHandler::Ending ClientHandler::InBuffer::next(Socket& sock, std::string_view& text) {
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

template <typename Sink>
bool ClientHandler::InBuffer::take(Socket& sock, size_t n, Sink&& sink) {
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
  return true;
}

ClientHandler::Ending ClientHandler::InBuffer::fill(Socket& sock, bool partial,
                                                    Clock::time_point& since) {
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
  if (held() == 0) {
    begin = end = 0;
    // What a long message text made us hold goes back once it has been taken.
    if (bytes.size() < InitialRead || bytes.size() > KeptRead) {
      resize(InitialRead);
    } else if (filledUp && bytes.size() < KeptRead) {
      resize(std::min(2 * bytes.size(), KeptRead));  // only if the budget has room now
    }
  } else if (bytes.size() - end < bytes.size() / 2) {
    // Move a partial text to the front, and give it room to grow when it already fills half.
    std::memmove(bytes.data(), bytes.data() + begin, held());
    end -= begin;
    begin = 0;
    const size_t most = maxText();
    if (end > bytes.size() / 2 && bytes.size() < most) {
      // Waits for budget that other connections give back, until the text's own deadline.
      const Clock::time_point until = timed ? since + idle : Clock::time_point::max();
      if (!resize(std::min(2 * bytes.size(), most), until)) {
        return limits_->memory.closed() ? Ending::Closed : Ending::NoMemory;
      }
    }
  }
  const size_t room = bytes.size() - end;
  const int got = sock.recvStream(room, bytes.data() + end);
  if (got < 0 && timed && Sockets::Platform::wouldBlock(Sockets::Platform::lastError())) {
    // The read's time-out: a connection that brings nothing is idle; one under way is
    // looked at again against its deadline.
    return partial ? Ending::None : Ending::Idle;
  }
  if (got <= 0) return Ending::Closed;
  end += static_cast<size_t>(got);
  filledUp = static_cast<size_t>(got) == room;
  return Ending::None;
}

void ClientHandler::Outlet::enQ(Message msg) const {
  if (messages_ != nullptr) {
    messages_->enQ(std::move(msg));
  } else {
    received_->enQ(std::move(msg));
  }
}

void ClientHandler::Outlet::enQ(MessageTexts batch) const {
  if (received_ != nullptr) {
    received_->enQ(std::move(batch));
    return;
  }
  std::vector<Message> parsed;
  for (std::string_view rest = batch.texts; !rest.empty();) {
    const size_t length = firstText(rest);
    parsed.push_back(Message::fromString(rest.substr(0, length)));
    rest.remove_prefix(length);
  }
  messages_->enQAll(parsed);
}

ClientHandler::ClientHandler(BlockingQueue<Message>* queue, const std::string& nm,
                             std::shared_ptr<ReceiveLimits> shared)
    : recvQ(std::make_shared<const Outlet>(queue)),
      limits(shared ? std::move(shared) : std::make_shared<ReceiveLimits>(ReceiveOptions())),
      name(nm),
      in(limits.get()) {
  DebugLog::write("\n  -- starting ClientHandler");
}

ClientHandler::ClientHandler(BlockingQueue<Received>* queue, const std::string& nm,
                             std::shared_ptr<ReceiveLimits> shared)
    : recvQ(std::make_shared<const Outlet>(queue)),
      limits(shared ? std::move(shared) : std::make_shared<ReceiveLimits>(ReceiveOptions())),
      name(nm),
      in(limits.get()) {
  DebugLog::write("\n  -- starting ClientHandler");
}

void ClientHandler::shareLimits(std::shared_ptr<ReceiveLimits> shared) {
  in = InBuffer(shared.get());  // gives back what it held against the old limits first
  limits = std::move(shared);
}

ClientHandler::~ClientHandler() {
  DebugLog::write("\n  -- ClientHandler destroyed;");
}

std::string_view ClientHandler::readText(Socket& sock) {
  std::string_view text;
  ending = in.next(sock, text);
  switch (ending) {
    case Ending::None:
      return text;
    case Ending::Closed:
      if (!text.empty()) {
        // Its end never came, so it is not the message the peer meant: drop it.
        DebugLog::write("\n  -- " + name + " dropped a message cut off by its peer after " +
                        std::to_string(text.size()) + " bytes");
      }
      return {};
    case Ending::Idle:
      return {};  // the caller decides
    default:
      endConnection(sock, ending);
      return {};
  }
}

void ClientHandler::endConnection(Socket& sock, Ending why) {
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
               " bytes for a long message";
      break;
    case Ending::TooManyAttributes:
      reason = "a message of more than " + std::to_string(o.maxAttributes) + " attributes";
      break;
    default:
      reason = "a broken frame";
      break;
  }
  // The peer is not speaking our protocol, or holds more than its share: hang up.
  DebugLog::write("\n  -- " + name + " ended a connection: " + reason);
  sock.shutDown();
}

ClientHandler::TextKeys ClientHandler::keysOf(std::string_view text) {
  TextKeys keys;
  MessageText::forEachAttribute(text, [&keys](std::string_view key, std::string_view value) {
    ++keys.attributes;
    keys.verbose = keys.verbose || key == "verbose";
    keys.sendingFile = keys.sendingFile || key == "sendingFile";
    if (key == "command") keys.command = value;
    if (key == "name") keys.name = value;
  });
  return keys;
}

std::string ClientHandler::readMsg(Socket& sock) {
  return std::string(readText(sock));
}

void ClientHandler::flush(std::string& texts, size_t& count) {
  if (count == 0) return;
  recvQ->enQ(textsItem(std::move(texts)));
  texts.clear();
  count = 0;
}

bool ClientHandler::roomFor(size_t n, std::string& texts, size_t& count) {
  if (!recvQ->counted()) return true;
  ByteBudget& queued = limits->queued;
  const size_t charge = queueCharge(queued, n);
  if (queued.tryTake(charge)) return true;
  // What this connection holds must reach the owner before we wait for the owner.
  flush(texts, count);
  if (queued.take(charge)) return true;
  DebugLog::write("\n  -- " + name + " stopped reading: its receiver is going");
  return false;
}

void ClientHandler::operator()(Socket sock) {
  std::string arrived;  // texts of whole messages that arrived together, queued together
  size_t count = 0;
  bool closing = false;  // idle, asked the peer to hang up
  const std::chrono::milliseconds idle = limits->options.idleTimeout;
  if (idle.count() > 0) sock.setReceiveTimeout(idle);
  for (;;) {
    if (count == BatchMost || arrived.size() >= BatchBytes) flush(arrived, count);
    std::string_view text;
    if (!in.takeWhole(text)) {
      flush(arrived, count);  // a read may block: what arrived must not wait for it
      text = readText(sock);
    }
    if (text.empty()) {
      if (ending != Ending::Idle || closing) break;
      // Idle: we end our side and read on, so what the peer sent meanwhile is still taken.
      // A sender of ours sees the end before it writes to an idle connection, and hangs up.
      DebugLog::write("\n  -- " + name + " closing an idle connection");
      sock.shutDownSend();
      closing = true;
      continue;
    }
    const TextKeys keys = keysOf(text);
    const size_t mostAttributes = limits->options.maxAttributes;
    if (mostAttributes != 0 && keys.attributes > mostAttributes) {
      endConnection(sock, Ending::TooManyAttributes);
      break;
    }
    if (keys.verbose) {
      // The command whole: only what a terminal would act on is escaped.
      console_->write("\n  receiving message: \"" + Utilities::printable(keys.command, SIZE_MAX) +
                      "\"");
    }
    const bool quit = keys.command == "quit";
    // Copied now: receiving a file reads on, past the text.
    const std::string msgName =
        DebugLog::running() ? Utilities::printable(keys.name) : std::string();
    if (keys.sendingFile) {
      flush(arrived, count);
      receiveFile(sock, Message::fromString(text), text);
      // A broken frame, a limit or the connection's end ends it here: no byte after is taken.
      if (ending != Ending::None) break;
    } else {
      if (!roomFor(text.size(), arrived, count)) break;
      arrived.append(text);
      ++count;
    }
    if (DebugLog::running())
      DebugLog::write("\n  -- " + name + " RecvThread read message: " + msgName);
    if (quit) break;
  }
  flush(arrived, count);
  DebugLog::write("\n  -- terminating ClientHandler thread");
}

bool ClientHandler::receiveFile(Socket& socket, Message msg) {
  return receiveFile(socket, std::move(msg), std::string_view());
}

bool ClientHandler::receiveFile(Socket& socket, Message msg, std::string_view firstHeader) {
  // The text `msg` was read from. A file's headers repeat but for the last block's and the
  // end's, so a header equal to the one before is not parsed again.
  std::string previous(firstHeader);
  const std::string fileName = msg.file();
  const std::string saveDir = FileSystem::Path::fullPath(FilePaths::shared().savePath);
  const std::string fileSpec =
      FileSystem::Path::fullPath(FilePaths::shared().savePath + "/" + fileName);
  const bool verbose = msg.containsKey("verbose");
  if (verbose) {
    console_->write("\n  in receiveFile fileSpec = \"" + Utilities::printable(fileSpec) + "\"");
  }

  // Written beside its own name and put there once whole, so a cut file leaves nothing.
  FileSaver saver(saveDir, fileName, *limits, name);
  const bool saving = !saver.refused();
  if (!saving)
    console_->write("\n  can't open save file \"" + Utilities::printable(fileSpec) + "\"");

  // A refused file is still read to its end, so the next message starts where it should.
  BlockWriter writer(saver.saving() ? &saver : nullptr);
  ending = Ending::None;
  const size_t most = in.maxText();
  const size_t mostAttributes = limits->options.maxAttributes;
  bool wrongTerminator = false;
  const auto terminator = [&wrongTerminator](const char* data, size_t size) {
    wrongTerminator = wrongTerminator || (size > 0 && data[0] != FileFraming::HeaderTerminator);
  };
  size_t n = 0;
  bool whole = false;  // its last header and terminator came
  if (!FileFraming::blockLength(msg, most, n)) ending = Ending::BrokenFrame;
  for (bool first = true; ending == Ending::None; first = false) {
    if (saving && verbose && (first || n != 0)) {
      console_->write("\n  receiving file block from \"" + Utilities::printable(fileName));
    }
    if (!in.take(socket, 1, terminator)) {
      ending = in.why;
      break;
    }
    if (wrongTerminator) {
      ending = Ending::BrokenFrame;
      break;
    }
    if (n == 0) {
      whole = true;
      break;
    }
    if (!in.take(socket, n, writer)) {
      ending = in.why;
      break;
    }
    const std::string_view header = readText(socket);  // sets `ending` when there is none
    if (header.empty()) {
      if (ending == Ending::None || ending == Ending::Idle) ending = Ending::Closed;
      break;
    }
    if (header != previous) {
      if (mostAttributes != 0 && keysOf(header).attributes > mostAttributes) {
        ending = Ending::TooManyAttributes;
        break;
      }
      msg = Message::fromString(header);
      previous.assign(header);
      // Every header is the same message; one that names another file is not this file's.
      if (!FileFraming::blockLength(msg, most, n) || !namesFile(msg, fileName)) {
        ending = Ending::BrokenFrame;
      }
    }
  }
  // A broken frame, or a peer holding more than its share, ends the connection; readText has
  // already ended it for what it found.
  if (ending == Ending::BrokenFrame || ending == Ending::TooManyAttributes ||
      ((ending == Ending::Stalled || ending == Ending::NoMemory) && !whole)) {
    endConnection(socket, ending);
  }
  if (!saving) return false;
  writer.finish();
  if (!whole) {
    saver.drop(ending == Ending::Closed ? "the connection ended before the file did"
                                        : "the connection was ended for a broken frame or a limit");
    return false;
  }
  if (!saver.keep()) return false;
  // The notice names the file that was saved, also when its header left the name out.
  if (previous.empty()) {
    msg.file(fileName);
    recvQ->enQ(std::move(msg));  // not read by this handler: nothing to count it by
    return true;
  }
  // Queued as the text it came as, counted against the queue as other messages are. It ends
  // in its empty line, so a line put before that is its last.
  if (!msg.containsKey("sendingFile"))
    previous.insert(previous.size() - 1, "sendingFile:" + fileName + "\n");
  std::string none;
  size_t count = 0;
  if (!roomFor(previous.size(), none, count)) return false;
  recvQ->enQ(textsItem(std::move(previous)));
  return true;
}

namespace MsgPassingCommunication {

Receiver::Receiver(const Endpoint& ep, const std::string& nm)
    : listener(ep.address, ep.port),
      name(nm),
      address_(ep.address),
      limits_(std::make_shared<ReceiveLimits>(ReceiveOptions())) {
  DebugLog::write("\n  -- starting Receiver");
}

Receiver::~Receiver() {
  // Connection threads waiting for room give up, so the listener can end them.
  limits_->close();
}

void Receiver::options(const ReceiveOptions& o) {
  if (listening_) return;  // its connections already count against the limits they have
  limits_ = std::make_shared<ReceiveLimits>(o);
}

bool Receiver::start(ClientHandler& handler) {
  if (!listening_) limits_->fileDropped = fileDropped_;
  handler.shareLimits(limits_);
  listener.maxConnections(limits_->options.maxConnections);
  const bool started = listener.start(handler);
  listening_ = listening_ || started;  // a second start fails, but the first still listens
  return started;
}

std::vector<PeerCounters> Receiver::counters() const {
  return {};  // not counted yet
}

ReceiveStats Receiver::stats() const {
  ReceiveStats s;
  s.connections = listener.connectionCount();
  s.memoryHeld = limits_->memory.held();
  s.queuedBytes = limits_->queued.held();
  s.waitingForMemory = limits_->memory.waiting();
  s.waitingForQueue = limits_->queued.waiting();
  return s;
}

void Receiver::stop() {
  listener.stop();
}

Message Receiver::getMessage() {
  return *take(std::nullopt);
}

std::optional<Message> Receiver::getMessage(std::chrono::milliseconds timeout) {
  return take(std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0)));
}

std::optional<Message> Receiver::tryGetMessage() {
  return take(std::chrono::steady_clock::now());
}

// The turn is a flag: a caller that finds it free takes it with one atomic step, as a mutex
// would; only callers that find it taken wait, on the condition. A caller counts itself among
// the waiters before it looks again, and a giver looks for waiters after it frees the turn,
// so one of the two always sees the other.
bool Receiver::takeTurn(std::optional<std::chrono::steady_clock::time_point> until) {
  bool free = false;
  if (taking.compare_exchange_strong(free, true)) return true;
  std::unique_lock<std::mutex> lock(turnMutex);
  ++turnWaiters;
  const auto taken = [this] {
    bool isFree = false;
    return taking.compare_exchange_strong(isFree, true);
  };
  bool got = true;
  if (!until) {
    turnFree.wait(lock, taken);
  } else {
    got = turnFree.wait_until(lock, *until, taken);
  }
  --turnWaiters;
  return got;
}

void Receiver::giveTurn() {
  taking.store(false);
  if (turnWaiters.load() == 0) return;
  { std::lock_guard<std::mutex> lock(turnMutex); }  // a waiter is asleep, or sees the turn free
  turnFree.notify_one();
}

std::optional<Message> Receiver::take(std::optional<std::chrono::steady_clock::time_point> until) {
  if (DebugLog::running()) DebugLog::write("\n  -- " + name + " deQing message");
  // A caller that answers a message and waits for the reply usually has it within tens of
  // microseconds: watching for it that long saves the sleep and wake. On a single processor
  // the watching would only keep the reply's threads from running.
  static const bool spin = processorsToRunOn() > 1;
  // One caller at a time: the rest of a batch is then handed out, in order, before anyone
  // waits on the queue again, and no caller sleeps there while texts wait here. A caller with
  // a time limit waits for its turn no longer than that.
  if (!takeTurn(until)) return std::nullopt;
  struct Turn {
    Receiver& r;
    ~Turn() { r.giveTurn(); }
  } turn{*this};
  while (textsAt == texts.size()) {
    std::optional<Received> item;
    if (!until) {
      item = spin ? recvQ.deQSpinning(GetMessageSpin) : recvQ.deQ();
    } else {
      item = recvQ.deQUntil(*until, spin ? GetMessageSpin : std::chrono::nanoseconds(0));
      if (!item) return std::nullopt;
    }
    if (Message* msg = std::get_if<Message>(&*item)) return std::move(*msg);
    texts = std::move(std::get<MessageTexts>(*item).texts);
    textsAt = 0;
  }
  const size_t length = firstText(std::string_view(texts).substr(textsAt));
  std::optional<Message> msg(Message::fromString(std::string_view(texts).substr(textsAt, length)));
  textsAt += length;
  handedOut += queueCharge(limits_->queued, length);
  if (textsAt == texts.size()) {
    // Given back once a batch, not once a message: the handlers count in the same place.
    limits_->queued.give(handedOut);
    handedOut = 0;
    texts = std::string();  // a batch of long texts is not kept
    textsAt = 0;
  }
  return msg;
}

}  // namespace MsgPassingCommunication
