#include "comm/Sender.h"

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "comm/FileFraming.h"
#include "comm/FilePaths.h"
#include "filesystem/Path.h"
#include "sockets/SocketConnecter.h"
#include "support/Logger.h"

namespace MsgPassingCommunication {

using Sockets::SocketConnecter;
using Utilities::DebugLog;

namespace {

// The file that `msg` names in the send directory (its full path in `fileSpec`), open if it is
// a regular file: a directory or device would open "good" and go out as an empty file.
std::ifstream openToSend(const Message& msg, std::string& fileSpec) {
  fileSpec = FileSystem::Path::fullPath(FilePaths::shared().sendPath + "/" + msg.file());
  std::error_code ignored;
  std::ifstream in;
  if (!msg.file().empty() && std::filesystem::is_regular_file(fileSpec, ignored)) {
    in.open(fileSpec, std::ios::in | std::ios::binary);
  }
  return in;
}

// A destination's bytes are framed ahead of the socket up to this much; it is also what one
// send call is offered. Large enough for few system calls, small enough per connection.
constexpr size_t kBatchBytes = size_t{64} * 1024;
// How long destruction waits for lookup threads to end; one stuck in a lookup is left behind.
constexpr auto kLookupLinger = std::chrono::milliseconds(100);
// Bytes of acknowledged messages a connection may keep before it drops them.
constexpr size_t kKeptSlack = 1024;
// What an idle connection may keep without giving back the room around it.
constexpr size_t kKeptSmall = size_t{8} * 1024;
// How much one destination may write before the others get their turn.
constexpr size_t kTurnBytes = size_t{4} * 1024 * 1024;
constexpr size_t kFilePiece = size_t{64} * 1024;
// Posts closer together than this count as a burst, which the send thread batches.
constexpr auto kBurstGap = std::chrono::microseconds(50);
// How long the send thread looks for new posts before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);
// What a destination may write back on one connection before it is no longer read.
constexpr uint64_t kHeardBackBytes = uint64_t{64} * 1024;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The poll time-out that also ends by `deadline`; negative `timeout` means none yet.
int soonest(int timeout, std::chrono::steady_clock::time_point deadline,
            std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  return timeout < 0 ? ms : std::min(timeout, ms);
}

// Where a file block ends in a destination's stream, and how much of its file is sent then.
struct BlockMark {
  uint64_t at;
  uint64_t sent;
  bool last;  // the closing header
};

// A file whose progress is reported, with its blocks not yet written.
struct Progressing {
  FileProgress progress;
  Sender::ProgressHandler handler;
  std::deque<BlockMark> marks;
};

std::string millis(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

const char* toString(SendError error) {
  switch (error) {
    case SendError::NameLookup:
      return "name lookup failed";
    case SendError::ConnectFailed:
      return "connect failed";
    case SendError::ConnectTimedOut:
      return "connect timed out";
    case SendError::WriteFailed:
      return "write failed";
    case SendError::WriteTimedOut:
      return "write timed out";
    case SendError::FileUnreadable:
      return "file unreadable";
    case SendError::Stopped:
      return "sender stopped";
    case SendError::NotCarriable:
      return "not carriable";
    case SendError::TooLong:
      return "message too long";
  }
  return "unknown";
}

// Frames one file for the wire: reads it in large pieces and emits, for every block of at
// most BlockSize bytes, its header, the terminator byte and the block, then the closing
// zero-length header. The header of a full block is built once.
class Sender::FileSource {
 public:
  FileSource(Message msg, std::ifstream in, Utilities::Console& console)
      : msg_(std::move(msg)),
        in_(std::move(in)),
        console_(console),
        verbose_(msg_.containsKey("verbose")),
        piece_(kFilePiece) {
    msg_.contentLength(FileFraming::BlockSize);
    fullHeader_ = msg_.toString();
  }

  // From now on, notes in `marks` where each block ends in the stream.
  void track(std::deque<BlockMark>* marks) { marks_ = marks; }

  // Appends frames to `out`, whose first byte is at stream offset `base`, until about `budget`
  // bytes were added or the file has ended; true once the closing header is out.
  bool appendTo(std::string& out, size_t budget, uint64_t base) {
    const size_t start = out.size();
    while (!finished_ && out.size() - start < budget) {
      in_.read(piece_.data(), static_cast<std::streamsize>(piece_.size()));
      const size_t got = static_cast<size_t>(in_.gcount());
      for (size_t at = 0; at < got; at += FileFraming::BlockSize) {
        const size_t n = std::min(FileFraming::BlockSize, got - at);
        appendHeader(out, n);
        out.append(piece_.data() + at, n);
        sent_ += n;
        if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, false});
      }
      if (got < piece_.size()) {
        appendHeader(out, 0);
        finished_ = true;
        if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, true});
      }
    }
    return finished_;
  }

  Message& message() { return msg_; }

 private:
  void appendHeader(std::string& out, size_t n) {
    if (verbose_) console_.write("\n  sending file block from \"" + msg_.file() + "\"");
    if (n == FileFraming::BlockSize) {
      out += fullHeader_;
    } else {
      msg_.contentLength(n);
      out += msg_.toString();
    }
    out += FileFraming::HeaderTerminator;
  }

  Message msg_;
  std::ifstream in_;
  Utilities::Console& console_;
  bool verbose_;
  std::vector<char> piece_;
  std::string fullHeader_;
  bool finished_ = false;
  uint64_t sent_ = 0;
  std::deque<BlockMark>* marks_ = nullptr;
};

struct Sender::Destination {
  enum class State { Closed, Resolving, Connecting, Open };
  // A framed message whose bytes are not all written yet. A plain message is told by its
  // bytes, which stay in `out` until its peer has acknowledged them.
  struct Written {
    uint64_t start;  // stream offsets of its first byte and just past its last
    // No stream reaches 2^63 bytes; the flag shares the word, as there is a record per message
    // in flight.
    uint64_t end : 63;
    uint64_t charged : 1;  // a plain message holds chargeFor(end - start) of `budget`
    std::unique_ptr<Message> file;
  };

  // A posted message not yet framed, with the bytes of a plain one.
  struct Waiting {
    Outgoing o;
    std::string text;
  };

  // Written whole, and not yet known to be acknowledged by the peer.
  struct Sent {
    uint64_t start;
    uint64_t end;
    std::unique_ptr<Message> file;  // a file: its bytes are not kept
  };

  explicit Destination(Endpoint e) : ep(std::move(e)), text(ep.toString()) {}
  ~Destination() { answerConnects(*this, false); }

  bool framing() const { return outPos < out.size() || file != nullptr; }
  bool hasWork() const { return framing() || !waiting.empty(); }
  uint64_t writtenUpTo() const { return base + outPos; }

  Endpoint ep;
  std::string text;
  SocketConnecter conn;
  State state = State::Closed;
  std::deque<Waiting> waiting;       // posted, not yet framed
  std::unique_ptr<FileSource> file;  // the file being framed
  std::deque<Progressing> progress;  // files framed and tracked, oldest first
  std::string out;                   // framed bytes; those before outPos are written
  size_t outPos = 0;
  uint64_t base = 0;             // stream offset of out[0]
  std::deque<Written> inFlight;  // framed messages whose bytes are not all written
  bool blocked = false;          // the kernel took no more; wait for writability
  size_t unacknowledged = 0;     // the kernel's unacknowledged bytes when it blocked
  bool waitingForRoom = false;   // Closed with work, but no connection may be opened yet
  Clock::time_point deadline;    // of the connect, or of the next write progress
  // Tries of a destination that failed to connect: when the next may start, when they end.
  Clock::time_point retryAt{};
  Clock::time_point retryUntil{};
  Clock::duration backoff{};
  uint64_t lastUse = 0;
  Utilities::ByteBudget* budget = nullptr;  // what posters may queue for it
  // What a cut would lose: messages written on this connection that the peer may not have
  // acknowledged. The bytes of plain ones stay in `out`, from the first of them on.
  std::deque<Sent> sent;
  uint64_t heardBack = 0;  // bytes the peer wrote on this connection
  bool deaf = false;       // it wrote too much: no longer read
  std::vector<std::shared_ptr<ConnectWait>> connectWaits;  // owners waiting in `connect`
  std::shared_ptr<Lookup> lookup;                          // Resolving: the lookup under way
};

// One name lookup, shared by its thread and its destination; whichever lets go last frees
// the addresses that were not used.
struct Sender::Lookup {
  std::mutex mutex;
  bool done = false;
  int code = 0;
  addrinfo* list = nullptr;
  ~Lookup() { Sockets::Platform::freeAddresses(list); }
};

// What lookup threads share with their Sender. A thread that outlives the Sender finds no
// poller and touches nothing else.
struct Sender::Lookups {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
  Sockets::Poller* poller = nullptr;  // null once the Sender is going
  std::atomic<bool> answered{false};  // a lookup has answered since the send thread looked
};

struct Sender::ConnectWait {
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

namespace {
std::atomic<uint64_t> sendersMade{0};
}  // namespace

Sender::Sender(const std::string& nm)
    : name(nm), id_(++sendersMade), lookups_(std::make_shared<Lookups>()) {
  lookups_->poller = &poller_;
}

Sender::~Sender() {
  if (sendThread.joinable()) {
    // Every destination drains or is cut by its time-out, so this wait is bounded.
    stop();
    sendThread.join();
  }
  // A lookup cannot be cut short: one that does not end soon is left to end on its own.
  std::unique_lock<std::mutex> lock(lookups_->mutex);
  lookups_->ended.wait_for(lock, kLookupLinger, [this] { return lookups_->running == 0; });
  lookups_->poller = nullptr;
}

void Sender::options(const SendOptions& options) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  options_ = options;
  if (options_.maxConnections == 0) options_.maxConnections = 1;
  maxMessageBytes_.store(options_.maxMessageBytes);
  maxAttributes_.store(options_.maxAttributes);
}

void Sender::onFailure(FailureHandler handler) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  handler_ = std::move(handler);
}

void Sender::onConnectionEvent(ConnectionEventHandler handler) {
  connectionEvent_ = std::move(handler);
}

std::vector<PeerCounters> Sender::counters() const {
  return {};  // not counted yet
}

void Sender::resolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  resolver_ = std::move(resolver);
}

void Sender::onFileProgress(ProgressHandler handler) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  progress_ = std::move(handler);
}

void Sender::start() {
  if (sendThread.joinable()) return;
  started_.store(true);
  std::function<void()> threadProc = [this] { sendLoop(); };
  sendThread = std::thread(threadProc);
}

Utilities::ByteBudget* Sender::budgetFor(const std::string& to) {
  // A poster mostly posts to a few destinations: its last few are remembered, on the heap,
  // so that threads which never post keep no room for them.
  struct Known {
    uint64_t sender = 0;
    std::string to;
    Utilities::ByteBudget* budget = nullptr;
  };
  constexpr size_t kMost = 8;
  struct Remembered {
    Known known[kMost];
    size_t next = 0;
  };
  thread_local std::unique_ptr<Remembered> remembered;
  if (!remembered) remembered = std::make_unique<Remembered>();
  for (const Known& k : remembered->known) {
    if (k.sender == id_ && k.to == to) return k.budget;
  }
  Utilities::ByteBudget* budget = budgetNamed(Endpoint::fromString(to).toString());
  remembered->known[remembered->next] = {id_, to, budget};
  remembered->next = (remembered->next + 1) % kMost;
  return budget;
}

Utilities::ByteBudget* Sender::budgetNamed(const std::string& destination) {
  std::lock_guard<std::mutex> lock(budgetsMutex_);
  std::unique_ptr<Utilities::ByteBudget>& slot = budgets_[destination];
  if (!slot) {
    std::lock_guard<std::mutex> settings(settingsMutex_);
    slot = std::make_unique<Utilities::ByteBudget>(options_.maxQueuedBytes);
    if (budgetsClosed_) slot->close();
  }
  return slot.get();
}

void Sender::closeBudgets() {
  std::lock_guard<std::mutex> lock(budgetsMutex_);
  budgetsClosed_ = true;
  for (auto& entry : budgets_) entry.second->close();
}

size_t Sender::chargeFor(const Utilities::ByteBudget* budget, size_t bytes) {
  if (budget == nullptr || budget->bound() == 0) return 0;
  return std::min(bytes, budget->bound());
}

void Sender::release(Utilities::ByteBudget* budget, size_t bytes) {
  const size_t charge = chargeFor(budget, bytes);
  if (charge != 0) budget->give(charge);
}

void Sender::OutgoingQueue::push(Outgoing o, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  o.textAt = bytes_.size();
  o.textSize = text.size();
  bytes_.append(text);
  items_.push_back(std::move(o));
}

size_t Sender::OutgoingQueue::takeAll(std::vector<Outgoing>& out, std::string& bytes) {
  out.clear();
  bytes.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(items_);
  bytes.swap(bytes_);
  return out.size();
}

Message Sender::messageOf(Outgoing& o, std::string_view text) {
  return o.msg ? std::move(*o.msg) : Message::fromString(text);
}

namespace {
thread_local const void* sendThreadOf = nullptr;  // the Sender whose send thread this is
}  // namespace

void Sender::postMessage(Message msg) {
  post(std::move(msg));
}

bool Sender::post(Message msg) {
  if (!msg.carriable()) {
    // Sent, it would arrive cut, with the rest read as messages of the peer's own making.
    report(std::move(msg), SendError::NotCarriable,
           "a key is empty or holds a colon or newline, or a value holds a newline");
    return false;
  }
  // The text is made here, on the poster's thread, in a buffer of the thread's own.
  thread_local std::string text;
  text.clear();
  Outgoing o;
  const std::string command = msg.command();
  o.kind = command == "quit"                ? Outgoing::Kind::Quit
           : msg.containsKey("sendingFile") ? Outgoing::Kind::File
                                            : Outgoing::Kind::Text;
  o.verbose = msg.containsKey("verbose");
  o.to = msg.value("to");
  const size_t most = maxMessageBytes_.load(std::memory_order_relaxed);
  size_t length = 0;
  if (o.kind == Outgoing::Kind::Text) {
    msg.appendTo(text);
    length = text.size();
  } else if (o.kind == Outgoing::Kind::File && most != 0) {
    Message header = msg;  // the longest header of its blocks: that of a full one
    header.contentLength(FileFraming::BlockSize);
    length = header.toString().size();
  }
  const char* const what =
      o.kind == Outgoing::Kind::File ? "a file block header of " : "a message of ";
  if (most != 0 && length > most) {
    // The receiver would end the connection at it, and what follows would be lost with it.
    report(std::move(msg), SendError::TooLong,
           what + std::to_string(length) + " bytes is longer than the " + std::to_string(most) +
               " bytes a receiver takes");
    return false;
  }
  const size_t mostAttributes = maxAttributes_.load(std::memory_order_relaxed);
  const size_t attributes =
      msg.attributes().size() +
      (o.kind == Outgoing::Kind::File && !msg.containsKey("content-length") ? 1 : 0);
  if (mostAttributes != 0 && attributes > mostAttributes) {
    // As above: the receiver ends the connection at a message of more attributes.
    report(std::move(msg), SendError::TooLong,
           what + std::to_string(attributes) + " attributes has more than the " +
               std::to_string(mostAttributes) + " a receiver takes");
    return false;
  }
  if (o.kind == Outgoing::Kind::Text) {
    if (!o.verbose && writeDirectly(o.to, text)) return true;
    // Room for it among what its destination holds; waits while there is none. Before the
    // send thread runs, and on it, there is nobody to wait for.
    if (started_.load() && sendThreadOf != this && !finished_.load()) {
      Utilities::ByteBudget* budget = budgetFor(o.to);
      o.charged = budget->take(chargeFor(budget, text.size()));
    }
  }
  if (o.kind != Outgoing::Kind::Text || o.verbose)
    o.msg = std::make_unique<Message>(std::move(msg));
  sendQ.push(std::move(o), text);
  if (text.capacity() > kBatchBytes) std::string().swap(text);  // a huge one is not kept
  posted_.fetch_add(1, std::memory_order_release);
  // Pairs with the fence in waitForWork: either the send thread sees the message before it
  // sleeps, or we see that it sleeps and wake it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) poller_.wake();
  if (finished_.load()) reportLeftovers();
  return true;
}

bool Sender::writeDirectly(const std::string& to, std::string_view text) {
  if (sendThreadOf == this) return false;
  if (!sleeping_.load(std::memory_order_relaxed)) return false;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t last = lastDirect_.exchange(now, std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<Clock::duration>(kBurstGap).count()) return false;
  if (!loopMutex_.try_lock()) return false;
  std::lock_guard<std::mutex> lock(loopMutex_, std::adopt_lock);
  if (stopping_ || posted_.load(std::memory_order_acquire) != taken_) return false;
  const auto known = byText_.find(to);
  if (known == byText_.end()) return false;
  Destination& d = *known->second;
  if (d.state != Destination::State::Open || d.hasWork() || d.deaf || peerClosed(d)) return false;
  if (DebugLog::running()) {
    DebugLog::write("\n  -- " + name + " send thread sending " + Message::fromString(text).name());
  }
  const ssize_t n = d.conn.sendAvailable(text.size(), text.data());
  d.lastUse = ++useCount_;
  // Nothing is left to write here, so the text goes at the end of `out`, after what is kept.
  const uint64_t start = d.writtenUpTo();
  if (n == static_cast<ssize_t>(text.size())) {
    d.out.append(text);
    d.outPos = d.out.size();
    d.sent.push_back({start, start + text.size(), nullptr});
    forgetAcknowledged(d);
    return true;
  }
  if (n >= 0) {
    // The rest is the send thread's; it looks at this connection once woken.
    d.out.append(text);
    d.inFlight.push_back({start, start + text.size(), false, nullptr});
    d.outPos += static_cast<size_t>(n);
    d.deadline = Clock::now() + writeLimit();
  } else {
    Outgoing o;
    o.to = to;
    // The send thread's own write will tell what failed.
    d.waiting.push_back({std::move(o), std::string(text)});
  }
  if (sleeping_.exchange(false)) poller_.wake();
  return true;
}

void Sender::stop() {
  Message msg;
  msg.name("quit");
  msg.command("quit");
  postMessage(msg);
}

bool Sender::sendFile(Message msg) {
  if (!msg.containsKey("sendingFile")) {
    console_->write("\n message does  not contain key sendingFile in sendFile(msg)");
    return false;
  }
  // Looked at here so that the caller learns it now; the send thread opens it again.
  std::string fileSpec;
  const std::ifstream in = openToSend(msg, fileSpec);
  if (!in.is_open() || !in.good()) {
    console_->write("\n  can't open \"" + fileSpec + "\"");
    return false;
  }
  return post(std::move(msg));
}

bool Sender::connect(const Endpoint& ep) {
  if (!started_.load() || finished_.load()) return false;
  std::chrono::milliseconds limit;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    limit = options_.connectTimeout;
  }
  auto wait = std::make_shared<ConnectWait>();
  wait->to = ep.toString();
  Outgoing o;
  o.kind = Outgoing::Kind::Connect;
  o.to = wait->to;
  {
    // The send thread pairs the records with the waits by their order.
    std::lock_guard<std::mutex> lock(connectsMutex_);
    connects_.push_back(wait);
    sendQ.push(std::move(o), std::string_view());
  }
  posted_.fetch_add(1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) poller_.wake();
  if (finished_.load()) reportLeftovers();
  std::unique_lock<std::mutex> lock(wait->mutex);
  wait->answered.wait_for(lock, limit, [&] { return wait->done; });
  return wait->done && wait->connected;
}

void Sender::answerConnects(Destination& d, bool connected) {
  for (auto& wait : d.connectWaits) wait->answer(connected);
  d.connectWaits.clear();
}

void Sender::sendLoop() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    active_ = options_;
  }
  sendThreadOf = this;
  std::unique_lock<std::mutex> loop(loopMutex_);
  std::vector<Outgoing> incoming;
  std::string batch;
  for (;;) {
    try {
      taken_ += sendQ.takeAll(incoming, batch);
      for (Outgoing& o : incoming) take(std::move(o), batch);
      incoming.clear();
      moreToWrite_ = false;
      collectLookups();
      for (auto& entry : destinations_) service(*entry.second);
      checkDeadlines();
      reap();
    } catch (const std::bad_alloc&) {
      // Out of memory (peers of the receiving side may have taken it): what was being taken
      // is lost, but the thread, the process and the other destinations go on.
      incoming.clear();
      DebugLog::write("\n  -- send thread out of memory; messages being taken were dropped");
      Sockets::Platform::sleepMilliseconds(10);
      continue;
    }
    if (stopping_ && destinations_.empty()) break;
    if (stopping_) {
      // Idle connections have nothing left to carry; only busy ones keep the thread.
      bool busy = false;
      for (auto& entry : destinations_) busy = busy || entry.second->hasWork();
      if (!busy) break;
    }
    waitForWork(loop);
  }
  drainAndClose();
  closeBudgets();
  DebugLog::write("\n  -- send thread shutting down");
  finished_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  reportLeftovers();
}

std::shared_ptr<Sender::ConnectWait> Sender::takeConnectWait() {
  std::lock_guard<std::mutex> lock(connectsMutex_);
  std::shared_ptr<ConnectWait> wait = std::move(connects_.front());
  connects_.pop_front();
  return wait;
}

void Sender::take(Outgoing o, std::string_view batch) {
  const std::string_view text = batch.substr(o.textAt, o.textSize);
  if (o.kind == Outgoing::Kind::Connect) {
    std::shared_ptr<ConnectWait> wait = takeConnectWait();
    if (stopping_) {
      wait->answer(false);
      return;
    }
    Destination& d = destinationFor(o.to);
    d.lastUse = ++useCount_;
    if (!d.framing()) refresh(d);
    if (d.state == Destination::State::Open) {
      wait->answer(true);
      return;
    }
    d.connectWaits.push_back(std::move(wait));
    if (d.state == Destination::State::Closed) connect(d);  // answers when it is done
    return;
  }
  if (stopping_) {
    if (o.kind == Outgoing::Kind::Quit) return;
    if (o.charged) release(budgetFor(o.to), o.textSize);
    report(std::move(o), text, SendError::Stopped, "the sender has stopped");
    return;
  }
  if (o.verbose) {
    std::ostringstream shown;
    shown << "\n  Sending message:";
    o.msg->show(shown);
    console_->write(shown.str());
  }
  if (o.kind == Outgoing::Kind::Quit) {
    stopping_ = true;
    stoppedAt_ = Clock::now();
    closeBudgets();  // posters waiting for room go on; what they post is reported as stopped
    // From now on nothing waits longer than the grace period without progress.
    const auto latest = Clock::now() + active_.stopGrace;
    for (auto& entry : destinations_)
      entry.second->deadline = std::min(entry.second->deadline, latest);
    return;
  }
  if (DebugLog::running()) {
    const std::string msgName = o.msg ? o.msg->name() : Message::fromString(text).name();
    DebugLog::write("\n  -- " + name + " send thread sending " + msgName);
  }
  Destination& d = destinationFor(o.to);
  d.lastUse = ++useCount_;
  if (o.kind == Outgoing::Kind::Text && d.waiting.empty() && !d.file) {
    // Nothing queued ahead of it: the text goes straight into the connection's buffer.
    if (!d.framing()) {
      refresh(d);
      if (d.state == Destination::State::Open) d.deadline = Clock::now() + writeLimit();
    }
    const uint64_t start = d.base + d.out.size();
    d.out.append(text);
    d.inFlight.push_back({start, d.base + d.out.size(), o.charged, nullptr});
    return;
  }
  const bool plain = o.kind == Outgoing::Kind::Text;
  d.waiting.push_back({std::move(o), plain ? std::string(text) : std::string()});
}

Sender::Destination& Sender::destinationFor(const std::string& to) {
  // Looked up by the text as posted, so "to" is parsed once per destination, not per message.
  const auto known = byText_.find(to);
  if (known != byText_.end()) return *known->second;
  Endpoint ep = Endpoint::fromString(to);
  auto& slot = destinations_[ep.toString()];
  if (!slot) {
    slot = std::make_unique<Destination>(std::move(ep));
    // Looked up without the posters' cache: this thread keeps no cache of its own.
    slot->budget = budgetNamed(slot->text);
  }
  byText_.emplace(to, slot.get());
  return *slot;
}

void Sender::refresh(Destination& d) {
  if (d.state != Destination::State::Open || d.framing()) return;
  // The peer closed this idle connection (it stopped, or dropped idle connections); the
  // next bytes would vanish into it, so start afresh. One that is no longer read cannot tell,
  // so it is replaced once it holds nothing unacknowledged.
  if (d.deaf ? d.conn.bytesUnacknowledged() == 0 : peerClosed(d)) {
    d.conn.shutDown();
    d.conn.close();
    d.state = Destination::State::Closed;
  }
}

bool Sender::peerClosed(Destination& d) {
  // Small: every poster's stack and the send thread's reach here, and a page more on each
  // would cost a page a connection. Bounded, so a peer that streams at us cannot keep the
  // thread here.
  char scratch[512];
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = Sockets::Platform::recvNow(d.conn.handle(), scratch, sizeof(scratch));
    if (n == 0) return true;
    if (n < 0) return !Sockets::Platform::wouldBlock(Sockets::Platform::lastError());
    d.heardBack += static_cast<uint64_t>(n);
    if (d.heardBack > kHeardBackBytes) {
      // Reading a peer that keeps writing would keep this thread busy for nothing.
      d.deaf = true;
      DebugLog::write("\n  -- " + d.text + " writes back; its connection is no longer read");
      return false;
    }
  }
  return false;
}

void Sender::forgetAcknowledged(Destination& d) {
  if (!d.sent.empty()) {
    const uint64_t upTo = d.writtenUpTo();
    const uint64_t acknowledged = upTo - std::min<uint64_t>(upTo, d.conn.bytesUnacknowledged());
    while (!d.sent.empty() && d.sent.front().end <= acknowledged) d.sent.pop_front();
  }
  compact(d);
}

void Sender::compact(Destination& d) {
  // Kept: the bytes of plain messages written whole and not known to be acknowledged, of one
  // written in part, and those not written yet.
  uint64_t keepFrom = d.writtenUpTo();
  const auto plainSent = std::find_if(d.sent.begin(), d.sent.end(),
                                      [](const Destination::Sent& s) { return !s.file; });
  if (plainSent != d.sent.end()) keepFrom = std::min(keepFrom, plainSent->start);
  const auto plainWriting = std::find_if(d.inFlight.begin(), d.inFlight.end(),
                                         [](const Destination::Written& w) { return !w.file; });
  if (plainWriting != d.inFlight.end()) keepFrom = std::min(keepFrom, plainWriting->start);
  const size_t drop = static_cast<size_t>(std::max(keepFrom, d.base) - d.base);
  if (drop == d.out.size()) {
    d.base += d.out.size();
    d.outPos = 0;
    // An idle connection keeps no buffer: many connections, little memory.
    if (d.waiting.empty() && !d.file) {
      std::string().swap(d.out);
    } else {
      d.out.clear();
    }
  } else if (drop >= kKeptSlack && 2 * drop >= d.out.size()) {
    // Dropped while small, so a connection holds little more than its peer has not taken;
    // each byte is moved at most once for every byte dropped.
    d.out.erase(0, drop);
    d.base += drop;
    d.outPos -= drop;
  }
  // Idle but waiting for acknowledgements, it keeps only room for what it holds, when that
  // is little: moving more each time the stream pauses would cost a busy stream its speed.
  if (d.waiting.empty() && !d.file && d.out.size() <= kKeptSmall &&
      d.out.capacity() > 2 * d.out.size() + kKeptSlack / 4) {
    d.out.shrink_to_fit();
  }
}

void Sender::cut(Destination& d, std::vector<Message>& lost) {
  const size_t left = d.conn.bytesUnacknowledged();
  const uint64_t upTo = d.writtenUpTo();
  const uint64_t acknowledged = upTo - std::min<uint64_t>(upTo, left);
  for (auto& s : d.sent) {
    if (s.end <= acknowledged) continue;
    if (s.file) {
      lost.push_back(std::move(*s.file));
    } else if (s.start >= d.base && s.end <= d.base + d.outPos) {
      lost.push_back(
          Message::fromString(std::string_view(d.out).substr(s.start - d.base, s.end - s.start)));
    }
  }
  d.sent.clear();
  if (left != 0 && d.conn.validState()) {
    // Closed with a reset, what is reported as lost cannot arrive later after all.
    const linger reset{1, 0};
    ::setsockopt(d.conn.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  d.conn.shutDown();
  d.conn.close();
  d.state = Destination::State::Closed;
}

void Sender::service(Destination& d) {
  if (!d.hasWork()) return;
  if (d.state == Destination::State::Closed && Clock::now() < d.retryAt) return;
  refresh(d);
  if (d.state == Destination::State::Closed && !connect(d)) return;
  if (d.state != Destination::State::Open || d.blocked) return;
  write(d);
  if (d.state == Destination::State::Open) forgetAcknowledged(d);
}

bool Sender::connect(Destination& d) {
  if (!roomForConnection()) {
    // Every connection is busy; waiting for one to free counts against the connect time-out.
    if (!d.waitingForRoom) d.deadline = Clock::now() + connectLimit();
    d.waitingForRoom = true;
    return false;
  }
  d.waitingForRoom = false;
  DebugLog::write("\n  -- attempting to connect to new endpoint: " + d.text);
  d.blocked = false;
  d.sent.clear();
  d.heardBack = 0;
  d.deaf = false;
  // The kernel gives up on unacknowledged bytes as our write time-out does, instead of after
  // its many minutes of retransmissions, so a host that vanished mid-stream is noticed.
  d.conn.userTimeout(writeLimit());
  d.deadline = Clock::now() + connectLimit();  // the lookup counts against it
  addrinfo* list = nullptr;
  const int numeric = SocketConnecter::resolve(d.ep.address, d.ep.port, &list, true);
  if (numeric == 0) return begun(d, d.conn.beginConnect(0, list));
  if (startLookup(d)) return true;
  // Without a thread for the lookup, it is tried again like a destination out of reach.
  DebugLog::write("\n can't connect");
  answerConnects(d, false);
  if (retryLater(d)) return false;
  fail(d, SendError::ConnectFailed,
       "cannot resolve " + d.text + ": no thread could be started for the lookup" + triedFor(d));
  return false;
}

bool Sender::startLookup(Destination& d) {
  Resolver resolve;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    resolve = resolver_;
  }
  if (!resolve) {
    resolve = [](const std::string& address, size_t port, addrinfo** list) {
      return SocketConnecter::resolve(address, port, list);
    };
  }
  auto lookup = std::make_shared<Lookup>();
  // The thread holds only shared state: a lookup that never answers may outlive the Sender.
  auto run = [lookups = lookups_, lookup, resolve = std::move(resolve), address = d.ep.address,
              port = d.ep.port] {
    addrinfo* list = nullptr;
    int code;
    try {
      code = resolve(address, port, &list);
    } catch (...) {
      code = EAI_FAIL;
    }
    if (code != 0) {
      Sockets::Platform::freeAddresses(list);
      list = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->code = code;
      lookup->list = list;
      lookup->done = true;
    }
    lookups->answered.store(true);
    std::lock_guard<std::mutex> lock(lookups->mutex);
    --lookups->running;
    if (lookups->poller != nullptr) lookups->poller->wake();
    lookups->ended.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(lookups_->mutex);
    ++lookups_->running;
  }
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(lookups_->mutex);
    --lookups_->running;
    return false;
  }
  d.lookup = std::move(lookup);
  d.state = Destination::State::Resolving;
  return true;
}

void Sender::collectLookups() {
  if (!lookups_->answered.exchange(false)) return;
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    if (d.state != Destination::State::Resolving) continue;
    int code = 0;
    addrinfo* list = nullptr;
    {
      std::lock_guard<std::mutex> lock(d.lookup->mutex);
      if (!d.lookup->done) continue;
      code = d.lookup->code;
      list = std::exchange(d.lookup->list, nullptr);
    }
    d.lookup.reset();
    begun(d, d.conn.beginConnect(code, list));
  }
}

bool Sender::begun(Destination& d, SocketConnecter::Progress progress) {
  switch (progress) {
    case SocketConnecter::Progress::Connected:
      d.state = Destination::State::Open;
      d.deadline = Clock::now() + writeLimit();
      d.retryUntil = d.retryAt = Clock::time_point();
      DebugLog::write("\n  connected to " + d.text);
      answerConnects(d, true);
      return true;
    case SocketConnecter::Progress::Pending:
      d.state = Destination::State::Connecting;
      return true;
    case SocketConnecter::Progress::Failed:
      break;
  }
  DebugLog::write("\n can't connect");
  answerConnects(d, false);
  const bool lookup = d.conn.lookupFailed();
  if (!lookup && retryLater(d)) return false;
  fail(d, lookup ? SendError::NameLookup : SendError::ConnectFailed,
       (lookup ? "cannot resolve " : "cannot connect to ") + d.text + ": " + d.conn.failureText() +
           triedFor(d));
  return false;
}

void Sender::finishConnect(Destination& d) {
  switch (d.conn.continueConnect()) {
    case SocketConnecter::Progress::Connected:
      d.state = Destination::State::Open;
      d.deadline = Clock::now() + writeLimit();
      d.retryUntil = d.retryAt = Clock::time_point();
      DebugLog::write("\n  connected to " + d.text);
      answerConnects(d, true);
      return;
    case SocketConnecter::Progress::Pending:
      return;  // on to the next resolved address
    case SocketConnecter::Progress::Failed:
      break;
  }
  DebugLog::write("\n can't connect");
  answerConnects(d, false);
  if (retryLater(d)) return;
  fail(d, SendError::ConnectFailed,
       "cannot connect to " + d.text + ": " + d.conn.failureText() + triedFor(d));
}

void Sender::connectionLost(Destination& d, const std::string& reason) {
  const bool file =
      d.file != nullptr || std::any_of(d.inFlight.begin(), d.inFlight.end(),
                                       [](const auto& w) { return w.file != nullptr; });
  if (file || active_.reconnectWindow.count() <= 0) {
    fail(d, SendError::WriteFailed, reason);
    return;
  }
  // The message the connection died in is lost; those not begun go on a new connection.
  const uint64_t written = d.writtenUpTo();
  uint64_t keepFrom = written;
  std::vector<Message> lost;
  while (!d.inFlight.empty() && d.inFlight.front().start < written) {
    const auto& w = d.inFlight.front();
    if (w.charged) release(d.budget, w.end - w.start);
    lost.push_back(Message::fromString(d.out.substr(w.start - d.base, w.end - w.start)));
    keepFrom = std::max(keepFrom, w.end);
    d.inFlight.pop_front();
  }
  d.out.erase(0, keepFrom - d.base);
  d.base = keepFrom;
  d.outPos = 0;
  d.blocked = false;
  d.sent.clear();  // what the dead connection had taken is beyond recall
  d.conn.shutDown();
  d.conn.close();
  d.state = Destination::State::Closed;
  moreToWrite_ = true;  // around the loop again, to connect at once
  DebugLog::write("\n  -- lost the connection to " + d.text + "; connecting again");
  for (auto& msg : lost) report(std::move(msg), SendError::WriteFailed, reason);
}

bool Sender::retryLater(Destination& d) {
  const Clock::time_point now = Clock::now();
  if (active_.reconnectWindow.count() <= 0) return false;
  if (d.retryUntil == Clock::time_point()) {
    d.retryUntil = now + active_.reconnectWindow;
    d.backoff = FirstRetry;
  }
  Clock::time_point until = d.retryUntil;
  if (stopping_) until = std::min(until, stoppedAt_ + active_.stopGrace);
  if (now + d.backoff >= until) return false;
  answerConnects(d, false);
  d.conn.shutDown();
  d.conn.close();
  d.state = Destination::State::Closed;
  d.retryAt = now + d.backoff;
  d.backoff = std::min<Clock::duration>(2 * d.backoff, LastRetry);
  DebugLog::write("\n  -- will try " + d.text + " again");
  return true;
}

std::string Sender::triedFor(Destination& d) {
  if (d.retryUntil == Clock::time_point()) return std::string();
  const auto tried = Clock::now() - (d.retryUntil - active_.reconnectWindow);
  d.retryUntil = Clock::time_point();
  d.retryAt = Clock::time_point();
  return " (tried for " + millis(std::chrono::duration_cast<std::chrono::milliseconds>(tried)) +
         ")";
}

bool Sender::roomForConnection() {
  size_t open = 0;
  Destination* idlest = nullptr;
  for (auto& entry : destinations_) {
    Destination& other = *entry.second;
    if (other.state == Destination::State::Closed) continue;
    ++open;
    if (other.state == Destination::State::Open && !other.hasWork() &&
        (idlest == nullptr || other.lastUse < idlest->lastUse)) {
      idlest = &other;
    }
  }
  if (open < active_.maxConnections) return true;
  if (idlest == nullptr) return false;  // all busy: wait until one drains or times out
  idlest->conn.shutDown();
  idlest->conn.close();
  idlest->state = Destination::State::Closed;
  return true;
}

void Sender::write(Destination& d) {
  if (!d.framing()) d.deadline = Clock::now() + writeLimit();
  size_t turn = 0;
  for (;;) {
    fill(d);
    if (d.outPos == d.out.size()) return;  // everything written
    const size_t offer = std::min(d.out.size() - d.outPos, kBatchBytes * 4);
    const ssize_t n = d.conn.sendAvailable(offer, d.out.data() + d.outPos);
    if (n < 0) {
      const int error = Sockets::Platform::lastError();
      const std::string reason =
          "writing to " + d.text + " failed: " + Sockets::Platform::errorText(error);
      if (error == ETIMEDOUT) {
        // The kernel's user time-out: the peer took nothing for the write time-out.
        fail(d, SendError::WriteTimedOut, reason);
      } else {
        connectionLost(d, reason);
      }
      return;
    }
    if (n == 0) {
      d.blocked = true;
      d.unacknowledged = d.conn.bytesUnacknowledged();
      return;
    }
    d.outPos += static_cast<size_t>(n);
    d.deadline = Clock::now() + writeLimit();
    if (!d.progress.empty()) reportProgress(d);
    // Given back once a write, not once a message: posters and this thread share the count.
    size_t done = 0;
    while (!d.inFlight.empty() && d.inFlight.front().end <= d.writtenUpTo()) {
      Destination::Written& w = d.inFlight.front();
      if (w.charged) done += chargeFor(d.budget, w.end - w.start);
      d.sent.push_back({w.start, w.end, std::move(w.file)});
      d.inFlight.pop_front();
    }
    if (done != 0) d.budget->give(done);
    turn += static_cast<size_t>(n);
    if (turn >= kTurnBytes) {
      moreToWrite_ = true;
      return;
    }
  }
}

void Sender::fill(Destination& d) {
  // Written bytes go, but not those of a message that is only partly written or not yet
  // acknowledged: a failure reports it from them.
  compact(d);
  if (d.outPos == d.out.size() && d.waiting.empty() && !d.file) return;
  while (d.out.size() - d.outPos < kBatchBytes) {
    if (d.file) {
      if (!d.file->appendTo(d.out, kBatchBytes, d.base)) continue;
      const uint64_t end = d.base + d.out.size();
      d.inFlight.push_back(
          {end, end, false, std::make_unique<Message>(std::move(d.file->message()))});
      d.file.reset();
      continue;
    }
    if (d.waiting.empty()) return;
    Outgoing o = std::move(d.waiting.front().o);
    const std::string text = std::move(d.waiting.front().text);
    d.waiting.pop_front();
    if (o.kind == Outgoing::Kind::File) {
      Message& msg = *o.msg;
      std::string fileSpec;
      std::ifstream in = openToSend(msg, fileSpec);
      if (!in.is_open() || !in.good()) {
        console_->write("\n  can't open \"" + fileSpec + "\"");
        report(std::move(msg), SendError::FileUnreadable, "cannot open " + fileSpec);
        continue;
      }
      ProgressHandler progress;
      {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        progress = progress_;
      }
      const bool tracked = static_cast<bool>(progress);
      if (tracked) {
        std::error_code ignored;
        const uint64_t size = std::filesystem::file_size(fileSpec, ignored);
        d.progress.push_back(
            {FileProgress{msg.file(), d.text, 0, ignored ? 0 : size}, std::move(progress), {}});
      }
      d.file = std::make_unique<FileSource>(std::move(msg), std::move(in), *console_);
      if (tracked) d.file->track(&d.progress.back().marks);
      continue;
    }
    const uint64_t start = d.base + d.out.size();
    d.out += text;
    d.inFlight.push_back({start, d.base + d.out.size(), o.charged, nullptr});
  }
}

void Sender::fail(Destination& d, SendError error, const std::string& reason) {
  answerConnects(d, false);
  std::vector<Message> lost;
  // Those written whole but not acknowledged come first: they were posted first.
  if (d.state == Destination::State::Open) {
    cut(d, lost);
  } else {
    d.sent.clear();
  }
  for (auto& written : d.inFlight) {
    if (written.charged) release(d.budget, written.end - written.start);
  }
  for (auto& w : d.waiting) {
    if (w.o.charged) release(d.budget, w.text.size());
  }
  for (auto& written : d.inFlight) {
    if (written.end <= d.writtenUpTo()) continue;
    if (written.file) {
      lost.push_back(std::move(*written.file));
    } else {
      lost.push_back(
          Message::fromString(d.out.substr(written.start - d.base, written.end - written.start)));
    }
  }
  if (d.file) lost.push_back(std::move(d.file->message()));
  for (auto& w : d.waiting) lost.push_back(messageOf(w.o, w.text));
  d.inFlight.clear();
  d.file.reset();
  d.progress.clear();
  d.waiting.clear();
  d.base += d.out.size();
  std::string().swap(d.out);
  d.outPos = 0;
  d.blocked = false;
  d.lookup.reset();
  d.conn.shutDown();
  d.conn.close();
  d.state = Destination::State::Closed;
  for (auto& msg : lost) report(std::move(msg), error, reason);
}

void Sender::reportProgress(Destination& d) {
  const uint64_t written = d.writtenUpTo();
  while (!d.progress.empty()) {
    Progressing& p = d.progress.front();
    bool moved = false;
    bool last = false;
    while (!p.marks.empty() && p.marks.front().at <= written) {
      p.progress.sent = p.marks.front().sent;
      last = p.marks.front().last;
      moved = true;
      p.marks.pop_front();
    }
    if (!moved) return;
    try {
      p.handler(p.progress);
    } catch (...) {
      DebugLog::write("\n  -- " + name + " progress handler threw");
    }
    if (!last) return;
    d.progress.pop_front();
  }
}

void Sender::waitForWork(std::unique_lock<std::mutex>& loop) {
  int timeout = -1;
  poller_.clear();
  std::vector<std::pair<Destination*, size_t>> polled;
  const auto now = Clock::now();
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    bool read = false, write = false;
    if (d.state == Destination::State::Connecting) {
      write = true;
    } else if (d.state == Destination::State::Resolving) {
      timeout = soonest(timeout, d.deadline, now);  // its thread wakes the poll when it answers
      continue;
    } else if (d.state == Destination::State::Open) {
      write = d.blocked;
      // An idle connection: notice when the peer closes it.
      read = !d.framing() && !d.deaf;
      if (!d.framing()) forgetAcknowledged(d);
    } else {
      if (d.waitingForRoom) timeout = soonest(timeout, d.deadline, now);
      if (d.hasWork() && d.retryAt > now) timeout = soonest(timeout, d.retryAt, now);
      continue;
    }
    polled.emplace_back(&d, poller_.add(d.conn.handle(), read, write));
    if (write) timeout = soonest(timeout, d.deadline, now);
  }
  if (moreToWrite_) timeout = 0;
  // Without a wake-up descriptor (none was left), look at the queue often instead.
  if (!poller_.valid() && (timeout < 0 || timeout > 10)) timeout = 10;
  if (timeout != 0 && spinForPosts()) timeout = 0;
  if (timeout != 0) {
    sleeping_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (posted_.load() != taken_) timeout = 0;
  }
  loop.unlock();  // a poster may now write to an idle connection itself
  poller_.wait(timeout);
  loop.lock();
  sleeping_.store(false);
  for (auto& [d, index] : polled) {
    if (!poller_.readable(index) && !poller_.writable(index) && !poller_.failed(index)) continue;
    if (d->state == Destination::State::Connecting) {
      finishConnect(*d);
    } else if (d->blocked) {
      d->blocked = false;  // the next write tells whether it failed
    } else if (!d->framing() && !d->deaf && peerClosed(*d)) {
      d->conn.shutDown();
      d->conn.close();
      d->state = Destination::State::Closed;
    }
  }
}

bool Sender::spinForPosts() {
  // A poster that keeps posting finds the thread awake, and pays for no wake-up call; an idle
  // sender stops spinning after a few microseconds and uses no processor while it waits.
  const auto until = Clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (posted_.load(std::memory_order_acquire) != taken_) return true;
      cpuRelax();
    }
  } while (Clock::now() < until);
  return false;
}

void Sender::checkDeadlines() {
  const auto now = Clock::now();
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    if (d.state == Destination::State::Connecting && now >= d.deadline) {
      DebugLog::write("\n can't connect");
      answerConnects(d, false);
      if (retryLater(d)) continue;
      fail(d, SendError::ConnectTimedOut,
           "connect to " + d.text + " gave up after " + millis(connectLimit()) + triedFor(d));
    } else if (d.state == Destination::State::Resolving && now >= d.deadline) {
      // Not tried again: the lookup may still be stuck, and another would only join it.
      fail(d, SendError::ConnectTimedOut,
           "the name lookup for " + d.text + " gave no answer within " + millis(connectLimit()));
    } else if (d.state == Destination::State::Closed && d.waitingForRoom && now >= d.deadline) {
      d.waitingForRoom = false;
      fail(d, SendError::ConnectTimedOut,
           "no connection could be opened for " + d.text + " within " + millis(connectLimit()) +
               ": all " + std::to_string(active_.maxConnections) + " are busy");
    } else if (d.state == Destination::State::Open && d.blocked && now >= d.deadline) {
      // The kernel signals room only once a good part of its buffer is free; bytes that the
      // peer acknowledged meanwhile are progress all the same.
      const size_t left = d.conn.bytesUnacknowledged();
      if (left < d.unacknowledged) {
        d.unacknowledged = left;
        d.deadline = now + writeLimit();
        continue;
      }
      fail(d, SendError::WriteTimedOut,
           d.text + " took no bytes for " + millis(writeLimit()) + "; connection cut");
    }
  }
}

std::chrono::milliseconds Sender::connectLimit() const {
  return stopping_ ? std::min(active_.connectTimeout, active_.stopGrace) : active_.connectTimeout;
}

std::chrono::milliseconds Sender::writeLimit() const {
  return stopping_ ? std::min(active_.writeTimeout, active_.stopGrace) : active_.writeTimeout;
}

void Sender::drainAndClose() {
  // What the kernel still holds is not delivered yet: if the process ended now, a peer that
  // reads slowly could lose it. Wait for the peers to acknowledge it, as long as they progress.
  struct Draining {
    Destination* d;
    size_t left;
  };
  std::vector<Draining> draining;
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    if (d.state != Destination::State::Open) continue;
    d.conn.shutDownSend();  // the peer reads to the end, then sees it closed
    draining.push_back({&d, SIZE_MAX});
    d.deadline = Clock::now() + writeLimit();
  }
  while (!draining.empty()) {
    const auto now = Clock::now();
    for (auto it = draining.begin(); it != draining.end();) {
      const size_t left = it->d->conn.bytesUnacknowledged();
      if (left < it->left) it->d->deadline = now + writeLimit();
      it->left = left;
      if (left != 0 && now >= it->d->deadline) {
        // Everything it had not acknowledged is lost with the connection: say so.
        std::vector<Message> lost;
        cut(*it->d, lost);
        const std::string reason = it->d->text + " acknowledged nothing for " +
                                   millis(writeLimit()) + " after the stop; connection cut";
        for (auto& msg : lost) report(std::move(msg), SendError::WriteTimedOut, reason);
        it = draining.erase(it);
      } else if (left == 0) {
        it = draining.erase(it);
      } else {
        ++it;
      }
    }
    if (draining.empty()) break;
    poller_.clear();
    poller_.wait(5);  // acknowledgements raise no event of their own
  }
  for (auto& entry : destinations_) {
    entry.second->conn.shutDown();
    entry.second->conn.close();
  }
  destinations_.clear();
}

void Sender::reap() {
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    Destination& d = *it->second;
    if (d.state == Destination::State::Closed && !d.hasWork()) {
      std::erase_if(byText_, [&d](const auto& entry) { return entry.second == &d; });
      it = destinations_.erase(it);
    } else {
      ++it;
    }
  }
}

void Sender::report(Message msg, SendError error, const std::string& reason) {
  if (DebugLog::running()) {
    DebugLog::write("\n  -- " + name + " could not deliver \"" + msg.name() + "\": " + reason);
  }
  FailureHandler handler;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    handler = handler_;
  }
  if (!handler) return;
  // The send thread serves every destination; an owner's handler that throws must not end it.
  try {
    handler(SendFailure{std::move(msg), error, reason});
  } catch (const std::exception& e) {
    DebugLog::write("\n  -- " + name + " failure handler threw: " + e.what());
  } catch (...) {
    DebugLog::write("\n  -- " + name + " failure handler threw");
  }
}

void Sender::report(Outgoing o, std::string_view text, SendError error, const std::string& reason) {
  report(messageOf(o, text), error, reason);
}

void Sender::reportLeftovers() {
  std::vector<Outgoing> left;
  std::string batch;
  sendQ.takeAll(left, batch);
  for (Outgoing& o : left) {
    const std::string_view text = std::string_view(batch).substr(o.textAt, o.textSize);
    if (o.kind == Outgoing::Kind::Connect) {
      takeConnectWait()->answer(false);
    } else if (o.kind != Outgoing::Kind::Quit) {
      report(std::move(o), text, SendError::Stopped, "the sender has stopped");
    }
  }
}

}  // namespace MsgPassingCommunication
