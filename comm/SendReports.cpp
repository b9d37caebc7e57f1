#include "comm/SendReports.h"

#include <exception>
#include <utility>

#include "message/Endpoint.h"
#include "support/Logger.h"

namespace MsgPassingCommunication::Sending {

using Utilities::DebugLog;

ConnectionReason reasonOf(SendError error) {
  switch (error) {
    case SendError::NameLookup:
      return ConnectionReason::NameLookup;
    case SendError::ConnectFailed:
      return ConnectionReason::ConnectFailed;
    case SendError::ConnectTimedOut:
      return ConnectionReason::ConnectTimedOut;
    case SendError::WriteFailed:
      return ConnectionReason::WriteFailed;
    case SendError::WriteTimedOut:
      return ConnectionReason::WriteTimedOut;
    case SendError::Stopped:
      return ConnectionReason::Stopped;
    case SendError::NotTrusted:
      return ConnectionReason::NotTrusted;
    case SendError::NotAcknowledged:
      return ConnectionReason::NotAcknowledged;
    case SendError::DroppedByPeer:
    case SendError::FileUnreadable:
    case SendError::NotCarriable:
    case SendError::TooLong:
      break;
  }
  return ConnectionReason::None;
}

void SendReports::onFailure(Sender::FailureHandler handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  failure_ = std::move(handler);
}

void SendReports::onProgress(Sender::ProgressHandler handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  progress_ = std::move(handler);
}

Sender::ProgressHandler SendReports::progressHandler() const {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  return progress_;
}

void SendReports::failure(Message msg, SendError error, const std::string& reason,
                          PeerTally* tally) {
  // A tally passed in wins over the message's "to". Going through Endpoint gives the map key the
  // text form Endpoint itself writes. With neither, no drop is counted, but the failure is still
  // logged and handed on.
  if (tally == nullptr && msg.containsKey("to")) {
    tally = &tallyFor(Endpoint::fromString(msg.value("to")).toString());
  }
  if (tally != nullptr) tally->drops.fetch_add(1, std::memory_order_relaxed);
  if (DebugLog::running()) {
    DebugLog::write("\n  -- " + name_ + " could not deliver \"" + msg.name() + "\": " + reason);
  }
  Sender::FailureHandler handler;
  {
    // Copied under the lock and called after its release: a handler that calls onFailure itself
    // would otherwise deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handler = failure_;
  }
  if (!handler) return;
  // The send thread serves every destination; an owner's handler that throws must not end it.
  try {
    handler(SendFailure{std::move(msg), error, reason});
  } catch (const std::exception& e) {
    DebugLog::write("\n  -- " + name_ + " failure handler threw: " + e.what());
  } catch (...) {
    DebugLog::write("\n  -- " + name_ + " failure handler threw");
  }
}

void SendReports::delivered(const Message& msg) const {
  try {
    delivered_(msg);
  } catch (const std::exception& e) {
    DebugLog::write("\n  -- " + name_ + " delivery handler threw: " + e.what());
  } catch (...) {
    DebugLog::write("\n  -- " + name_ + " delivery handler threw");
  }
}

void SendReports::progress(const Sender::ProgressHandler& handler,
                           const FileProgress& progress) const {
  try {
    handler(progress);
  } catch (...) {
    DebugLog::write("\n  -- " + name_ + " progress handler threw");
  }
}

void SendReports::connected(const std::string& peer, PeerTally& tally) const {
  // The first connection only sets the flag, so three connects to one peer count two reconnects.
  if (tally.opened) tally.reconnects.fetch_add(1, std::memory_order_relaxed);
  tally.opened = true;
  if (event_) event({ConnectionEvent::Kind::Connected, true, peer, ConnectionReason::None, {}});
}

void SendReports::closed(const std::string& peer, ConnectionReason why,
                         const std::string& reason) const {
  if (event_) event({ConnectionEvent::Kind::Closed, true, peer, why, reason});
}

void SendReports::retrying(const std::string& peer, ConnectionReason why,
                           const std::string& reason) const {
  if (event_) event({ConnectionEvent::Kind::Retrying, true, peer, why, reason});
}

void SendReports::refused(const std::string& peer, ConnectionReason why,
                          const std::string& reason) const {
  if (event_) event({ConnectionEvent::Kind::Refused, true, peer, why, reason});
}

void SendReports::event(const ConnectionEvent& e) const {
  try {
    event_(e);
  } catch (const std::exception& ex) {
    DebugLog::write("\n  -- " + name_ + " connection event handler threw: " + ex.what());
  } catch (...) {
    DebugLog::write("\n  -- " + name_ + " connection event handler threw");
  }
}

PeerTally& SendReports::tallyFor(const std::string& destination) {
  std::lock_guard<std::mutex> lock(talliesMutex_);
  // A new key starts with a null pointer, filled below. Entries are not erased, so the returned
  // reference stays valid after the lock is released.
  std::unique_ptr<PeerTally>& slot = tallies_[destination];
  if (!slot) slot = std::make_unique<PeerTally>();
  return *slot;
}

std::vector<PeerCounters> SendReports::counters() const {
  std::vector<PeerCounters> rows;
  std::lock_guard<std::mutex> lock(talliesMutex_);
  rows.reserve(tallies_.size());
  for (const auto& [peer, tally] : tallies_) {
    rows.push_back({peer, tally->messages.load(std::memory_order_relaxed),
                    tally->bytes.load(std::memory_order_relaxed),
                    tally->drops.load(std::memory_order_relaxed),
                    tally->reconnects.load(std::memory_order_relaxed),
                    tally->acknowledged.load(std::memory_order_relaxed), 0});
  }
  return rows;
}

}  // namespace MsgPassingCommunication::Sending
