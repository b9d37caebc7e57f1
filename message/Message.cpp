/*
 * Holds a message as one hash map of text attributes and converts it to and from its line form.
 * The typed getters and setters work on that map under fixed keys, so endpoints and lengths are
 * stored as text and parsed again on each read. Nothing is checked when an attribute is set;
 * carriable() tells afterwards whether the text form can hold it. appendTo does the writing for
 * toString and show, and fromString builds the map from the lines MessageText finds.
 */
#include "message/Message.h"

#include <algorithm>
#include <utility>

#include "message/MessageText.h"
#include "support/StringHelpers.h"

namespace MsgPassingCommunication {

namespace {
const std::string kTo = "to";
const std::string kFrom = "from";
const std::string kName = "name";
const std::string kCommand = "command";
const std::string kFile = "sendingFile";
const std::string kContentLength = "content-length";
}  // namespace

// The static lives until the program ends, so the reference peerIdentity() hands out for a message
// without a peer stays valid.
const std::string& Message::noPeer() {
  static const std::string none;
  return none;
}

Message::Message(const Endpoint& to, const Endpoint& from) {
  attribute(kTo, to.toString());
  attribute(kFrom, from.toString());
}

void Message::attribute(const Key& key, const Value& value) {
  attributes_[key] = value;
}

bool Message::containsKey(const Key& key) const {
  return attributes_.count(key) != 0;
}

// A missing key and a stored empty value both give an empty string; containsKey tells them apart.
Message::Value Message::value(const Key& key) const {
  auto it = attributes_.find(key);
  return it == attributes_.end() ? Value() : it->second;
}

bool Message::remove(const Key& key) {
  return attributes_.erase(key) != 0;
}

Message::Keys Message::keys() const {
  Keys result;
  result.reserve(attributes_.size());
  for (const auto& [key, value] : attributes_) result.push_back(key);
  return result;
}

Endpoint Message::to() const {
  return containsKey(kTo) ? Endpoint::fromString(value(kTo)) : Endpoint();
}
void Message::to(const Endpoint& ep) {
  attribute(kTo, ep.toString());
}

Endpoint Message::from() const {
  return containsKey(kFrom) ? Endpoint::fromString(value(kFrom)) : Endpoint();
}
void Message::from(const Endpoint& ep) {
  attribute(kFrom, ep.toString());
}

std::string Message::name() const {
  return value(kName);
}
void Message::name(const std::string& nm) {
  attribute(kName, nm);
}

std::string Message::command() const {
  return value(kCommand);
}
void Message::command(const std::string& cmd) {
  attribute(kCommand, cmd);
}

std::string Message::file() const {
  return value(kFile);
}
void Message::file(const std::string& fileName) {
  attribute(kFile, fileName);
}

size_t Message::contentLength() const {
  return containsKey(kContentLength) ? Utilities::Converter<size_t>::toValue(value(kContentLength))
                                     : 0;
}
void Message::contentLength(size_t length) {
  attribute(kContentLength, Utilities::Converter<size_t>::toString(length));
}

std::string Message::toString() const {
  std::string text;
  appendTo(text);
  return text;
}

bool Message::carriable() const {
  for (const auto& [key, value] : attributes_) {
    if (!carriable(key, value)) return false;
  }
  return true;
}

bool Message::carriable(const Key& key, const Value& value) {
  if (key.empty()) return false;
  // A loop, not find_first_of, which looks each byte up in the set with a call of its own.
  for (const char c : key) {
    if (c == ':' || c == '\n') return false;
  }
  // A colon is allowed here because a line splits at its first one: "to:localhost:8081" still
  // gives the value "localhost:8081".
  return value.find('\n') == Value::npos;
}

void Message::appendTo(std::string& out) const {
  // The 1 is for the closing newline and the 2 for each line's colon and newline: the single
  // attribute to=":0" needs 1 + 2 + 2 + 2 = 7 bytes.
  size_t length = out.size() + 1;
  for (const auto& [key, value] : attributes_) length += key.size() + value.size() + 2;
  out.reserve(length);
  for (const auto& [key, value] : attributes_) {
    out += key;
    out += ':';
    out += value;
    out += '\n';
  }
  // This makes the "\n\n" that MessageText::end looks for; a message without attributes is this
  // newline alone.
  out += '\n';
}

Message Message::fromString(std::string_view src) {
  Message msg;
  // Buckets for one attribute a line, but no more than a usual message needs: a text of many
  // junk lines must not make us reserve for attributes it does not hold.
  constexpr size_t kReserveAtMost = 32;
  const size_t lines = static_cast<size_t>(std::count(src.begin(), src.end(), '\n')) + 1;
  msg.attributes_.reserve(std::min(lines, kReserveAtMost));
  MessageText::forEachAttribute(src, [&msg](std::string_view key, std::string_view value) {
    // The value string is built from the view only when the key is new, hence the assign for a
    // repeated one: "a:1\na:2" leaves a=2.
    auto [it, inserted] = msg.attributes_.try_emplace(Key(key), value);
    if (!inserted) it->second.assign(value);  // a key's later line wins
  });
  return msg;
}

std::ostream& Message::show(std::ostream& out) const {
  std::string text = toString();
  // toString gives at least the closing newline, so there is a character to drop even without
  // attributes.
  text.pop_back();
  return out << '\n' << text;
}

// Unlike fromString this trims nothing, so " a:1" gives the key " a".
std::string getKey(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

std::string getValue(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace MsgPassingCommunication
