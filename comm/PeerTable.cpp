/*
 * Finds or makes a host's row under the lock, hands out its pointer for counting without the lock,
 * and copies counters and refusals out for readers.
 */
#include "comm/PeerTable.h"

namespace MsgPassingCommunication::Receiving {

PeerTable::Row* PeerTable::connected(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row* row = nullptr;
  if (const auto found = byHost_.find(host); found != byHost_.end()) {
    row = found->second;
  } else if (byHost_.size() < MostRows) {
    row = &rows_.emplace_back(host);
    byHost_.emplace(host, row);
  } else {
    // Made only once byHost_ holds 1024 hosts, so rows_ never exceeds 1025; a host sent here is
    // not added to byHost_.
    if (other_ == nullptr) other_ = &rows_.emplace_back("other");
    row = other_;
  }
  // A row's first connection is no reconnect: three connections leave reconnects at 2.
  if (row->connections++ > 0) row->reconnects.fetch_add(1, std::memory_order_relaxed);
  return row;
}

std::vector<PeerCounters> PeerTable::rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PeerCounters> out;
  out.reserve(rows_.size());
  // The lock stops rows being added, but counters still move, so one row's values may come from
  // different moments.
  for (const Row& row : rows_) {
    PeerCounters c;
    c.peer = row.peer;
    c.messages = row.messages.load(std::memory_order_relaxed);
    c.bytes = row.bytes.load(std::memory_order_relaxed);
    c.drops = row.drops.load(std::memory_order_relaxed);
    c.reconnects = row.reconnects.load(std::memory_order_relaxed);
    c.duplicates = row.duplicates.load(std::memory_order_relaxed);
    out.push_back(std::move(c));
  }
  return out;
}

void PeerTable::refused(const std::string& peer, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++refusedConnections_;
  // After 17 refusals the list holds the last 16, while the count says 17.
  if (recentRefusals_.size() == MostRecentRefusals) recentRefusals_.pop_front();
  recentRefusals_.push_back(peer + ": " + reason);
}

PeerTable::Refusals PeerTable::refusals() const {
  Refusals r;
  r.files = filesRefused_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  r.connections = refusedConnections_;
  r.recent.assign(recentRefusals_.begin(), recentRefusals_.end());
  return r;
}

}  // namespace MsgPassingCommunication::Receiving
