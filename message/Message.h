#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message/Endpoint.h"
#include "support/Export.h"

namespace MsgPassingCommunication {

// A message is a set of text attributes and nothing else. Well-known keys have typed
// accessors; a getter never inserts and returns a default when its key is missing.
// Text form: one "key:value\n" line per attribute in the map's order, then "\n".
// Keys must hold no colon or newline and values no newline to survive it (`carriable`);
// a Comm refuses to send a message that does not.
// A plain value: nothing waits, nothing but allocation throws, and bad text is never an
// error. Like a standard container, const calls may come from several threads at once.
class MSGPASS_API Message {
 public:
  using Key = std::string;
  using Value = std::string;
  using Attributes = std::unordered_map<Key, Value>;
  using Keys = std::vector<Key>;

  Message() = default;
  Message(const Endpoint& to, const Endpoint& from);

  Attributes& attributes() { return attributes_; }
  const Attributes& attributes() const { return attributes_; }
  void attribute(const Key& key, const Value& value);
  bool containsKey(const Key& key) const;
  Value value(const Key& key) const;  // empty when missing
  bool remove(const Key& key);
  Keys keys() const;
  void clear() { attributes_.clear(); }

  Endpoint to() const;
  void to(const Endpoint& ep);
  Endpoint from() const;
  void from(const Endpoint& ep);
  std::string name() const;
  void name(const std::string& nm);
  std::string command() const;
  void command(const std::string& cmd);
  std::string file() const;
  void file(const std::string& fileName);
  size_t contentLength() const;
  void contentLength(size_t length);

  std::string toString() const;
  // Whether the text form carries every attribute as it is: no key is empty or holds a colon
  // or newline, and no value holds a newline (which would end the message early and make the
  // rest of it read as messages of their own).
  bool carriable() const;
  // The same for one attribute.
  static bool carriable(const Key& key, const Value& value);
  // Appends the text form to `out`, so a caller with a buffer of its own allocates nothing.
  void appendTo(std::string& out) const;
  // Reads "key:value" lines, each trimmed of blanks; lines without a key are skipped and a
  // key's later line wins.
  static Message fromString(std::string_view src);
  // A newline, then one "key:value\n" line per attribute.
  std::ostream& show(std::ostream& out) const;

  // Who the peer that sent it proved to be, on a secured connection (the certificate subject,
  // or the pre-shared key's identity); empty for a message that came in the clear or was made
  // here. The receiving Comm sets it: it is no attribute, never sent, so a peer cannot set it.
  const std::string& peerIdentity() const { return peer_ ? *peer_ : noPeer(); }
  void peerIdentity(std::shared_ptr<const std::string> identity) { peer_ = std::move(identity); }

 private:
  static const std::string& noPeer();
  Attributes attributes_;
  std::shared_ptr<const std::string> peer_;  // shared by the messages of one connection
};

// The parts of an attribute line before and after its first colon; empty without one.
MSGPASS_API std::string getKey(const std::string& line);
MSGPASS_API std::string getValue(const std::string& line);

}  // namespace MsgPassingCommunication
