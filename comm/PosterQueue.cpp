#include "comm/PosterQueue.h"

#include <utility>

namespace MsgPassingCommunication::Sending {

namespace {

// The send thread read the queue's buffers last. Asking now to own the lines the next posts
// will write lets them travel back while the poster makes its next message, instead of while
// it holds the lock.
template <typename T>
void ownAhead(const T* at, size_t room) {
#if defined(__x86_64__)
  const char* p = reinterpret_cast<const char*>(at);
  for (size_t ahead = 0; ahead < 128 && ahead < room; ahead += 64) {
    asm volatile("prefetchw %0" ::"m"(p[ahead]));
  }
#else
  (void)at;
  (void)room;
#endif
}

}  // namespace

void PosterQueue::push(Outgoing o, std::string_view text) {
  std::lock_guard<Utilities::ShortLock> lock(lock_);
  o.textAt = bytes_.size();
  o.textSize = text.size();
  bytes_.append(text);
  items_.push_back(std::move(o));
  ownAhead(items_.data() + items_.size(), (items_.capacity() - items_.size()) * sizeof(Outgoing));
  ownAhead(bytes_.data() + bytes_.size(), bytes_.capacity() - bytes_.size());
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
  std::lock_guard<Utilities::ShortLock> lock(lock_);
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
