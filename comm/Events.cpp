/*
 * Turns the reason and the kind of a connection event into short English texts. The two overloads
 * keep no state and return string literals, which live as long as the program, so a caller may
 * hold the pointer and must not free it.
 */
#include "comm/Events.h"

namespace MsgPassingCommunication {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a text here.
const char* toString(ConnectionReason why) {
  switch (why) {
    case ConnectionReason::None:
      return "none";
    case ConnectionReason::PeerClosed:
      return "peer closed";
    case ConnectionReason::Stopped:
      return "stopped";
    case ConnectionReason::NameLookup:
      return "name lookup failed";
    case ConnectionReason::ConnectFailed:
      return "connect failed";
    case ConnectionReason::ConnectTimedOut:
      return "connect timed out";
    case ConnectionReason::WriteFailed:
      return "write failed";
    case ConnectionReason::WriteTimedOut:
      return "write timed out";
    case ConnectionReason::Idle:
      return "idle";
    case ConnectionReason::TooLong:
      return "message too long";
    case ConnectionReason::TooManyAttributes:
      return "too many attributes";
    case ConnectionReason::NoMemory:
      return "no memory";
    case ConnectionReason::BrokenFrame:
      return "broken frame";
    case ConnectionReason::TooManyConnections:
      return "too many connections";
    case ConnectionReason::TooSlow:
      return "too slow";
    case ConnectionReason::NotTrusted:
      return "not trusted";
    case ConnectionReason::NotAcknowledged:
      return "not acknowledged";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer; the result
  // is never null.
  return "unknown";
}

const char* toString(ConnectionEvent::Kind kind) {
  switch (kind) {
    case ConnectionEvent::Kind::Connected:
      return "connected";
    case ConnectionEvent::Kind::Closed:
      return "closed";
    case ConnectionEvent::Kind::Retrying:
      return "retrying";
    case ConnectionEvent::Kind::Refused:
      return "refused";
  }
  return "unknown";
}

}  // namespace MsgPassingCommunication
