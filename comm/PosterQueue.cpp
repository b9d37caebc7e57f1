/*
 * Hands posted messages to the send thread in batches: posters append under a lock, and one swap
 * takes everything, leaving the caller's emptied storage for later posts.
 */
#include "comm/PosterQueue.h"

#include <utility>

namespace MsgPassingCommunication::Sending {

void PosterQueue::push(Outgoing o, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  o.textAt = bytes_.size();
  o.textSize = text.size();
  bytes_.append(text);
  items_.push_back(std::move(o));
}

void PosterQueue::pushConnect(Outgoing o, std::shared_ptr<ConnectWait> wait) {
  // Held across both pushes, so two callers cannot queue their waits and records in different
  // orders; mutex_ is taken inside it, never the reverse.
  std::lock_guard<std::mutex> lock(connectsMutex_);
  connects_.push_back(std::move(wait));
  push(std::move(o), std::string_view());
}

size_t PosterQueue::takeAll(std::vector<Outgoing>& out, std::string& bytes) {
  out.clear();
  bytes.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(items_);
  bytes.swap(bytes_);
  return out.size();
}

std::shared_ptr<ConnectWait> PosterQueue::takeConnectWait() {
  std::lock_guard<std::mutex> lock(connectsMutex_);
  std::shared_ptr<ConnectWait> wait = std::move(connects_.front());
  connects_.pop_front();
  return wait;
}

}  // namespace MsgPassingCommunication::Sending
