/*
 * Finds or makes the byte budget of a destination. A poster's lookup tries a per-thread list
 * first; on a miss it normalizes the text through Endpoint and takes the entry of the shared map
 * under the mutex. Closing reaches existing budgets directly and later ones through a flag.
 */
#include "comm/SendBudgets.h"

#include <atomic>

#include "comm/Sender.h"
#include "message/Endpoint.h"

namespace MsgPassingCommunication::Sending {

namespace {
std::atomic<uint64_t> budgetsMade{0};
}  // namespace

// Ids start at 1, so an unused cache entry, whose sender is 0, matches no instance.
SendBudgets::SendBudgets() : id_(++budgetsMade), bound_(SendOptions().maxQueuedBytes) {}

void SendBudgets::bound(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = bytes;
}

Utilities::ByteBudget* SendBudgets::budgetFor(const std::string& to) {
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
    // Entries can outlive their SendBudgets; comparing ids, not addresses, keeps a stale pointer
    // from being returned.
    if (k.sender == id_ && k.to == to) return k.budget;
  }
  Utilities::ByteBudget* budget = budgetNamed(Endpoint::fromString(to).toString());
  remembered->known[remembered->next] = {id_, to, budget};
  // Wraps from 7 to 0, so a ninth miss overwrites the oldest entry.
  remembered->next = (remembered->next + 1) % kMost;
  return budget;
}

Utilities::ByteBudget* SendBudgets::budgetNamed(const std::string& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<Utilities::ByteBudget>& slot = budgets_[destination];
  if (!slot) {
    slot = std::make_unique<Utilities::ByteBudget>(bound_);
    if (closed_) slot->close();
  }
  return slot.get();
}

void SendBudgets::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (auto& entry : budgets_) entry.second->close();
}

}  // namespace MsgPassingCommunication::Sending
