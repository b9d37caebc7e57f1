#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "comm/Events.h"
#include "message/Message.h"
#include "secure/Security.h"
#include "sockets/Socket.h"
#include "support/BlockingQueue.h"
#include "support/ByteBudget.h"
#include "support/Console.h"
#include "support/Export.h"

namespace Sockets {
class SocketListener;
}

namespace MsgPassingCommunication {

// Bounds on what the peers that reach a Comm's port can make it hold. Zero means no bound,
// except where said. Set them before `start`.
//
// A secured Comm (Comm::setSecurity) runs each connection's handshake on that connection's own
// thread before it reads a byte of a message, bounded by SecurityOptions::handshakeTimeout or
// idleTimeout, whichever is shorter; meanwhile the connection counts as idle, so at
// maxConnections a stalled handshake is closed first. A peer that fails it (a wrong key, an
// untrusted, expired or unpinned certificate, plain bytes, no handshake in time) is closed with
// nothing queued, counted in ReceiveStats::refusedUntrusted and told as a Refused event
// (NotTrusted). Each message then carries the identity its peer proved (Message::peerIdentity).
struct MSGPASS_API ReceiveOptions {
  // Bytes held in unfinished messages, file headers and file pieces waiting for the disk,
  // across all connections: each read buffer counts all it holds beyond its first 4 KiB page
  // (it doubles once a message fills it, so a message counts at most twice its length); a
  // file's headers and their parsed copies count, in pages, while the file is under way; a
  // file's write pieces count 256 KiB each. The last maxMessageBytes of the budget (all of it,
  // when it is smaller) are kept for one long message at a time: the others share the rest.
  // A message that finds that short takes the kept room if nobody holds it, or else waits
  // for room until its deadline (the idle time-out from its first read) and then ends its
  // connection; so a wait never outlasts it, and the one in the kept room can always finish,
  // within its own deadline and the minimum rate. A file header longer than 64 KiB that finds
  // no room at once ends its connection. Beyond this and queueBytes the process holds, for
  // what peers send, a 4 KiB page and a thread a connection (secured, its TLS session too:
  // some 60 KiB, and a 17 KiB record buffer while a record comes), and the owner's copies of
  // the messages it took.
  size_t memoryBudget = 256 * 1024 * 1024;
  // One message text, or one file block; a longer one ends its connection. Never 0.
  size_t maxMessageBytes = 16 * 1024 * 1024;
  // Attributes (lines) in one message; a message with more ends its connection.
  size_t maxAttributes = 10'000;
  // Bytes received and not yet taken by getMessage. When full, connections stop reading, so
  // TCP holds the senders back; nothing queued is dropped.
  size_t queueBytes = 64 * 1024 * 1024;
  // Connections served at once. At the limit, the connection idle longest (no whole message
  // or file block, empty messages aside, and none under way) is closed to admit a new peer, as
  // the idle time-out closes one: its peer sees the end first, and what it sent meanwhile is
  // still read for a second. With none idle, one whose message under way has come slower than
  // minimumRate for half a second is cut whole instead; with neither, new peers wait in the
  // listen backlog.
  size_t maxConnections = 256;
  // Connections from one peer address at once; a connection past it is closed unserved.
  size_t maxConnectionsPerHost = 0;
  // A connection that brings no whole message (or file block) for this long is closed. One
  // quiet for a second gives its read buffer's pages back meanwhile, so idle connections hold
  // little more than their threads.
  std::chrono::milliseconds idleTimeout{60'000};
  // Bytes a second that a message, or file block, under way must come at: once its reads
  // have waited minimumRateGrace for the peer, one that brought fewer bytes than this rate
  // over that wait ends its connection. The grace outlasts a TCP slow start and the pauses of
  // a healthy slow link; time spent waiting for room, the queue or the disk is not counted.
  // While a message is under way reads wake about once a second to look. 0: no minimum.
  size_t minimumRate = 1024;
  std::chrono::milliseconds minimumRateGrace{10'000};
  // One received file, and all the bytes this Comm saves in its life, files it replaced
  // included. A file that passes one while it arrives is cut: nothing is left of it, no notice
  // is queued, and the rest of its blocks are read and dropped. Each file counts as at least
  // 4 KiB against maxSavedBytes, so a flood of empty files is bounded too; one cut off gives
  // back what it counted.
  std::uint64_t maxFileBytes = std::uint64_t{4} << 30;
  std::uint64_t maxSavedBytes = std::uint64_t{16} << 30;
  // Acknowledged delivery, for senders that have SendOptions::acknowledged on: each connection
  // first says that this side acknowledges; a sender that answers so numbers what it sends,
  // and this side tells it, on the same connection, what is in the receive queue, drops what
  // it already took from that sender (so the owner gets each message once, in order), keeps
  // the part file of a file cut by the connection for the sender to go on with, and checks a
  // file's digest before it is put in place. Senders without it are served as ever.
  bool acknowledged = false;
};

// A look at what the peers hold of a Comm's limits now, for monitoring and tests.
struct MSGPASS_API ReceiveStats {
  size_t connections = 0;    // being served
  size_t memoryHeld = 0;     // bytes held against memoryBudget
  size_t queuedBytes = 0;    // bytes held against queueBytes
  int waitingForMemory = 0;  // connections waiting for room in the memory budget
  int waitingForQueue = 0;   // connections waiting for room in the receive queue
  // 1 while the listener waits for a descriptor, memory or a thread to accept or serve a
  // connection (new peers wait in the backlog meanwhile; the debug log says which).
  int waitingForResources = 0;
  // Since the start: connections closed, idle, to admit new peers at maxConnections; cut for
  // that with none idle, their message under way slower than minimumRate for half a second;
  // and closed unserved, past maxConnectionsPerHost.
  size_t closedIdleForRoom = 0;
  size_t cutSlowForRoom = 0;
  size_t refusedPerHost = 0;
  // Secured: connections ended before a byte of a message was read (a handshake that failed
  // or timed out, a proof refused, plain bytes), and the last 16 of them as "ip:port: reason",
  // newest last; files refused, their peer not among SecurityOptions::fileSenders.
  size_t refusedUntrusted = 0;
  std::vector<std::string> recentRefusals;
  size_t filesRefused = 0;
};

// A received file that was cut and removed: by a limit, a failed write (a full disk, say) or
// its connection's end; or refused before a byte of it was written, its peer not allowed to send
// files.
enum class FileDropReason {
  ConnectionEnded,  // before the file did, or with a broken frame
  TooLarge,         // past ReceiveOptions::maxFileBytes
  SavedTooMuch,     // past ReceiveOptions::maxSavedBytes
  WriteFailed,      // writing, or putting the file in place, failed (a full disk, say)
  NotAllowed,       // secured: its peer is not among SecurityOptions::fileSenders
  DigestMismatch,   // acknowledged: the bytes that arrived are not those the sender read
};
struct MSGPASS_API FileDropped {
  std::string file;    // the "sendingFile" name the peer gave
  std::string reason;  // for people: why it was cut
  FileDropReason why = FileDropReason::ConnectionEnded;
};
using FileDroppedHandler = std::function<void(const FileDropped&)>;

namespace Receiving {  // the receiving side's own units (comm/Inbox.h, comm/PeerTable.h, ...)
class Inbox;
class PeerTable;
}  // namespace Receiving
namespace Acknowledging {
class Senders;
}

// What the connections of one Comm share: its options, the counts held against them and who
// hears of cut files.
struct MSGPASS_API ReceiveLimits {
  explicit ReceiveLimits(const ReceiveOptions& o)
      : options(o),
        memory(o.memoryBudget,
               o.maxMessageBytes == 0 ? ReceiveOptions().maxMessageBytes : o.maxMessageBytes),
        queued(o.queueBytes),
        saved(static_cast<size_t>(std::min<std::uint64_t>(o.maxSavedBytes, SIZE_MAX))) {}
  // Ends every wait on these counts, so connection threads can be ended.
  void close() {
    memory.close();
    queued.close();
  }

  const ReceiveOptions options;
  Utilities::ByteBudget memory;    // read buffers beyond their first page, file headers, pieces
  Utilities::ByteBudget queued;    // message texts queued or about to be, not yet handed out
  Utilities::ByteBudget saved;     // bytes of files saved, or being saved, by this Comm
  FileDroppedHandler fileDropped;  // set before the connections start; may be empty
  ConnectionEventHandler connectionEvent;       // likewise
  std::shared_ptr<Receiving::PeerTable> peers;  // where the connections count; may be null
  // Every connection proves itself before it is served (null: plain connections).
  std::shared_ptr<const Secure::Context> security;
  // Acknowledged delivery: what was taken from each sender (null: off).
  std::shared_ptr<Acknowledging::Senders> senders;
};

// The texts of messages that arrived together on one connection, one after the other, as a
// Receiver's handlers queue them for its getMessage to parse: a handler allocates once per
// batch, and the owner's thread allocates each message and later frees it itself, so neither
// thread works in the other's malloc arena.
struct MessageTexts {
  std::string texts;
  std::shared_ptr<const std::string> peer;  // the identity its connection proved, if secured
};
// What a Receiver's queue holds: a message as it is, or a batch of texts.
using Received = std::variant<Message, MessageTexts>;

}  // namespace MsgPassingCommunication

namespace MsgPassingCommunication::Receiving {
class Connection;
}

// Serves one accepted connection: reads message texts off it and queues each message, or
// hands a file's first header to `receiveFile`. The Comm makes one prototype; the listener
// runs a copy of it on each connection's thread. Copies share only the receive queue, the
// limits and the console; each has a connection of its own (comm/Connection.h), so this class
// is its face.
//
// A handler reads its connection in large pieces into a buffer of its own and takes each
// message text where it lies there; bytes past a message wait in that buffer for the next read,
// so a handler reads only the connection it serves. A handler of a Receiver queues messages
// that arrived together as one batch, texts that Receiver::getMessage parses; any other puts
// each message on its queue as a Message. A file's headers are parsed here.
class MSGPASS_API ClientHandler {
 public:
  // Puts each message it reads, and each received file's notice, on `recvQ`, in the order
  // they came; none waits for a read. That queue is the caller's to bound: the handler holds
  // nothing of it against ReceiveOptions::queueBytes, as nothing here sees it taken.
  // Without `limits`, the handler and its copies hold to ReceiveOptions' defaults.
  explicit ClientHandler(Utilities::BlockingQueue<MsgPassingCommunication::Message>* recvQ,
                         const std::string& name = "ClientHandler",
                         std::shared_ptr<MsgPassingCommunication::ReceiveLimits> limits = nullptr);
  // For a Receiver, given its `queue()`: queues batches, counted against queueBytes until its
  // getMessage hands their messages out.
  explicit ClientHandler(Utilities::BlockingQueue<MsgPassingCommunication::Received>* recvQ,
                         const std::string& name = "ClientHandler",
                         std::shared_ptr<MsgPassingCommunication::ReceiveLimits> limits = nullptr);
  ClientHandler(const ClientHandler& other);
  ClientHandler& operator=(const ClientHandler& other);
  ~ClientHandler();

  // Makes this handler, and copies made of it from now on, count against `shared`.
  void shareLimits(std::shared_ptr<MsgPassingCommunication::ReceiveLimits> shared);
  // Where this handler's console lines go (verbose traces, files that cannot be saved); copies
  // made from now on share it.
  void console(std::shared_ptr<Utilities::Console> console);

  void operator()(Sockets::Socket socket);
  // One message text: lines up to and including the empty line. A text the peer cut off by
  // closing reads as empty (it is dropped, with a debug-log line), and so does one longer than
  // the limit, one that waited too long, or one for which no memory was to be had; those also
  // shut the connection down.
  std::string readMsg(Sockets::Socket& socket);
  // Saves the file whose first header is `msg`, read from `socket`, into the save directory
  // and queues its last header, naming the file saved, once the file is whole (see FileSaver).
  // False when the name is refused, the file cannot be opened, or it is cut (by the
  // connection's end, a limit or a failed write); its blocks are then read and dropped so the
  // connection stays in step. A broken frame (a "content-length" that is not decimal or not
  // within the limit on one block, a header naming another file, or a terminator byte other
  // than the sender's) ends the connection instead.
  bool receiveFile(Sockets::Socket& socket, MsgPassingCommunication::Message msg);

  // What the handler acts on in a message text, read as Message::fromString would read it
  // but without building the message. Views into the text.
  struct TextKeys {
    bool verbose = false;
    bool sendingFile = false;
    size_t attributes = 0;  // lines that parse to an attribute, repeated keys included
    std::string_view command;
    std::string_view name;
  };
  static TextKeys keysOf(std::string_view text);

 private:
  std::unique_ptr<MsgPassingCommunication::Receiving::Connection> connection_;
};

namespace MsgPassingCommunication {

// The receiving half of a Comm: a receive queue and a listener on the own endpoint's port, on
// the addresses its host names ("localhost": loopback only, so no other machine reaches it) or,
// for an empty host or "*", on the IPv6 wildcard, which with the system's default (dual stack)
// also takes IPv4 peers from anywhere. Destruction stops the
// listener, shuts the open connections down and waits until their handler threads have returned,
// before the queue goes.
class MSGPASS_API Receiver {
 public:
  explicit Receiver(const Endpoint& ep, const std::string& name = "Receiver");
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The handler, and the copies that serve connections, count against this receiver's limits.
  bool start(ClientHandler& handler);
  void stop();
  // The next received message, parsed here from the batch its handler queued. While none is
  // there the caller first watches the queue for some tens of microseconds (with more than one
  // processor to run on), then sleeps; other callers wait for it. A Message queued by other
  // code comes as it was.
  Message getMessage();
  // As `getMessage`, waiting at most `timeout` (its turn among callers included): empty if no
  // message came by then.
  std::optional<Message> getMessage(std::chrono::milliseconds timeout);
  // A message that is there now, without waiting; empty while another caller is taking one.
  std::optional<Message> tryGetMessage();
  // What its handlers queue, for a ClientHandler of this receiver; other code may put a
  // Message there, to come out of getMessage after what is queued before it. Batches are the
  // handlers' own: they are counted against queueBytes.
  Utilities::BlockingQueue<Received>* queue();
  // Read by `start`.
  void options(const ReceiveOptions& o);
  // Read by `start`: every connection proves itself before a byte of a message is read, or
  // is ended (null: plain connections, as ever).
  void security(std::shared_ptr<const Secure::Context> context) { security_ = std::move(context); }
  // Read by `start`: called on a connection's thread for each file cut there (see Comm).
  void onFileDropped(FileDroppedHandler handler) { fileDropped_ = std::move(handler); }
  // Read by `start`: connections accepted, ended and refused (see ConnectionEvent).
  void onConnectionEvent(ConnectionEventHandler handler) { connectionEvent_ = std::move(handler); }
  // One row per peer address. Thread: any.
  std::vector<PeerCounters> counters() const;
  const ReceiveOptions& options() const { return limits_->options; }
  bool listening() const { return listening_; }
  // The own endpoint with the port really listened on, once started (see
  // SocketListener::port): a port 0 reads as the one the kernel chose. Thread: any; blocks: no.
  Endpoint endpoint() const;
  ReceiveStats stats() const;

 private:
  std::optional<Message> take(std::optional<std::chrono::steady_clock::time_point> until);

  // The inbox outlives the listener, whose connections put messages there.
  std::unique_ptr<Receiving::Inbox> inbox_;
  std::unique_ptr<Sockets::SocketListener> listener_;
  std::shared_ptr<Receiving::PeerTable> peers_;
  std::string name;
  Endpoint::Address address_;
  std::shared_ptr<ReceiveLimits> limits_;
  FileDroppedHandler fileDropped_;
  ConnectionEventHandler connectionEvent_;
  std::shared_ptr<const Secure::Context> security_;
  bool listening_ = false;
};

}  // namespace MsgPassingCommunication
