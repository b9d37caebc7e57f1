#include "comm/SendLoop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <random>
#include <sstream>
#include <system_error>

#include "sockets/Platform.h"
#include "sockets/SocketConnecter.h"
#include "support/Logger.h"
#include "support/Processor.h"
#include "support/ShortLock.h"

namespace MsgPassingCommunication::Sending {

using Sockets::SocketConnecter;
using Utilities::DebugLog;

namespace {

// How long destruction waits for lookup threads to end; one stuck in a lookup is left behind.
constexpr auto kLookupLinger = std::chrono::milliseconds(100);
// Posts closer together than this count as a burst, which the send thread batches.
constexpr auto kBurstGap = std::chrono::microseconds(50);
// How long the send thread looks for new posts before it sleeps: a poster in a stream posts
// well within it. Longer, it keeps a processor from the threads it waits for when all are
// busy (a round trip's 99th percentile, every processor busy: 90 us with 20, 80 with 1).
constexpr auto kSpin = std::chrono::microseconds(1);

// The poll time-out that also ends by `deadline`; negative `timeout` means none yet.
int soonest(int timeout, Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  return timeout < 0 ? ms : std::min(timeout, ms);
}

thread_local const void* sendThreadOf = nullptr;  // the SendLoop whose send thread this is

// A name for this start of a sender, for its receivers to tell what they took from it: drawn
// at random, so a restarted process is a new sender.
std::string newInstance() {
  std::random_device random;
  const uint64_t n = (uint64_t{random()} << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

// What lookup threads share with their loop. A thread that outlives the loop finds no poller
// and touches nothing else.
struct Lookups {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
  Sockets::Poller* poller = nullptr;  // null once the loop is going
  std::atomic<bool> answered{false};  // a lookup has answered since the send thread looked
};

SendLoop::SendLoop(std::string name)
    : name_(std::move(name)), reports_(name_), lookups_(std::make_shared<Lookups>()) {
  lookups_->poller = &poller_;
  context_.reports = &reports_;
}

SendLoop::~SendLoop() {
  // Every destination drains or is cut by its time-out, so this wait is bounded.
  if (thread_.joinable()) thread_.join();
  // A lookup cannot be cut short: one that does not end soon is left to end on its own.
  std::unique_lock<std::mutex> lock(lookups_->mutex);
  lookups_->ended.wait_for(lock, kLookupLinger, [this] { return lookups_->running == 0; });
  lookups_->poller = nullptr;
}

void SendLoop::options(const SendOptions& options) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  options_ = options;
  if (options_.maxConnections == 0) options_.maxConnections = 1;
  maxMessageBytes_.store(options_.maxMessageBytes);
  maxAttributes_.store(options_.maxAttributes);
  acknowledged_.store(options_.acknowledged);
  budgets_.bound(options_.maxQueuedBytes);
}

SendOptions SendLoop::options() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return options_;
}

void SendLoop::resolver(Sender::Resolver resolver) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  resolver_ = std::move(resolver);
}

void SendLoop::start() {
  if (thread_.joinable()) return;
  started_.store(true);
  std::function<void()> threadProc = [this] { run(); };
  thread_ = std::thread(threadProc);
}

bool SendLoop::onSendThread() const {
  return sendThreadOf == this;
}

// ---- Posters' side

bool SendLoop::writeDirectly(const std::string& to, std::string_view text, bool charged) {
  if (sendThreadOf == this) return false;
  if (!sleeping_.load(std::memory_order_relaxed)) return false;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t last = lastDirect_.exchange(now, std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<Clock::duration>(kBurstGap).count()) return false;
  if (!loopMutex_.try_lock()) return false;
  std::lock_guard<std::mutex> lock(loopMutex_, std::adopt_lock);
  if (context_.stopping || posted_.load(std::memory_order_acquire) != taken_) return false;
  const auto known = byText_.find(to);
  if (known == byText_.end()) return false;
  Destination& d = *known->second;
  if (d.state != Destination::State::Open || d.hasWork() || d.deaf || d.peerClosed()) return false;
  // Acknowledged, what it read may have failed the destination.
  if (d.state != Destination::State::Open) return false;
  if (DebugLog::running()) {
    DebugLog::write("\n  -- " + name_ + " send thread sending " + Message::fromString(text).name());
  }
  const ssize_t n = d.conn.sendAvailable(text.size(), text.data());
  d.lastUse = ++useCount_;
  if (n > 0) d.tally.wrote(static_cast<size_t>(n));
  // Nothing is left to write here, so the text goes at the end of `out`, after what is kept.
  const uint64_t start = d.writtenUpTo();
  if (n == static_cast<ssize_t>(text.size())) {
    d.out.append(text);
    d.outPos = d.out.size();
    d.sent.push_back({start, start + text.size(), nullptr});
    if (context_.acknowledged()) {
      d.holding();
      d.held.push_back({d.nextUnit, d.nextUnit, std::string(text), nullptr, charged});
      ++d.nextUnit;
    }
    d.tally.whole(1);
    d.forgetAcknowledged();
    return true;
  }
  if (n >= 0) {
    // The rest is the send thread's; it looks at this connection once woken.
    if (context_.acknowledged()) {
      d.appendHeld(std::string(text), charged);
    } else {
      d.append(text, false);
    }
    d.outPos += static_cast<size_t>(n);
    d.deadline = Clock::now() + context_.writeLimit();
  } else {
    Outgoing o;
    o.to = to;
    o.charged = charged;
    // The send thread's own write will tell what failed.
    d.waiting.push_back({std::move(o), std::string(text)});
  }
  if (sleeping_.exchange(false)) poller_.wake();
  return true;
}

void SendLoop::posted() {
  posted_.fetch_add(1, std::memory_order_release);
  // Pairs with the fence in sleepFor: either the send thread sees the message before it
  // sleeps, or we see that it sleeps and wake it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) {
    wakerProcessor_.store(Utilities::Processor::current(), std::memory_order_relaxed);
    poller_.wake();
  }
  if (finished_.load()) reportLeftovers();
}

void SendLoop::reportLeftovers() {
  std::vector<Outgoing> left;
  std::string batch;
  queue_.takeAll(left, batch);
  for (Outgoing& o : left) {
    const std::string_view text = std::string_view(batch).substr(o.textAt, o.textSize);
    if (o.kind == Outgoing::Kind::Connect) {
      queue_.takeConnectWait()->answer(false);
    } else if (o.kind != Outgoing::Kind::Quit) {
      reports_.failure(messageOf(o, text), SendError::Stopped, "the sender has stopped");
    }
  }
}

// ---- The send thread

void SendLoop::run() {
  Sockets::Platform::preferShortSlices();
  Utilities::Processor::markOwnThread();
  context_.active = options();
  context_.console = console_;
  context_.security = security_;
  context_.instance = newInstance();
  sendThreadOf = this;
  std::unique_lock<std::mutex> loop(loopMutex_);
  std::vector<Outgoing> incoming;
  std::string batch;
  for (;;) {
    try {
      round(incoming, batch);
    } catch (const std::bad_alloc&) {
      // Out of memory (peers of the receiving side may have taken it): what was being taken
      // is lost, but the thread, the process and the other destinations go on.
      incoming.clear();
      DebugLog::write("\n  -- send thread out of memory; messages being taken were dropped");
      Sockets::Platform::sleepMilliseconds(10);
      continue;
    }
    if (done()) break;
    waitForWork(loop);
  }
  drainAndClose();
  budgets_.close();
  DebugLog::write("\n  -- send thread shutting down");
  finished_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  reportLeftovers();
}

void SendLoop::round(std::vector<Outgoing>& incoming, std::string& batch) {
  taken_ += queue_.takeAll(incoming, batch);
  for (Outgoing& o : incoming) take(std::move(o), batch);
  incoming.clear();
  context_.moreToWrite = false;
  collectLookups();
  for (auto& entry : destinations_) service(*entry.second);
  checkDeadlines();
  reap();
}

bool SendLoop::done() const {
  if (!context_.stopping) return false;
  // Idle connections have nothing left to carry; only busy ones keep the thread.
  return std::none_of(destinations_.begin(), destinations_.end(),
                      [](const auto& entry) { return entry.second->holds(); });
}

void SendLoop::take(Outgoing o, std::string_view batch) {
  const std::string_view text = batch.substr(o.textAt, o.textSize);
  if (o.kind == Outgoing::Kind::Connect) {
    takeConnect(o);
    return;
  }
  if (context_.stopping) {
    if (o.kind == Outgoing::Kind::Quit) return;
    if (o.charged) SendBudgets::release(budgets_.budgetFor(o.to), o.textSize);
    reports_.failure(messageOf(o, text), SendError::Stopped, "the sender has stopped");
    return;
  }
  if (o.verbose) {
    std::ostringstream shown;
    shown << "\n  Sending message:";
    o.msg->show(shown);
    context_.console->write(shown.str());
  }
  if (o.kind == Outgoing::Kind::Quit) {
    beginStop();
    return;
  }
  if (DebugLog::running()) {
    const std::string msgName = o.msg ? o.msg->name() : Message::fromString(text).name();
    DebugLog::write("\n  -- " + name_ + " send thread sending " + msgName);
  }
  Destination& d = destinationFor(o.to);
  d.lastUse = ++useCount_;
  if (o.kind == Outgoing::Kind::Text && d.waiting.empty() && !d.file) {
    // Nothing queued ahead of it: the text goes straight into the connection's buffer.
    if (!d.framing()) {
      d.refresh();
      if (d.state == Destination::State::Open) d.deadline = Clock::now() + context_.writeLimit();
    }
    // Acknowledged, a connection found closed puts what it held back in `waiting`, ahead.
    if (d.waiting.empty()) {
      if (context_.acknowledged()) {
        d.appendHeld(std::string(text), o.charged);
      } else {
        d.append(text, o.charged);
      }
      return;
    }
  }
  const bool plain = o.kind == Outgoing::Kind::Text;
  d.waiting.push_back({std::move(o), plain ? std::string(text) : std::string()});
}

void SendLoop::takeConnect(const Outgoing& o) {
  std::shared_ptr<ConnectWait> wait = queue_.takeConnectWait();
  if (context_.stopping) {
    wait->answer(false);
    return;
  }
  Destination& d = destinationFor(o.to);
  d.lastUse = ++useCount_;
  if (!d.framing()) d.refresh();
  if (d.state == Destination::State::Open) {
    wait->answer(true);
    return;
  }
  d.connectWaits.push_back(std::move(wait));
  if (d.state == Destination::State::Closed) connect(d);  // answers when it is done
}

void SendLoop::beginStop() {
  context_.stopping = true;
  context_.stoppedAt = Clock::now();
  budgets_.close();  // posters waiting for room go on; what they post is reported as stopped
  // From now on nothing waits longer than the grace period without progress.
  const auto latest = Clock::now() + context_.active.stopGrace;
  for (auto& entry : destinations_) {
    entry.second->deadline = std::min(entry.second->deadline, latest);
  }
}

Destination& SendLoop::destinationFor(const std::string& to) {
  // Looked up by the text as posted, so "to" is parsed once per destination, not per message.
  const auto known = byText_.find(to);
  if (known != byText_.end()) return *known->second;
  Endpoint ep = Endpoint::fromString(to);
  auto& slot = destinations_[ep.toString()];
  if (!slot) {
    const std::string text = ep.toString();
    // Looked up without the posters' cache: this thread keeps no cache of its own.
    slot = std::make_unique<Destination>(std::move(ep), context_, budgets_.budgetNamed(text),
                                         reports_.tallyFor(text));
  }
  byText_.emplace(to, slot.get());
  return *slot;
}

void SendLoop::service(Destination& d) {
  if (!d.holds()) return;
  if (d.state == Destination::State::Closed && Clock::now() < d.backoff.retryAt()) return;
  d.refresh();
  if (d.state == Destination::State::Closed && !connect(d)) return;
  if (d.state == Destination::State::Open && !d.held.empty() && context_.acknowledged() &&
      Clock::now() >= d.readAt) {
    d.readAt = Clock::now() + Destination::ReadEvery;
    if (d.peerClosed()) d.closedByPeer();
  }
  if (d.state != Destination::State::Open || d.blocked) return;
  d.write();
  if (d.state == Destination::State::Open) d.forgetAcknowledged();
}

bool SendLoop::connect(Destination& d) {
  if (!roomForConnection()) {
    d.waitForRoom();
    return false;
  }
  d.prepareConnect();
  addrinfo* list = nullptr;
  const int numeric = SocketConnecter::resolve(d.ep.address, d.ep.port, &list, true);
  if (numeric == 0) return d.begun(d.conn.beginConnect(0, list));
  if (startLookup(d)) return true;
  // Without a thread for the lookup, it is tried again like a destination out of reach.
  return d.connectFailed(
      SendError::ConnectFailed,
      "cannot resolve " + d.text + ": no thread could be started for the lookup");
}

bool SendLoop::startLookup(Destination& d) {
  Sender::Resolver resolve;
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

void SendLoop::collectLookups() {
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
    d.begun(d.conn.beginConnect(code, list));
  }
}

bool SendLoop::roomForConnection() {
  size_t open = 0;
  Destination* idlest = nullptr;
  for (auto& entry : destinations_) {
    Destination& other = *entry.second;
    if (other.state == Destination::State::Closed) continue;
    ++open;
    if (other.state == Destination::State::Open && !other.holds() &&
        (idlest == nullptr || other.lastUse < idlest->lastUse)) {
      idlest = &other;
    }
  }
  if (open < context_.active.maxConnections) return true;
  if (idlest == nullptr) return false;  // all busy: wait until one drains or times out
  idlest->close(ConnectionReason::None,
                "idle; closed to make room for another destination (at most " +
                    std::to_string(context_.active.maxConnections) + " connections)");
  return true;
}

void SendLoop::checkDeadlines() {
  const auto now = Clock::now();
  for (auto& entry : destinations_) {
    entry.second->checkDeadline(now);
    entry.second->checkAcknowledgements(now);
  }
}

void SendLoop::reap() {
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    Destination& d = *it->second;
    if (d.state == Destination::State::Closed && !d.holds()) {
      std::erase_if(byText_, [&d](const auto& entry) { return entry.second == &d; });
      it = destinations_.erase(it);
    } else {
      ++it;
    }
  }
}

void SendLoop::drainAndClose() {
  // What the kernel still holds is not delivered yet: if the process ended now, a peer that
  // reads slowly could lose it. Wait for the peers to acknowledge it, as long as they progress
  // (at StopProgressBytes within the write limit).
  struct Draining {
    Destination* d;
    size_t left;
  };
  std::vector<Draining> draining;
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    if (d.state != Destination::State::Open) continue;
    // A secured stream says that it ends here, so its peer can tell the end from a cut.
    if (Sockets::Channel* secured = d.conn.channel()) secured->end(d.conn.handle());
    d.conn.shutDownSend();  // the peer reads to the end, then sees it closed
    draining.push_back({&d, SIZE_MAX});
    d.deadline = Clock::now() + context_.writeLimit();
  }
  while (!draining.empty()) {
    const auto now = Clock::now();
    for (auto it = draining.begin(); it != draining.end();) {
      const size_t left = it->d->conn.bytesUnacknowledged();
      if (context_.progressed(it->left, left)) {
        it->d->deadline = now + context_.writeLimit();
        it->left = left;
      }
      if (left != 0 && now >= it->d->deadline) {
        // Everything it had not acknowledged is lost with the connection: say so.
        std::vector<Message> lost;
        const std::string reason = it->d->text + " acknowledged less than " +
                                   std::to_string(SendContext::StopProgressBytes) + " bytes in " +
                                   std::to_string(context_.writeLimit().count()) +
                                   " ms after the stop; connection cut";
        it->d->cut(lost, ConnectionReason::WriteTimedOut, reason);
        for (auto& msg : lost) {
          reports_.failure(std::move(msg), SendError::WriteTimedOut, reason, &it->d->tally);
        }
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
  for (auto& entry : destinations_)
    entry.second->close(ConnectionReason::Stopped, "the sender has stopped");
  destinations_.clear();
}

// ---- Waiting for work

void SendLoop::waitForWork(std::unique_lock<std::mutex>& loop) {
  Polled polled;
  const int timeout = sleepFor(pollFor(polled));
  loop.unlock();  // a poster may now write to an idle connection itself
  poller_.wait(timeout);
  // Woken by a poster, and put on the poster's processor: the two would take turns on it,
  // each post waking this thread for one message. A poster that writes itself wakes nobody.
  if (timeout != 0) {
    Utilities::Processor::stepOffIfWokenHere(
        wakerProcessor_.exchange(-1, std::memory_order_relaxed));
  }
  loop.lock();
  sleeping_.store(false);
  answerPolled(polled);
}

int SendLoop::pollFor(Polled& polled) {
  int timeout = -1;
  poller_.clear();
  const auto now = Clock::now();
  for (auto& entry : destinations_) {
    Destination& d = *entry.second;
    bool read = false;
    bool write = false;
    switch (d.state) {
      case Destination::State::Connecting:
        write = true;
        break;
      case Destination::State::Securing:
        write = d.handshakeWantsWrite();
        read = !write;
        timeout = soonest(timeout, d.deadline, now);
        break;
      case Destination::State::Greeting:
        read = true;
        timeout = soonest(timeout, d.deadline, now);
        break;
      case Destination::State::Resolving:
        timeout = soonest(timeout, d.deadline, now);  // its thread wakes the poll when it answers
        continue;
      case Destination::State::Open:
        write = d.blocked;
        // An idle connection: notice when the peer closes it. Acknowledged, with messages
        // held: at once when posters wait for room, else at the next look.
        read = !d.framing() && !d.deaf;
        if (!d.framing()) d.forgetAcknowledged();
        if (!d.held.empty() && context_.acknowledged()) {
          read = d.pressed();
          timeout =
              soonest(timeout, std::min(d.readAt, d.waitedSince + context_.writeLimit()), now);
        }
        break;
      case Destination::State::Closed:
        if (d.waitingForRoom) timeout = soonest(timeout, d.deadline, now);
        if (d.holds() && d.backoff.retryAt() > now) {
          timeout = soonest(timeout, d.backoff.retryAt(), now);
        }
        continue;
    }
    polled.emplace_back(&d, poller_.add(d.conn.handle(), read, write));
    if (write) timeout = soonest(timeout, d.deadline, now);
  }
  return timeout;
}

int SendLoop::sleepFor(int timeout) {
  if (context_.moreToWrite) timeout = 0;
  // Without a wake-up descriptor (none was left), look at the queue often instead.
  if (!poller_.valid() && (timeout < 0 || timeout > 10)) timeout = 10;
  if (timeout != 0 && spinForPosts()) timeout = 0;
  if (timeout != 0) {
    sleeping_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (posted_.load() != taken_) timeout = 0;
  }
  return timeout;
}

void SendLoop::answerPolled(const Polled& polled) {
  for (const auto& [d, index] : polled) {
    if (!poller_.readable(index) && !poller_.writable(index) && !poller_.failed(index)) continue;
    if (d->state == Destination::State::Connecting) {
      d->finishConnect();
    } else if (d->state == Destination::State::Securing) {
      d->stepHandshake();
    } else if (d->state == Destination::State::Greeting) {
      d->greet();
    } else if (context_.acknowledged()) {
      if (poller_.writable(index)) d->blocked = false;
      if ((poller_.readable(index) || poller_.failed(index)) && d->peerClosed()) d->closedByPeer();
    } else if (d->blocked) {
      d->blocked = false;  // the next write tells whether it failed
    } else if (!d->framing() && !d->deaf && d->peerClosed()) {
      d->close(ConnectionReason::PeerClosed, d->text + " closed the connection");
    }
  }
}

bool SendLoop::spinForPosts() {
  // A poster that keeps posting finds the thread awake, and pays for no wake-up call; an idle
  // sender stops spinning after a few microseconds and uses no processor while it waits.
  const auto until = Clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (posted_.load(std::memory_order_acquire) != taken_) return true;
      Utilities::cpuRelax();
    }
  } while (Clock::now() < until);
  return false;
}

}  // namespace MsgPassingCommunication::Sending
