/*
 * Writes and parses the text lines of acknowledged delivery, and keeps for each sender a record of
 * how far its stream was taken. A connection claims that record with `join`, may pick up a cut
 * file with `resume`, and gives the record up with `release`, which can leave a file for the next
 * connection. The record's owner token decides whose calls count. The private helpers take no lock
 * themselves: their callers hold `mutex_`.
 */
#include "comm/Acknowledging.h"

#include <charconv>

#include "message/MessageText.h"
#include "support/StringHelpers.h"

namespace MsgPassingCommunication::Acknowledging {

namespace {

// The whole text must be digits that fit in 64 bits. "12x" returns false but has already set `n`
// to 12, so use `n` only on true.
bool number(std::string_view text, uint64_t& n) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string senderHello(const std::string& sender, uint64_t first) {
  std::string text(SenderHelloStart);
  text += "sender:" + sender + "\nfirst:" + std::to_string(first) + "\n\n";
  return text;
}

bool readSenderHello(std::string_view text, std::string& sender, uint64_t& first) {
  if (text.substr(0, SenderHelloStart.size()) != SenderHelloStart) return false;
  bool haveFirst = false;
  sender.clear();
  MessageText::forEachAttribute(text, [&](std::string_view key, std::string_view value) {
    if (key == "sender") sender = std::string(value);
    if (key == "first") haveFirst = number(value, first);
  });
  // Zero is refused because units count from 1 and `join` works with `first - 1`, which would
  // wrap.
  return !sender.empty() && haveFirst && first != 0;
}

std::string ackLine(uint64_t unit) {
  return "ack:" + std::to_string(unit) + "\n";
}

std::string droppedLine(uint64_t unit, const std::string& reason) {
  std::string line = "dropped:" + std::to_string(unit) + " ";
  std::string shown = Utilities::printable(reason);
  // The 1 is for the newline: "dropped:4 " takes 10 characters, leaving 501 of 512 for the reason.
  const size_t room = LongestLine - line.size() - 1;
  if (shown.size() > room) shown.resize(room);
  return line + shown + "\n";
}

BackLine readBackLine(std::string_view line) {
  BackLine back;
  if (line.starts_with("ack:")) {
    // A bad number leaves the kind at Broken, its default.
    if (number(line.substr(4), back.unit)) back.kind = BackLine::Kind::Ack;
    return back;
  }
  if (line.starts_with("dropped:")) {
    const std::string_view rest = line.substr(8);
    const size_t space = rest.find(' ');
    if (space != std::string_view::npos && number(rest.substr(0, space), back.unit)) {
      back.kind = BackLine::Kind::Dropped;
      back.reason = std::string(rest.substr(space + 1));
    }
  }
  return back;
}

Senders::~Senders() {
  clear();
}

Senders::Entry* Senders::ownedBy(const std::string& sender, uint64_t token) {
  const auto it = entries_.find(sender);
  return it == entries_.end() || it->second.owner != token ? nullptr : &it->second;
}

void Senders::settle(Entry& entry, bool midFile) {
  entry.busy = midFile;
  if (!midFile) released_.notify_all();
}

// Passes over busy entries, whose owners are in the middle of a file; if all are busy, nothing is
// erased.
void Senders::makeRoom() {
  if (entries_.size() < MostSenders) return;
  auto oldest = entries_.end();
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e->second.busy) continue;
    if (oldest == entries_.end() || e->second.used < oldest->second.used) oldest = e;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void Senders::keptRoom() {
  size_t kept = 0;
  Entry* oldest = nullptr;
  for (auto& [name, e] : entries_) {
    if (!e.kept) continue;
    ++kept;
    if (oldest == nullptr || e.used < oldest->used) oldest = &e;
  }
  if (kept >= MostKept && oldest != nullptr) oldest->kept.reset();
}

uint64_t Senders::join(const std::string& sender, uint64_t first, uint64_t token,
                       std::weak_ptr<Sockets::ConnectionSlot> slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(sender);
  if (it == entries_.end()) {
    makeRoom();
    it = entries_.emplace(sender, Entry{}).first;
  }
  Entry& entry = it->second;
  if (entry.owner != 0 && entry.owner != token) {
    // The old connection is dead to its sender: wake it, and let it hand over a file it was
    // in the middle of.
    if (const auto old = entry.slot.lock()) old->shutDown(SHUT_RDWR);
    // The wait gives up `mutex_`, which the old connection needs for its `release`.
    released_.wait_for(lock, HandOver, [&entry] { return !entry.busy; });
    entry.busy = false;
  }
  // With `last` 10, a `first` of 15 moves `last` to 14, while a `first` of 8 changes nothing and
  // 10 is returned, showing that 8 to 10 were taken already.
  if (entry.last + 1 < first) {
    entry.last = first - 1;
    entry.kept.reset();
  }
  entry.owner = token;
  entry.slot = std::move(slot);
  entry.used = ++uses_;
  return entry.last;
}

void Senders::release(const std::string& sender, uint64_t token, std::unique_ptr<KeptFile> kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = ownedBy(sender, token);
  if (entry == nullptr) return;
  // A file is kept only if its last frame is also the last unit recorded; otherwise the stream has
  // moved past it.
  if (kept && kept->last == entry->last) {
    keptRoom();
    entry->kept = std::move(kept);
  }
  entry->owner = 0;
  entry->slot.reset();
  settle(*entry, false);
}

std::unique_ptr<KeptFile> Senders::resume(const std::string& sender, uint64_t token, uint64_t unit,
                                          const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = ownedBy(sender, token);
  if (entry == nullptr || !entry->kept) return nullptr;
  const KeptFile& kept = *entry->kept;
  // A file kept with units 5 to 9 goes on at any unit from 5 to 10; 11 would leave a gap.
  if (kept.name != name || unit < kept.first || unit > kept.last + 1) return nullptr;
  return std::move(entry->kept);
}

void Senders::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the files go; the unit numbers stay, so units sent again are still recognised.
  for (auto& [name, e] : entries_) e.kept.reset();
}

size_t Senders::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace MsgPassingCommunication::Acknowledging
