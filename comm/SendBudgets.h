#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/ByteBudget.h"

// The bound on the bytes of plain messages that one destination may hold queued and not yet
// written (SendOptions::maxQueuedBytes): one ByteBudget per destination, made on first use and
// kept as long as the Sender. Posters take room from it on their threads (and wait for it); the
// send thread gives room back as it writes. Any thread; `close` lets every waiter go on.
namespace MsgPassingCommunication::Sending {

class SendBudgets {
 public:
  SendBudgets();
  // The bound of budgets made from now on (0: none); set before the Sender starts.
  void bound(size_t bytes);
  // The budget of the destination posted to as `to`, through a small cache of the poster's.
  Utilities::ByteBudget* budgetFor(const std::string& to);
  // The same by the destination's own text form ("host:port"), without a cache.
  Utilities::ByteBudget* budgetNamed(const std::string& destination);
  // Stopped: nobody waits for room any more, in budgets made before or after.
  void close();

  // What a plain message of `bytes` holds of `budget`: a message larger than the bound holds
  // all of it, so that it still passes when its destination holds nothing else.
  static size_t chargeFor(const Utilities::ByteBudget* budget, size_t bytes) {
    if (budget == nullptr || budget->bound() == 0) return 0;
    return bytes < budget->bound() ? bytes : budget->bound();
  }
  // Gives back what a charged message of `bytes` held of `budget`.
  static void release(Utilities::ByteBudget* budget, size_t bytes) {
    const size_t charge = chargeFor(budget, bytes);
    if (charge != 0) budget->give(charge);
  }

 private:
  const uint64_t id_;  // tells Senders apart in the posters' caches
  std::mutex mutex_;
  size_t bound_;
  bool closed_ = false;
  std::unordered_map<std::string, std::unique_ptr<Utilities::ByteBudget>> budgets_;
};

}  // namespace MsgPassingCommunication::Sending
