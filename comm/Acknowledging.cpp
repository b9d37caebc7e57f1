#include "comm/Acknowledging.h"

#include <charconv>

#include "message/MessageText.h"
#include "support/StringHelpers.h"

namespace MsgPassingCommunication::Acknowledging {

namespace {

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
  return !sender.empty() && haveFirst && first != 0;
}

std::string ackLine(uint64_t unit) {
  return "ack:" + std::to_string(unit) + "\n";
}

std::string droppedLine(uint64_t unit, const std::string& reason) {
  std::string line = "dropped:" + std::to_string(unit) + " ";
  std::string shown = Utilities::printable(reason);
  const size_t room = LongestLine - line.size() - 1;
  if (shown.size() > room) shown.resize(room);
  return line + shown + "\n";
}

BackLine readBackLine(std::string_view line) {
  BackLine back;
  if (line.starts_with("ack:")) {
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

uint64_t Senders::join(const std::string& sender, uint64_t first, uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(sender);
  if (it == entries_.end()) {
    if (entries_.size() >= MostSenders) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.used < oldest->second.used) oldest = e;
      }
      entries_.erase(oldest);
    }
    it = entries_.emplace(sender, Entry{}).first;
  }
  Entry& entry = it->second;
  if (entry.last + 1 < first) entry.last = first - 1;
  entry.owner = token;
  entry.used = ++uses_;
  return entry.last;
}

size_t Senders::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace MsgPassingCommunication::Acknowledging
