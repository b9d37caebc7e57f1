#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/Events.h"
#include "comm/Sender.h"

// What the send side tells its owner: undelivered messages (the failure handler and the debug
// log), a file's progress, connection events, and the counters of each destination. Handlers
// run on the thread that reports (the send thread, or a poster's for refusals at the post);
// what they throw is caught and logged. It owns the handlers and one tally per destination,
// kept as long as the Sender. The failure and progress handlers may be set at any time, the
// event handler before the start; `counters` may be called from any thread while sending.
namespace MsgPassingCommunication::Sending {

// One destination's counts. Its writer is the send thread, or a poster that holds the loop's
// lock (and a refusal's poster for `drops`); readers are any thread, hence the atomics.
struct PeerTally {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> drops{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> acknowledged{0};
  bool opened = false;  // send thread: a connection was opened before
  void wrote(size_t n) { bytes.fetch_add(n, std::memory_order_relaxed); }
  void whole(uint64_t n) { messages.fetch_add(n, std::memory_order_relaxed); }
};

ConnectionReason reasonOf(SendError error);

class SendReports {
 public:
  explicit SendReports(std::string name) : name_(std::move(name)) {}

  void onFailure(Sender::FailureHandler handler);
  void onProgress(Sender::ProgressHandler handler);
  Sender::ProgressHandler progressHandler() const;
  void onConnectionEvent(ConnectionEventHandler handler) { event_ = std::move(handler); }
  // Read by the send thread once started.
  void onDelivered(Sender::DeliveryHandler handler) { delivered_ = std::move(handler); }
  bool tellsDeliveries() const { return static_cast<bool>(delivered_); }
  // An acknowledged message, counted in `tally` and told to the delivery handler.
  void delivered(const Message& msg) const;

  // A message that is not delivered, counted as a drop of `tally`, or of the destination in its
  // "to" when none is given.
  void failure(Message msg, SendError error, const std::string& reason, PeerTally* tally = nullptr);
  void progress(const Sender::ProgressHandler& handler, const FileProgress& progress) const;
  // Connection events of the destination `peer` ("host:port").
  void connected(const std::string& peer, PeerTally& tally) const;
  void closed(const std::string& peer, ConnectionReason why, const std::string& reason) const;
  void retrying(const std::string& peer, ConnectionReason why, const std::string& reason) const;
  void refused(const std::string& peer, ConnectionReason why, const std::string& reason) const;

  // The tally of a destination by its text form, made on first use.
  PeerTally& tallyFor(const std::string& destination);
  std::vector<PeerCounters> counters() const;

 private:
  void event(const ConnectionEvent& e) const;

  const std::string name_;
  mutable std::mutex handlersMutex_;
  Sender::FailureHandler failure_;
  Sender::ProgressHandler progress_;
  ConnectionEventHandler event_;       // read by the send thread once started
  Sender::DeliveryHandler delivered_;  // likewise
  mutable std::mutex talliesMutex_;
  std::map<std::string, std::unique_ptr<PeerTally>> tallies_;
};

}  // namespace MsgPassingCommunication::Sending
