#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comm/Backoff.h"
#include "comm/FileFraming.h"
#include "comm/PosterQueue.h"
#include "comm/Sender.h"
#include "secure/Security.h"
#include "sockets/Platform.h"
#include "sockets/SocketConnecter.h"
#include "support/ByteBudget.h"
#include "support/Console.h"

// One destination of the send side: its connection and the state it is in (closed, looking up
// its name, connecting, securing, open), the backoff of its tries, the messages posted to it and
// not yet framed, the out-buffer of framed bytes, the in-flight ledger of messages not yet written
// whole and the record of those written but not known to be acknowledged, and the file being
// framed. The send thread owns it (a poster holding the loop's lock may write a lone message to
// it, see SendLoop::writeDirectly); it reports what it fails to deliver and its connection
// events through the SendContext's reports.
namespace MsgPassingCommunication::Sending {

class SendReports;
struct PeerTally;
using Clock = std::chrono::steady_clock;

// What the destinations share of the send thread: the options it runs with, whether it stops.
struct SendContext {
  SendOptions active;
  bool stopping = false;
  Clock::time_point stoppedAt;
  bool moreToWrite = false;  // go around the loop again before waiting
  SendReports* reports = nullptr;
  std::shared_ptr<Utilities::Console> console;
  std::shared_ptr<const Secure::Context> security;  // null: plain connections
  std::string instance;  // acknowledged: this sender's name in its hellos, new each start
  bool acknowledged() const { return active.acknowledged; }
  std::chrono::milliseconds connectLimit() const {
    return stopping ? std::min(active.connectTimeout, active.stopGrace) : active.connectTimeout;
  }
  std::chrono::milliseconds handshakeLimit() const {
    const std::chrono::milliseconds limit = security->options().handshakeTimeout;
    return stopping ? std::min(limit, active.stopGrace) : limit;
  }
  std::chrono::milliseconds writeLimit() const {
    return stopping ? std::min(active.writeTimeout, active.stopGrace) : active.writeTimeout;
  }
  // Bytes a peer must acknowledge within the write limit to count as progressing: after a
  // stop, a reader slower than this would otherwise hold the stop for as long as it reads.
  static constexpr size_t StopProgressBytes = size_t{64} * 1024;
  // Whether acknowledgements from `before` bytes unacknowledged down to `now` are progress.
  bool progressed(size_t before, size_t now) const {
    const size_t step = stopping ? std::min(StopProgressBytes, before) : 1;
    return now < before && before - now >= step;
  }
};

// One name lookup, shared by its thread and its destination; whichever lets go last frees the
// addresses that were not used.
struct Lookup {
  std::mutex mutex;
  bool done = false;
  int code = 0;
  addrinfo* list = nullptr;
  ~Lookup() { Sockets::Platform::freeAddresses(list); }
};

// A file whose progress is reported, with its blocks not yet written.
struct Progressing {
  FileProgress progress;
  Sender::ProgressHandler handler;
  std::deque<FileFraming::BlockMark> marks;
};

struct Destination {
  // Securing: connected, its handshake under way; nothing is written before it is done.
  // Greeting (acknowledged): connected and secured, waiting for the receiver to say that it
  // acknowledges; nothing is written before it has.
  enum class State { Closed, Resolving, Connecting, Securing, Greeting, Open };
  // A framed message whose bytes are not all written yet. A plain message is told by its
  // bytes, which stay in `out` until its peer has acknowledged them.
  struct Written {
    uint64_t start;  // stream offsets of its first byte and just past its last
    // No stream reaches 2^63 bytes; the flag shares the word, as there is a record per message
    // in flight.
    uint64_t end : 63;
    uint64_t charged : 1;  // a plain message holds chargeFor(end - start) of `budget`
    std::unique_ptr<Message> file;
  };
  // A posted message not yet framed, with the bytes of a plain one.
  struct Waiting {
    Outgoing o;
    std::string text;
    uint64_t fromBlock = 0;  // acknowledged: a file sent again, its blocks before acknowledged
    uint64_t unit = 0;       // acknowledged: sent before, the first unit it had then
  };
  // Acknowledged: framed and not yet acknowledged, in unit order; held until its last unit is.
  struct Held {
    uint64_t first;  // its units; a file's first is that of its block 0
    uint64_t last;
    std::string text;               // a plain message's bytes
    std::unique_ptr<Message> file;  // a file's message
    bool charged;                   // a plain one holds chargeFor(text.size()) of `budget`
  };
  // Written whole, and not yet known to be acknowledged by the peer.
  struct Sent {
    uint64_t start;
    uint64_t end;
    std::unique_ptr<Message> file;  // a file: its bytes are not kept
  };

  Destination(Endpoint e, SendContext& context, Utilities::ByteBudget* budget, PeerTally& tally);
  ~Destination() { answerConnects(false); }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  bool framing() const { return outPos < out.size() || file != nullptr; }
  bool hasWork() const { return framing() || !waiting.empty(); }
  // Work, or acknowledgements still to come: the destination is not done with.
  bool holds() const { return hasWork() || !held.empty(); }
  uint64_t writtenUpTo() const { return base + outPos; }

  // Connecting.
  // Every connection is busy; waiting for one to free counts against the connect time-out.
  void waitForRoom();
  // Resets what a connection of the past left, before a new connect.
  void prepareConnect();
  // Acts on the outcome of a `beginConnect`; false when it failed (and is tried again later).
  bool begun(Sockets::SocketConnecter::Progress outcome);
  // Its connect in progress became writable or failed.
  void finishConnect();
  // Securing: the socket is ready as the handshake's last step asked, or has failed.
  void stepHandshake();
  // Securing: what the handshake waits for.
  bool handshakeWantsWrite() const { return shakeWantsWrite; }
  // A connect that failed: tried again within the reconnect window when `retry`, or else
  // every message is reported with `error` and `reason`. Always false.
  bool connectFailed(SendError error, const std::string& reason, bool retry = true);
  // Tells the owners waiting in `connect` whether it is connected now.
  void answerConnects(bool connected);
  // Fails what has passed its deadline at `now`.
  void checkDeadline(Clock::time_point now);
  // Acknowledged: an open connection that holds what its receiver has not acknowledged for
  // the write limit is cut, and what it holds goes again on a new one.
  bool waitsTooLong(Clock::time_point now) const;
  // Acknowledged: whether its acknowledgements are to be read at once, as they come: when
  // posters wait for the room they free. Otherwise they are read every ReadEvery, so that a
  // stream of messages costs the send thread no wake-up per acknowledgement.
  bool pressed() const { return budget != nullptr && budget->waiting() > 0; }
  static constexpr auto ReadEvery = std::chrono::milliseconds(2);
  // The first message held since the last acknowledgement: they are read ReadEvery from now.
  void holding() {
    if (!held.empty()) return;
    waitedSince = Clock::now();
    readAt = waitedSince + ReadEvery;
  }
  void checkAcknowledgements(Clock::time_point now);

  // The open connection.
  // Replaces an idle connection that its peer has closed, or that is no longer read.
  void refresh();
  // Reads and drops what the peer wrote on an idle connection; true when it has closed.
  // Acknowledged, it reads the acknowledgements instead.
  bool peerClosed();
  // Its peer closed the connection: acknowledged, what it held goes again on a new one.
  void closedByPeer();
  // Greeting: reads what the receiver says; opens the connection once it says it acknowledges.
  void greet();
  // Shuts the connection down and closes it; an open one tells its owner why.
  void close(ConnectionReason why, const std::string& reason = std::string());
  // Closes the connection with a reset, after taking out the messages written whole that its
  // peer has not acknowledged; nothing more of them can arrive.
  void cut(std::vector<Message>& lost, ConnectionReason why, const std::string& reason);

  // Writing.
  // A plain message goes at the end of the out-buffer.
  void append(std::string_view text, bool charged);
  // As `append`, and held until acknowledged.
  void appendHeld(std::string text, bool charged);
  // Writes what it can, framing as it goes, until the kernel takes no more or its turn is over.
  void write();
  // Forgets what the peer has acknowledged of what was written, and the bytes of it.
  void forgetAcknowledged();
  // Every message it holds is reported with `error`, and the connection closed.
  void fail(SendError error, const std::string& reason);

  Endpoint ep;
  std::string text;
  SendContext& context;
  Sockets::SocketConnecter conn;
  State state = State::Closed;
  std::deque<Waiting> waiting;                    // posted, not yet framed
  std::unique_ptr<FileFraming::FileSource> file;  // the file being framed
  std::deque<Progressing> progress;               // files framed and tracked, oldest first
  std::string out;                                // framed bytes; those before outPos are written
  size_t outPos = 0;
  uint64_t base = 0;             // stream offset of out[0]
  std::deque<Written> inFlight;  // framed messages whose bytes are not all written
  bool blocked = false;          // the kernel took no more; wait for writability
  size_t unacknowledged = 0;     // the kernel's unacknowledged bytes when it blocked
  bool waitingForRoom = false;   // Closed with work, but no connection may be opened yet
  Clock::time_point deadline;    // of the connect, or of the next write progress
  Backoff backoff;               // tries of a destination that failed to connect
  uint64_t lastUse = 0;
  Utilities::ByteBudget* budget;  // what posters may queue for it
  PeerTally& tally;
  // What a cut would lose: messages written on this connection that the peer may not have
  // acknowledged. The bytes of plain ones stay in `out`, from the first of them on.
  std::deque<Sent> sent;
  uint64_t heardBack = 0;  // bytes the peer wrote on this connection
  bool deaf = false;       // it wrote too much: no longer read
  std::vector<std::shared_ptr<ConnectWait>> connectWaits;  // owners waiting in `connect`
  std::shared_ptr<Lookup> lookup;                          // Resolving: the lookup under way
  std::unique_ptr<Secure::Handshake> shake;                // Securing: the handshake under way
  bool shakeWantsWrite = false;
  // Acknowledged delivery.
  std::deque<Held> held;
  uint64_t nextUnit = 1;          // of the next unit framed
  uint64_t acknowledgedTo = 0;    // every unit up to it is acknowledged
  uint64_t fileUnit = 0;          // the unit of the first frame of `file` framed here
  uint64_t assignedTo = 0;        // the last unit ever given, on connections lost too
  bool helloSent = false;         // Greeting: ours went; waiting for the receiver's answer
  std::string heard;              // what the receiver wrote, not yet read as lines
  Clock::time_point waitedSince;  // for an acknowledgement, since the last one came
  Clock::time_point readAt;       // when the acknowledgements are read next
  bool resending = false;         // what a lost connection held waits to be acknowledged

 private:
  // The TCP connect is done: secures the connection when the sender does, or opens it.
  void connected();
  // Connected and secured: opens it, or first waits for the receiver's word when acknowledged.
  void ready();
  void opened();
  // Acknowledged: reads the receiver's lines; false when the connection is done with.
  bool readBack();
  bool readLines();
  void acknowledge(uint64_t unit);
  // Greeting: reads what the receiver wrote until `heard` holds `want` bytes or none are left;
  // false when the connection ended.
  bool hear(size_t want);
  // The receiver answered our hello: it took every unit up to `upTo`, those it took on a lost
  // connection included, and the stream goes on after it.
  void skipTaken(uint64_t upTo);
  void droppedByPeer(uint64_t unit, const std::string& reason);
  // The destination does not acknowledge as it should: everything is reported, not retried.
  void notAcknowledged(const std::string& why);
  // Acknowledged: the connection is gone; what it did not acknowledge goes again on the next,
  // within the reconnect window.
  void lostAcknowledged(SendError error, const std::string& reason);
  // Puts everything not acknowledged back in `waiting`, in order, to be framed again.
  void requeue();
  // The messages held, into `lost`, giving back what they held of the budget.
  void takeHeld(std::vector<Message>& lost);
  // Its handshake failed or timed out: everything it holds is reported, and it is not tried
  // again until the next post.
  void notTrusted(const std::string& why);
  // After a failed connect: schedules the next try; false when the tries are over.
  bool retryLater(SendError error, const std::string& reason);
  // " (tried for N ms)" when the destination was tried again, ending its tries.
  std::string triedFor();
  void writeFailed(int error);
  // Sends the next frames of the file under way straight from the file, when nothing else
  // comes before them: what `sendAvailable` returns, or kNotGathered when they go by `out`.
  ssize_t gatherFile();
  static constexpr ssize_t kNotGathered = -2;
  static constexpr size_t kGatheredPieces = 512;  // two a block, within the kernel's limit
  // Moves the messages now written whole to `sent`, giving back what they held of the budget.
  void settleWritten();
  // Frames waiting messages and the file under way into `out`, up to a batch.
  void fill();
  void openFile(Outgoing& o, uint64_t fromBlock);
  // Drops the bytes of `out` that nothing needs any more: written, and of no message that may
  // still have to be reported.
  void compact();
  // The messages a failure loses, in posting order; gives back what they held of the budget.
  void takeLost(std::vector<Message>& lost);
  void connectionLost(const std::string& reason);
  void reportProgress();
  void report(Message msg, SendError error, const std::string& reason);
};

// The file that `msg` names in the send directory (its full path in `fileSpec`), open if it is
// a regular file: a directory or device would open "good" and go out as an empty file.
FileSystem::Descriptor openToSend(const Message& msg, std::string& fileSpec);

// How much of a destination's stream is framed ahead of the socket; also what one send call is
// offered (four times it). Large enough for few system calls, small enough per connection.
constexpr size_t kBatchBytes = size_t{64} * 1024;

}  // namespace MsgPassingCommunication::Sending
