#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/Events.h"
#include "message/Message.h"
#include "secure/Security.h"
#include "support/Console.h"
#include "support/Export.h"

struct addrinfo;

namespace MsgPassingCommunication {

namespace Sending {
class SendLoop;
}

// Why a posted message was not delivered.
enum class SendError {
  NameLookup,     // the destination's address did not resolve
  ConnectFailed,  // refused or unreachable
  ConnectTimedOut,
  WriteFailed,  // the connection failed while the message was being written
  // The peer took, or acknowledged, no bytes for the write time-out (after `stop`, for the
  // stop grace); the connection was cut, and what it had not acknowledged is reported.
  WriteTimedOut,
  FileUnreadable,  // "sendingFile" names nothing readable in the send directory
  Stopped,         // posted after the sender had stopped
  NotCarriable,    // a key or value its text form cannot carry (see Message::carriable)
  TooLong,         // its text, or a file's block header, is longer than maxMessageBytes or
                   // has more attributes than maxAttributes
  NotTrusted,      // secured: the handshake failed, the peer's proof was refused or it
                   // refused ours, or it did not answer one in time (the reason says which)
  // Acknowledged: the destination does not acknowledge (a receiver without acknowledged
  // delivery, or one that did not say it does within the connect time-out); nothing was
  // written to it.
  NotAcknowledged,
  // Acknowledged: the receiver took the file and dropped it (its digest did not match what
  // arrived, a limit cut it, or its peer may not send files); the reason is the receiver's.
  DroppedByPeer,
};
MSGPASS_API const char* toString(SendError error);

struct MSGPASS_API SendFailure {
  Message message;
  SendError error;
  std::string reason;  // for people: what failed, where, and the system's words for it
};

// How far a file has gone: reported on the send thread as its blocks are written.
struct MSGPASS_API FileProgress {
  std::string file;   // the "sendingFile" name
  std::string to;     // the destination, "host:port"
  uint64_t sent = 0;  // bytes of the file that the connection has taken so far
  uint64_t size = 0;  // the file's size when it was opened
};

struct MSGPASS_API SendOptions {
  // A connect, name lookup included, that has not completed by then gives up. A lookup that
  // has not answered by then is reported as ConnectTimedOut and, like one that fails, is not
  // tried again. A secured connection's handshake has a time-out of its own after the connect
  // (Secure::SecurityOptions::handshakeTimeout).
  std::chrono::milliseconds connectTimeout{3000};
  // A connection whose peer takes no bytes, and acknowledges none, for this long is cut. A
  // transfer that keeps making progress is never cut.
  std::chrono::milliseconds writeTimeout{5000};
  // Once stopped, a destination that makes no progress for this long (a connect included) is
  // cut: how long stop and destruction wait for a peer that stopped reading. Progress then
  // means at least 64 KiB acknowledged (or all that is left), so a peer that reads a trickle
  // cannot hold the stop for as long as it reads.
  std::chrono::milliseconds stopGrace{3000};
  // Connections kept open at once; the least recently used idle one is closed for a new one.
  // When all are busy, a new destination waits for one within its connect time-out.
  size_t maxConnections = 64;
  // A destination that refuses connections or cannot be reached is tried again, after 50 ms
  // and then twice as long each time up to 1 s, for this long after its first failure; its
  // messages wait meanwhile, in order, and are reported only when it passes (0: at once).
  // After `stop`, the tries end within `stopGrace`.
  std::chrono::milliseconds reconnectWindow{5000};
  // Bytes of plain messages that one destination may hold queued and not yet written; a
  // `postMessage` beyond it waits for room, which comes as the destination drains, is cut by
  // a time-out, or the Comm stops (0: no bound). A message larger than the bound waits for
  // the queue to empty. Posts from a failure handler (on the send thread) never wait.
  size_t maxQueuedBytes = 16 * 1024 * 1024;
  // The longest message text, its lines and ending empty line included, that is sent: what a
  // receiver with default ReceiveOptions takes. A longer one would end the receiver's
  // connection, so it is refused at the post (TooLong) and nothing after it is touched. For a
  // file, each block's header counts. 0: no bound, for receivers that take longer texts.
  size_t maxMessageBytes = 16 * 1024 * 1024;
  // The most attributes (lines) of one message, or of a file's block header, that is sent:
  // what a receiver with default ReceiveOptions takes; more are refused at the post (TooLong),
  // for the same reason. 0: no bound.
  size_t maxAttributes = 10'000;
  // Acknowledged delivery, for receivers that have ReceiveOptions::acknowledged on (PROTOCOL.md
  // tells how the two agree). Every message and file block is kept until the receiver says it
  // is in its receive queue (or, for a block, on its way to the disk); a connection that fails
  // is opened again and what was not acknowledged is sent again, in order, and the receiver
  // drops what it already took, so its owner gets each message once. Only what is still not
  // acknowledged when the reconnect window has passed is reported, with the reason; a file cut
  // by a connection goes on from its last acknowledged block. What is kept counts against
  // maxQueuedBytes until it is acknowledged, so a full window holds `postMessage` back. A
  // destination that does not acknowledge is told by the first connection: what was posted
  // to it is reported as NotAcknowledged and nothing is written to it.
  bool acknowledged = false;
};

// The sending half of a Comm. Owners post messages from any thread; one send thread writes
// them, each to the endpoint in its "to", over a connection per destination that stays open
// for later messages. Messages to one destination leave in posting order; everything already
// queued for a destination goes out in as few writes as the kernel allows, and a lone message
// leaves at once. The send thread never blocks on a peer: connects and writes are non-blocking
// under one poll, so a slow, stalled or unreachable destination delays only its own messages.
// Nor does it wait on name lookup: a host name is looked up on a thread of its own (a numeric
// address needs none), and the connect time-out counts from the lookup's start.
// A message whose "command" is "quit" ends the send thread and is never transmitted.
//
// Failures: a message that cannot be delivered (see SendError) is dropped together with the
// rest queued for its destination, and each is reported to the failure handler, on the send
// thread. Some are reported on the posting thread instead: messages refused at once, of
// which nothing is sent (NotCarriable, TooLong), and posts after the send thread has ended. A
// connection that this sender cuts (a write time-out, or the stop grace) is reset, and every
// message it had not delivered whole, those the peer had not acknowledged included, is
// reported. Bytes the peer has acknowledged count as delivered; a connection that the peer or
// the network ends can lose what the kernel had taken of it without a report.
//
// Destinations write nothing on these connections (but their acknowledgements, with
// SendOptions::acknowledged); what one writes anyway is read and dropped, and one that writes
// more than a little is no longer read, so that it costs no processor (TCP then holds it
// back). Such a connection is replaced before its next use.
//
// Stopping: `stop` queues a quit message and returns at once; the send thread writes
// everything posted before it, then closes its connections once their peers have acknowledged
// every byte. The destructor stops the sender and waits for the send thread, which ends once
// every destination has drained or has been cut by its time-out (see WriteTimedOut). A name
// lookup cannot be cut short: one still under way is waited for only a moment, then left to
// end on its own thread, which holds nothing of the Sender.
class MSGPASS_API Sender {
 public:
  using FailureHandler = std::function<void(const SendFailure&)>;
  using ProgressHandler = std::function<void(const FileProgress&)>;
  // Acknowledged delivery: a message (or a file's message) its receiver acknowledged.
  using DeliveryHandler = std::function<void(const Message&)>;
  // Looks up `address` and `port` as Sockets::SocketConnecter::resolve does: 0 and the list,
  // or the resolution error code. Runs on a lookup thread, which may outlive the Sender.
  using Resolver = std::function<int(const std::string& address, size_t port, addrinfo** list)>;

  explicit Sender(const std::string& name = "Sender");
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Options are read when the send thread starts: set them before `start`. The handler may
  // be set at any time.
  void options(const SendOptions& options);
  void onFailure(FailureHandler handler);
  // Connections opened, closed and tried again, on the send thread; set before `start`.
  // Closed tells why: PeerClosed when its peer ended it, WriteFailed or WriteTimedOut when it
  // was cut, Stopped at the end, None (with a reason) when this side closed it for room or
  // because its peer writes back. A failed connect that is tried again is Retrying, with its
  // NameLookup, ConnectFailed or ConnectTimedOut. A secured connection is Connected once its
  // handshake is done; one whose handshake fails is Refused, with NotTrusted (see `security`).
  // What the handler throws is caught and logged.
  void onConnectionEvent(ConnectionEventHandler handler);
  // One row per destination posted to since the start, kept after its connection closes:
  // messages written whole, bytes written (texts and file frames), messages reported as not
  // delivered (those refused at the post included), connections opened after the first.
  // Thread: any.
  std::vector<PeerCounters> counters() const;
  // Called on the send thread after each write that carried blocks of a file, with the bytes
  // sent so far; the last call comes once its closing header is written, with the whole file.
  // Read as each file is opened; without a handler nothing is tracked. Keep it short.
  void onFileProgress(ProgressHandler handler);
  // Acknowledged delivery: called on the send thread for every message its receiver has
  // acknowledged, in posting order per destination; set before `start`. Without a handler the
  // counters still count them (PeerCounters::acknowledged). Keep it short; what it throws is
  // caught and logged.
  void onDelivered(DeliveryHandler handler);
  // Where the console lines go (verbose traces, files that cannot be opened); set before
  // `start`. Shared with its owner, who may point it elsewhere at any time.
  void console(std::shared_ptr<Utilities::Console> console);
  // Secures every connection it opens (null: plain), before a byte of a message goes; a
  // destination whose handshake fails, or that refuses this side's proof, has what was posted
  // to it reported as SendError::NotTrusted with the reason, and is not tried again for it.
  // Set before `start`. The handshake runs on the send thread without waiting, like a connect,
  // and must be done within the context's handshakeTimeout from the connect (the stop grace
  // after `stop`): a destination that does not answer it, a plain receiver say, is reported
  // the same way. It is not tried again within the reconnect window; the next message posted
  // to it starts a new try. Its connection event is Refused, with NotTrusted and the reason.
  void security(std::shared_ptr<const Secure::Context> context);
  // For tests: replaces the lookup of host names (numeric addresses are not looked up); set
  // before `start`.
  void resolver(Resolver resolver);

  void start();
  void stop();
  void postMessage(Message msg);
  // Posts a message that carries a file. False, with its console line, when it names none or
  // names nothing that can be opened now in the send directory, and when it is refused at the
  // post (reported as such). A file that goes away after this call is reported as
  // FileUnreadable once its turn comes.
  bool sendFile(Message msg);
  // Opens the connection to `ep` now, or finds it open, and tells whether it is connected;
  // messages posted to `ep` then use it. The caller waits for the send thread's connect, at
  // most SendOptions::connectTimeout; the send thread itself never waits. False at once
  // before `start` and after `stop`, and when the connect fails (it is not tried again) or
  // has not completed by then; nothing is reported to the failure handler. A secured sender
  // answers true only once the handshake is done, waiting for it up to its handshakeTimeout
  // more, and false when it fails.
  bool connect(const Endpoint& ep);

 private:
  // Queues `msg` for the send thread; false when it was refused, and reported, at once.
  bool post(Message msg);

  std::unique_ptr<Sending::SendLoop> loop_;  // the send thread and all it owns
};

}  // namespace MsgPassingCommunication
