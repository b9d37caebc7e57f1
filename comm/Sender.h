#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm/Events.h"
#include "message/Message.h"
#include "sockets/Socket.h"
#include "sockets/SocketConnecter.h"
#include "support/ByteBudget.h"
#include "support/Console.h"
#include "support/Export.h"

namespace MsgPassingCommunication {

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
  // tried again.
  std::chrono::milliseconds connectTimeout{3000};
  // A connection whose peer takes no bytes, and acknowledges none, for this long is cut. A
  // transfer that keeps making progress is never cut.
  std::chrono::milliseconds writeTimeout{5000};
  // Once stopped, a destination that makes no progress for this long (a connect included) is
  // cut: how long stop and destruction wait for a peer that stopped reading.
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
// Destinations never write on these connections; what one writes anyway is read and dropped,
// and one that writes more than a little is no longer read, so that it costs no processor
// (TCP then holds it back). Such a connection is replaced before its next use.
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
  void onConnectionEvent(ConnectionEventHandler handler);
  // One row per destination. Thread: any.
  std::vector<PeerCounters> counters() const;
  // Called on the send thread after each write that carried blocks of a file, with the bytes
  // sent so far; the last call comes once its closing header is written, with the whole file.
  // Read as each file is opened; without a handler nothing is tracked. Keep it short.
  void onFileProgress(ProgressHandler handler);
  // Where the console lines go (verbose traces, files that cannot be opened); set before
  // `start`. Shared with its owner, who may point it elsewhere at any time.
  void console(std::shared_ptr<Utilities::Console> console) { console_ = std::move(console); }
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
  // has not completed by then; nothing is reported to the failure handler.
  bool connect(const Endpoint& ep);

 private:
  struct Destination;
  class FileSource;
  struct ConnectWait;
  struct Lookup;
  struct Lookups;
  using Clock = std::chrono::steady_clock;
  // A posted message as the send thread needs it: plain messages already in their text form,
  // made on the poster's thread. The queue holds one per message, so it stays small: a plain
  // message's bytes lie in the queue's buffer, or beside the record while it waits.
  struct Outgoing {
    enum class Kind : unsigned char { Text, File, Quit, Connect };
    Kind kind = Kind::Text;
    bool verbose = false;
    // Holds chargeFor(its size) of its destination's bound; a flag, so that the record, of
    // which the queue holds one per message, does not grow.
    bool charged = false;
    std::string to;     // the "to" attribute as written
    size_t textAt = 0;  // Text, in the queue: where its bytes lie in the batch
    size_t textSize = 0;
    std::unique_ptr<Message> msg;  // File, Quit and verbose messages: the message itself
  };
  // The queue between posters and the send thread; it is taken whole. The texts of plain
  // messages travel in one buffer with it, so passing a message allocates nothing.
  class OutgoingQueue {
   public:
    void push(Outgoing o, std::string_view text);
    // Swaps the queue and its buffer with `out` and `bytes`, which come back empty.
    size_t takeAll(std::vector<Outgoing>& out, std::string& bytes);

   private:
    std::mutex mutex_;
    std::vector<Outgoing> items_;
    std::string bytes_;
  };

  // The message, from `o` itself or, for a plain one, from its `text`.
  static Message messageOf(Outgoing& o, std::string_view text);
  // The bound on what is queued for the destination posted to as `to`, made on first use;
  // it lives as long as the Sender.
  Utilities::ByteBudget* budgetFor(const std::string& to);
  // The same by the destination's own text form ("host:port"), without a cache.
  Utilities::ByteBudget* budgetNamed(const std::string& destination);
  void closeBudgets();
  // What a plain message of `bytes` holds of `budget`: a message larger than the bound holds
  // all of it, so that it still passes when its destination holds nothing else.
  static size_t chargeFor(const Utilities::ByteBudget* budget, size_t bytes);
  // Gives back what a charged message of `bytes` held of `budget`.
  static void release(Utilities::ByteBudget* budget, size_t bytes);
  // Queues `msg` for the send thread; false when it was refused, and reported, at once.
  bool post(Message msg);
  bool writeDirectly(const std::string& to, std::string_view text);
  std::shared_ptr<ConnectWait> takeConnectWait();
  void sendLoop();
  void take(Outgoing o, std::string_view batch);
  Destination& destinationFor(const std::string& to);
  void service(Destination& d);
  void refresh(Destination& d);
  bool connect(Destination& d);
  // Starts `d`'s name lookup on a thread of its own; false when no thread could be had.
  bool startLookup(Destination& d);
  // Goes on with the destinations whose lookups have answered.
  void collectLookups();
  // Acts on the outcome of `beginConnect`; false when `d` failed (and is tried again later).
  bool begun(Destination& d, Sockets::SocketConnecter::Progress progress);
  void finishConnect(Destination& d);
  // Tells the owners waiting in `connect` for `d` whether it is connected now.
  static void answerConnects(Destination& d, bool connected);
  // Reads and drops what the peer wrote on an idle connection; true when it has closed.
  bool peerClosed(Destination& d);
  // Forgets what the peer has acknowledged of what was written, and the bytes of it.
  static void forgetAcknowledged(Destination& d);
  // Drops the bytes of `out` that nothing needs any more: written, and of no message that may
  // still have to be reported.
  static void compact(Destination& d);
  // Closes `d`'s connection with a reset, after taking out the messages written whole that its
  // peer has not acknowledged; nothing more of them can arrive.
  static void cut(Destination& d, std::vector<Message>& lost);
  // A connection that failed while written to: the message it died in is reported, the rest
  // wait for a new connection (with a file under way, everything is reported).
  void connectionLost(Destination& d, const std::string& reason);
  // After a failed connect: schedules the next try within the reconnect window; false when
  // the window (or, after stop, the grace) has passed, and the messages are to be reported.
  bool retryLater(Destination& d);
  // " (tried for N ms)" when the destination was tried again, ending its tries.
  std::string triedFor(Destination& d);
  static constexpr std::chrono::milliseconds FirstRetry{50};
  static constexpr std::chrono::milliseconds LastRetry{1000};
  void write(Destination& d);
  void fill(Destination& d);
  void fail(Destination& d, SendError error, const std::string& reason);
  void reportProgress(Destination& d);
  bool roomForConnection();
  void waitForWork(std::unique_lock<std::mutex>& loop);
  void checkDeadlines();
  bool spinForPosts();
  std::chrono::milliseconds connectLimit() const;
  std::chrono::milliseconds writeLimit() const;
  void reap();
  void drainAndClose();
  void report(Message msg, SendError error, const std::string& reason);
  void report(Outgoing o, std::string_view text, SendError error, const std::string& reason);
  void reportLeftovers();

  OutgoingQueue sendQ;
  std::thread sendThread;
  std::string name;

  // The send thread holds loopMutex_ except while it waits in poll; a poster that finds it
  // waiting may write a message itself instead of waking it (see writeDirectly).
  std::mutex loopMutex_;
  // Send thread (or a poster holding loopMutex_), once started.
  SendOptions active_;
  std::unordered_map<std::string, std::unique_ptr<Destination>> destinations_;
  std::unordered_map<std::string, Destination*> byText_;  // "to" as posted -> its destination
  uint64_t useCount_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
  bool moreToWrite_ = false;
  Sockets::Poller poller_;

  std::mutex settingsMutex_;
  SendOptions options_;
  std::mutex budgetsMutex_;
  std::unordered_map<std::string, std::unique_ptr<Utilities::ByteBudget>> budgets_;
  const uint64_t id_;  // tells Senders apart in the posters' caches
  std::atomic<bool> started_{false};
  bool budgetsClosed_ = false;  // under budgetsMutex_: stopped, nobody waits for room
  FailureHandler handler_;
  ConnectionEventHandler connectionEvent_;  // read by the send thread once started
  ProgressHandler progress_;
  std::shared_ptr<Utilities::Console> console_ = Utilities::Console::standard();
  std::atomic<uint64_t> posted_{0};  // messages enqueued so far
  uint64_t taken_ = 0;               // of those, taken by the send thread
  std::atomic<bool> sleeping_{false};
  std::atomic<int64_t> lastDirect_{0};  // when a poster last tried to write itself  // the send
                                        // thread is about to wait or waits in poll
  std::atomic<bool> finished_{false};   // the send loop has ended
  std::atomic<size_t> maxMessageBytes_{SendOptions().maxMessageBytes};
  std::atomic<size_t> maxAttributes_{SendOptions().maxAttributes};
  Resolver resolver_;  // under settingsMutex_; empty: the system's
  // Shared with the lookup threads, which a lookup that never answers keeps running after the
  // Sender has gone.
  std::shared_ptr<Lookups> lookups_;
  std::mutex connectsMutex_;
  // Owners waiting in `connect`, in the order of their Connect records in the queue.
  std::deque<std::shared_ptr<ConnectWait>> connects_;
};

}  // namespace MsgPassingCommunication
