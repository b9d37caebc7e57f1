#pragma once

// One connection's policy: what its thread does with each message text that arrives, in what
// batches texts are queued, when the connection is ended and what is told of it (events,
// counters, debug-log lines). The state behind a ClientHandler: made with the handler, copied
// with it for each connection, and used by that connection's thread alone. It owns its read
// buffer; the outlet and the limits are shared with the handler's other copies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comm/Acknowledging.h"
#include "comm/Events.h"
#include "comm/Inbox.h"
#include "comm/PeerTable.h"
#include "comm/ReadBuffer.h"
#include "comm/Receiver.h"
#include "sockets/Socket.h"
#include "support/Console.h"

namespace MsgPassingCommunication::Receiving {

struct ReceivedFile;

class Connection {
 public:
  Connection(std::shared_ptr<const Outlet> outlet, std::string name,
             std::shared_ptr<ReceiveLimits> limits);
  // Shares the outlet, the limits and the console; starts with an empty buffer.
  Connection(const Connection& other);
  Connection& operator=(const Connection& other);
  ~Connection() = default;

  void shareLimits(std::shared_ptr<ReceiveLimits> shared);
  void console(std::shared_ptr<Utilities::Console> console) { console_ = std::move(console); }

  // Serves the connection until its peer ends it, a quit, a limit or the receiver's end.
  void serve(Sockets::Socket& socket);
  std::string readMsg(Sockets::Socket& socket) { return std::string(readText(socket)); }
  // `header` holds the room for the first header's copies, or nothing yet.
  bool receiveFile(Sockets::Socket& socket, Message msg, std::string_view firstHeader,
                   MemoryCharge header);

 private:
  // One step of `serve`: false once the connection is done with.
  bool serveNext(Sockets::Socket& socket);
  bool onText(Sockets::Socket& socket, std::string_view text);
  bool onNoText(Sockets::Socket& socket);
  std::string_view readText(Sockets::Socket& socket);
  bool queueNotice(ReceivedFile& file);
  void flush();
  // Acknowledged delivery. The connection's first text, when it is a sender's hello: joins
  // the sender's stream.
  bool hello(std::string_view text);
  // Queues `item` (moved from), which brings every unit up to `upTo` (when acknowledged), and
  // says so to the sender (at once with `tellNow`, else see tellTaken); false, and `item` left
  // as it was, when another connection of the sender has taken over from this one.
  template <class Item>
  bool enqueue(Item& item, std::uint64_t upTo, bool tellNow = false);
  // Writes back that every unit up to taken_ is taken, unless it was said; `now`, or else
  // only once enough came or a moment passed since the last time, and otherwise later.
  void tellTaken(bool now = false);
  // The file that ended at unit_ was taken and dropped, for `why`.
  void tellDropped(const std::string& why);
  // A block of a file taken: said to the sender, so it can go on from there.
  void takenPart(std::uint64_t unit);
  // The connection ends: the sender's stream waits for its next one, with a file it cut.
  void leaveStream();
  // Gives back the room in the receive queue of texts that were not queued after all.
  void giveBack(std::string_view texts);
  // Holds room in the receive queue for `n` more bytes, first queueing what arrived and then
  // waiting if there is none; false when the receiver is going.
  bool roomFor(size_t n);
  void giveCredit();
  void endConnection(Sockets::Socket& socket, Ending why);

  // Events and counters. `connected` is false when a secured connection is refused.
  bool connected(Sockets::Socket& socket);
  // Secured: the handshake, and the refusal of a peer that failed it.
  bool proven(Sockets::Socket& socket);
  void refuse(const Sockets::Socket& socket, const std::string& why);
  // Why the file a peer sends is refused, or empty when it may send it.
  std::string refusedFile() const;
  void closed();
  void tell(ConnectionEvent::Kind kind, ConnectionReason why, const std::string& reason);
  void publish();

  std::shared_ptr<const Outlet> recvQ;
  std::shared_ptr<ReceiveLimits> limits;
  std::shared_ptr<Utilities::Console> console_ = Utilities::Console::standard();
  std::string name;
  ReadBuffer in;
  Ending ending = Ending::None;

  // Of one connection, while it is served.
  std::string arrived;       // texts of whole messages that arrived together, queued together
  size_t credit_ = 0;        // room taken in the receive queue for texts still to come
  bool progressed_ = false;  // a text that is progress was taken since the socket was told
  size_t count = 0;          // of them
  bool closing = false;      // idle, asked the peer to hang up
  bool evicted = false;      // closed by the listener, idle, for room at its most connections
  bool evictedSlow = false;  // cut for room, its message under way too slow
  bool quit = false;
  bool stopping = false;                         // the receiver is going
  Ending ended = Ending::None;                   // the limit that ended it
  std::string endedFor;                          // and the reason told for it
  std::string peer_;                             // "ip:port"
  std::shared_ptr<const std::string> identity_;  // that it proved, secured; or null
  PeerTable::Row* row_ = nullptr;
  std::uint64_t messages_ = 0;   // not yet published to row_
  std::uint64_t published_ = 0;  // of in.received()
  std::uint64_t drops_ = 0;
  // Acknowledged delivery, of one connection.
  Sockets::Socket* socket_ = nullptr;  // while served
  bool firstText_ = true;
  std::string sender_;  // whose stream it carries; empty: a plain one
  std::uint64_t token_ = 0;
  std::uint64_t unit_ = 0;                         // of the last text or frame read
  std::uint64_t taken_ = 0;                        // every unit up to it is taken
  std::uint64_t told_ = 0;                         // every unit up to it was said to be taken
  std::uint64_t batchLast_ = 0;                    // the last unit among `arrived`
  bool supplanted_ = false;                        // another connection of its sender took over
  bool tellDue_ = false;                           // taken_ is not said yet
  std::chrono::steady_clock::time_point toldAt_;   // when the sender was last told
  std::unique_ptr<Acknowledging::KeptFile> kept_;  // a file its end cut, for the sender
  std::uint64_t duplicates_ = 0;
};

}  // namespace MsgPassingCommunication::Receiving
