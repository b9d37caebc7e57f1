/*
 * Ties a listener, a receive queue and a shared set of limits together into the receiving half of
 * an endpoint. Settings are gathered first; starting copies them into the limits object, which the
 * handler and the listener's connections then share. Connections put what they read into the
 * inbox, and the getMessage variants all draw from it through one private take, differing only in
 * their deadline. Monitoring calls read the counts that the listener, limits and peer table keep.
 */
#include "comm/Receiver.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "comm/Acknowledging.h"
#include "comm/Inbox.h"
#include "comm/PeerTable.h"
#include "sockets/SocketListener.h"
#include "support/Logger.h"

namespace MsgPassingCommunication {

using Receiving::Inbox;
using Receiving::PeerTable;
using Utilities::DebugLog;

Receiver::Receiver(const Endpoint& ep, const std::string& nm)
    : inbox_(std::make_unique<Inbox>()),
      listener_(std::make_unique<Sockets::SocketListener>(ep.address, ep.port)),
      peers_(std::make_shared<PeerTable>()),
      name(nm),
      address_(ep.address),
      limits_(std::make_shared<ReceiveLimits>(ReceiveOptions())) {
  DebugLog::write("\n  -- starting Receiver");
}

Receiver::~Receiver() {
  // Connection threads waiting for room give up, so the listener can end them.
  limits_->close();
  listener_.reset();  // its connections end before the inbox goes
}

Utilities::BlockingQueue<Received>* Receiver::queue() {
  return inbox_->queue();
}

// Swaps in a whole new limits object, so its counts start afresh; it reaches the handler only when
// start shares it.
void Receiver::options(const ReceiveOptions& o) {
  if (listening_) return;  // its connections already count against the limits they have
  limits_ = std::make_shared<ReceiveLimits>(o);
}

// The limits are filled in only while not yet listening, because running connections share that
// object; after a failed start, another call fills them in again from the current settings.
bool Receiver::start(ClientHandler& handler) {
  if (!listening_) {
    limits_->fileDropped = fileDropped_;
    limits_->connectionEvent = connectionEvent_;
    limits_->peers = peers_;
    limits_->security = security_;
    if (limits_->options.acknowledged)
      limits_->senders = std::make_shared<Acknowledging::Senders>();
  }
  handler.shareLimits(limits_);
  listener_->maxConnections(limits_->options.maxConnections);
  listener_->maxConnectionsPerHost(limits_->options.maxConnectionsPerHost);
  listener_->evictSlowerThan(limits_->options.minimumRate);
  if (limits_->connectionEvent) {
    // The callback captures its own copy of the handler, so it does not reach back into this
    // object.
    listener_->onRefused(
        [told = limits_->connectionEvent](const std::string& peer, const std::string& reason) {
          ConnectionEvent event;
          event.kind = ConnectionEvent::Kind::Refused;
          event.peer = peer;
          event.why = ConnectionReason::TooManyConnections;
          event.reason = reason;
          told(event);
        });
  }
  const bool started = listener_->start(handler);
  listening_ = listening_ || started;  // a second start fails, but the first still listens
  return started;
}

std::vector<PeerCounters> Receiver::counters() const {
  return peers_->rows();
}

Endpoint Receiver::endpoint() const {
  return Endpoint(address_, listener_->port());
}

// Each figure is read on its own, one after another, so under load they need not describe the same
// instant.
ReceiveStats Receiver::stats() const {
  ReceiveStats s;
  s.connections = listener_->connectionCount();
  s.memoryHeld = limits_->memory.held();
  s.queuedBytes = limits_->queued.held();
  s.waitingForMemory = limits_->memory.waiting();
  s.waitingForQueue = limits_->queued.waiting();
  s.waitingForResources = listener_->shortOfResources() ? 1 : 0;
  s.closedIdleForRoom = listener_->evictedCount();
  s.cutSlowForRoom = listener_->cutSlowCount();
  s.refusedPerHost = listener_->refusedCount();
  PeerTable::Refusals refused = peers_->refusals();
  s.refusedUntrusted = refused.connections;
  s.recentRefusals = std::move(refused.recent);
  s.filesRefused = refused.files;
  return s;
}

void Receiver::stop() {
  listener_->stop();
}

Message Receiver::getMessage() {
  return *take(std::nullopt);
}

// A negative timeout counts as zero: -5 ms gives a deadline of now, not one in the past.
std::optional<Message> Receiver::getMessage(std::chrono::milliseconds timeout) {
  return take(std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0)));
}

std::optional<Message> Receiver::tryGetMessage() {
  return take(std::chrono::steady_clock::now());
}

// No deadline means wait without limit. The queue budget goes along because batched texts stay
// counted against it until their messages are handed out.
std::optional<Message> Receiver::take(std::optional<std::chrono::steady_clock::time_point> until) {
  if (DebugLog::running()) DebugLog::write("\n  -- " + name + " deQing message");
  return inbox_->take(until, limits_->queued);
}

}  // namespace MsgPassingCommunication
