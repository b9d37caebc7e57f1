#include "message/Message.h"

#include <utility>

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

Message::Message(Endpoint to, Endpoint from) {
  attribute(kTo, to.toString());
  attribute(kFrom, from.toString());
}

void Message::attribute(const Key& key, const Value& value) {
  attributes_[key] = value;
}

bool Message::containsKey(const Key& key) const {
  return attributes_.count(key) != 0;
}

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
  size_t length = 1;
  for (const auto& [key, value] : attributes_) length += key.size() + value.size() + 2;
  std::string text;
  text.reserve(length);
  for (const auto& [key, value] : attributes_) {
    text += key;
    text += ':';
    text += value;
    text += '\n';
  }
  text += '\n';
  return text;
}

Message Message::fromString(const std::string& src) {
  Message msg;
  for (const std::string& line : Utilities::split(src, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    msg.attributes_[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return msg;
}

std::ostream& Message::show(std::ostream& out) const {
  std::string text = toString();
  text.pop_back();
  return out << '\n' << text;
}

std::string getKey(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

std::string getValue(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace MsgPassingCommunication
