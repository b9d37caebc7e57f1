#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Export.h"

// What happens to a Comm's connections and how much each peer has moved, as values its owner
// can read: the same facts the debug log tells people.
namespace MsgPassingCommunication {

// Why a connection ended, was refused or is tried again. The send side's reasons mirror
// SendError; the receive side's are the limits of ReceiveOptions.
enum class ConnectionReason {
  None,                // connected, or closed in order
  PeerClosed,          // the peer ended it
  Stopped,             // this Comm is stopping
  NameLookup,          // sending: the host name does not resolve
  ConnectFailed,       // sending: refused, or unreachable
  ConnectTimedOut,     // sending: no answer within SendOptions::connectTimeout
  WriteFailed,         // sending: the connection failed while written to
  WriteTimedOut,       // sending: the peer took no bytes within SendOptions::writeTimeout
  Idle,                // receiving: no whole message or block within the idle time-out
  TooLong,             // receiving: a message or block longer than maxMessageBytes
  TooManyAttributes,   // receiving: a message of more than maxAttributes lines
  NoMemory,            // receiving: no room in the memory budget for a long message
  BrokenFrame,         // receiving: a file frame this side cannot read
  TooManyConnections,  // receiving: past maxConnectionsPerHost
  TooSlow,             // receiving: a message or block slower than minimumRate
  NotTrusted,          // secured: the handshake failed, or a peer's proof was refused
  NotAcknowledged      // sending, acknowledged: the destination does not acknowledge
};

struct MSGPASS_API ConnectionEvent {
  // Refused: turned away before being served, past ReceiveOptions::maxConnectionsPerHost
  // (TooManyConnections), or, secured, for a failed handshake or proof (NotTrusted; Stopped
  // when this Comm ended it); a secured connection is Connected once its peer proved itself.
  // At the connection cap peers wait in the backlog instead, or an idle connection is closed
  // for them (Closed, Idle). Outgoing: a destination whose handshake failed (NotTrusted).
  enum class Kind { Connected, Closed, Retrying, Refused };
  Kind kind = Kind::Connected;
  bool outgoing = false;  // opened by this Comm's send side, to a destination
  // Outgoing: the destination as posted to ("host:port"); incoming: the peer's address.
  std::string peer;
  ConnectionReason why = ConnectionReason::None;
  std::string reason;  // for people; empty when `why` is None
};
// Called on the thread that saw the event (the send thread, or a connection's thread, several
// at once): keep it short and thread-safe. It is still called while its Comm is destroyed, so
// what it uses must outlive the Comm. What it throws is caught and logged.
using ConnectionEventHandler = std::function<void(const ConnectionEvent&)>;

// What one peer has moved since the Comm started.
struct MSGPASS_API PeerCounters {
  // Sending: the destination as in ConnectionEvent; receiving: the peer's host without a port,
  // since each connection comes from a port of its own ("other" past 1,024 hosts).
  std::string peer;
  std::uint64_t messages = 0;  // sent whole, or received whole (file notices included)
  std::uint64_t bytes = 0;     // message texts and file frames, as on the wire
  // Sending: messages reported as not delivered; receiving: connections ended by a limit and
  // files cut.
  std::uint64_t drops = 0;
  // Sending: connections opened after the first; receiving: connections after the first.
  std::uint64_t reconnects = 0;
  // Acknowledged delivery. Sending: messages the receiver acknowledged; receiving: messages
  // and file blocks sent again that were dropped, already taken.
  std::uint64_t acknowledged = 0;
  std::uint64_t duplicates = 0;
};

struct MSGPASS_API CommCounters {
  std::vector<PeerCounters> sending;    // one per destination
  std::vector<PeerCounters> receiving;  // one per peer host
};

MSGPASS_API const char* toString(ConnectionReason why);
MSGPASS_API const char* toString(ConnectionEvent::Kind kind);

}  // namespace MsgPassingCommunication
