#pragma once

// What each peer address has moved into a Receiver: one row per host (ports change with every
// connection), at most MostRows of them, then one row named "other" for the rest. Rows are
// found once per connection, under the table's lock, and counted into by that connection's
// thread without it; `rows` reads them from any thread. Also the connections and files that a
// secured Receiver refused. Owned by the Receiver, shared with its connections through
// ReceiveLimits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/Events.h"

namespace MsgPassingCommunication::Receiving {

class PeerTable {
 public:
  static constexpr size_t MostRows = 1024;
  static constexpr size_t MostRecentRefusals = 16;

  struct Row {
    explicit Row(std::string p) : peer(std::move(p)) {}
    const std::string peer;
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> drops{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::uint64_t connections = 0;  // under the table's lock
  };

  // The row of `host`, with one more connection from it; never null, and valid as long as the
  // table is.
  Row* connected(const std::string& host);
  std::vector<PeerCounters> rows() const;

  // A connection from `peer` ("ip:port") refused before it was served, for `reason`.
  void refused(const std::string& peer, const std::string& reason);
  // A file refused, its sender not allowed to send files.
  void fileRefused() { filesRefused_.fetch_add(1, std::memory_order_relaxed); }
  struct Refusals {
    size_t connections = 0;
    std::vector<std::string> recent;  // "ip:port: reason", newest last
    size_t files = 0;
  };
  Refusals refusals() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Row> rows_;  // rows stay where they are made
  std::unordered_map<std::string, Row*> byHost_;
  Row* other_ = nullptr;
  size_t refusedConnections_ = 0;           // under the lock, as the recent ones
  std::deque<std::string> recentRefusals_;  // at most MostRecentRefusals
  std::atomic<size_t> filesRefused_{0};
};

}  // namespace MsgPassingCommunication::Receiving
