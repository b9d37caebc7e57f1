#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comm/Destination.h"
#include "comm/PosterQueue.h"
#include "comm/SendBudgets.h"
#include "comm/SendReports.h"
#include "comm/Sender.h"
#include "sockets/Socket.h"
#include "support/Console.h"

// The send thread and what it shares with posters. It takes the poster queue whole, hands each
// record to its Destination, connects, writes and checks deadlines for every destination under
// one poll, and wakes when a poster posts, a lookup answers or a socket is ready. Host names are
// looked up on short-lived threads of their own. It owns the thread (joined by its destructor),
// the destinations, the poller, the queue, the budgets and the reports. The send thread holds
// the loop's lock except while it waits in poll; a poster that finds it waiting may write a
// lone message itself (`writeDirectly`), so a connection's secured stream, like all else of a
// destination, is used under that lock, by one thread at a time. Settings are set before
// `start`.
namespace MsgPassingCommunication::Sending {

// What threads that write apart should keep apart in memory: one cache line.
constexpr size_t kCacheLine = 64;

struct Lookups;

class SendLoop {
 public:
  explicit SendLoop(std::string name);
  // Joins the send thread, which the owner has told to stop, and lets lookups go.
  ~SendLoop();
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  void options(const SendOptions& options);
  SendOptions options() const;
  void resolver(Sender::Resolver resolver);
  void security(std::shared_ptr<const Secure::Context> context) { security_ = std::move(context); }
  const std::shared_ptr<const Secure::Context>& security() const { return security_; }
  void console(std::shared_ptr<Utilities::Console> console) { console_ = std::move(console); }
  Utilities::Console& console() const { return *console_; }
  size_t maxMessageBytes() const { return maxMessageBytes_.load(std::memory_order_relaxed); }
  size_t maxAttributes() const { return maxAttributes_.load(std::memory_order_relaxed); }

  PosterQueue& queue() { return queue_; }
  SendBudgets& budgets() { return budgets_; }
  SendReports& reports() { return reports_; }
  const SendReports& reports() const { return reports_; }

  void start();
  bool running() const { return thread_.joinable(); }
  bool started() const { return started_.load(); }
  bool finished() const { return finished_.load(); }
  bool onSendThread() const;

  // Posters: writes a plain message to its idle connection at once, when the send thread
  // waits and nothing else is queued; false when it is to be queued instead.
  // Acknowledged, the message holds `charged` of its destination's budget.
  bool writeDirectly(const std::string& to, std::string_view text, bool charged = false);
  bool acknowledged() const { return acknowledged_.load(std::memory_order_relaxed); }
  // Posters, after each push: wakes the send thread, or, once it has ended, reports the post.
  void posted();
  // Reports what is queued as stopped (after the send thread has ended).
  void reportLeftovers();

 private:
  void run();
  void round(std::vector<Outgoing>& incoming, std::string& batch);
  bool done() const;
  void take(Outgoing o, std::string_view batch);
  void takeConnect(const Outgoing& o);
  void beginStop();
  Destination& destinationFor(const std::string& to);
  void service(Destination& d);
  bool connect(Destination& d);
  // Starts `d`'s name lookup on a thread of its own; false when no thread could be had.
  bool startLookup(Destination& d);
  // Goes on with the destinations whose lookups have answered.
  void collectLookups();
  // Closes the least recently used idle connection when all may be open; false when all busy.
  bool roomForConnection();
  void checkDeadlines();
  void reap();
  void drainAndClose();

  // Waiting: what to poll for, how long, then what the poll found.
  using Polled = std::vector<std::pair<Destination*, size_t>>;
  void waitForWork(std::unique_lock<std::mutex>& loop);
  int pollFor(Polled& polled);
  int sleepFor(int timeout);
  void answerPolled(const Polled& polled);
  bool spinForPosts();

  const std::string name_;
  PosterQueue queue_;
  SendBudgets budgets_;
  SendReports reports_;

  mutable std::mutex settingsMutex_;
  SendOptions options_;
  Sender::Resolver resolver_;                        // empty: the system's
  std::shared_ptr<const Secure::Context> security_;  // null: plain connections
  std::shared_ptr<Utilities::Console> console_ = Utilities::Console::standard();

  // Read at every post and written seldom: a cache line of their own, so that what the send
  // thread writes all the time does not take it from the posters (a fifth of a post's time).
  alignas(kCacheLine) std::atomic<size_t> maxMessageBytes_{SendOptions().maxMessageBytes};
  std::atomic<size_t> maxAttributes_{SendOptions().maxAttributes};
  std::atomic<bool> acknowledged_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};  // the send loop has ended

  // Written by posters and the send thread alike.
  alignas(kCacheLine) std::atomic<uint64_t> posted_{0};  // messages enqueued so far
  // The send thread is about to wait or waits in poll.
  std::atomic<bool> sleeping_{false};
  std::atomic<int64_t> lastDirect_{0};   // when a poster last tried to write itself
  std::atomic<int> wakerProcessor_{-1};  // where the poster that last woke the send thread ran

  alignas(kCacheLine) std::thread thread_;
  std::mutex loopMutex_;
  // Send thread (or a poster holding loopMutex_), once started.
  SendContext context_;
  std::unordered_map<std::string, std::unique_ptr<Destination>> destinations_;
  std::unordered_map<std::string, Destination*> byText_;  // "to" as posted -> its destination
  uint64_t useCount_ = 0;
  Sockets::Poller poller_;

  uint64_t taken_ = 0;  // of the posted, taken by the send thread
  // Shared with the lookup threads, which a lookup that never answers keeps running after the
  // Sender has gone.
  std::shared_ptr<Lookups> lookups_;
};

}  // namespace MsgPassingCommunication::Sending
