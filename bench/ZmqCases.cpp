// ZeroMQ carrying the same bytes, each message text as one ZeroMQ message, over TCP on
// loopback with the library's defaults (one I/O thread, high-water marks of 1000).

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "bench/Harness.h"

namespace Bench {
namespace {

using Args = std::vector<std::string>;

// The same string serves both ends, since zmq_bind and zmq_connect each take an endpoint of this
// form. The numeric host keeps name lookup out of it.
std::string address(int port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

// Owns one ZeroMQ context and every socket made through it. Callers get raw pointers that stay
// valid until this object is destroyed, and must not close them. Threads using a socket have to be
// joined before then.
class Context {
 public:
  Context() : context_(zmq_ctx_new()) {
    if (context_ == nullptr) fail("zmq_ctx_new failed");
  }
  ~Context() {
    // Sockets go first: zmq_ctx_term blocks until every socket of the context is closed.
    for (void* s : sockets_) zmq_close(s);
    zmq_ctx_term(context_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void* socket(int type) {
    void* s = zmq_socket(context_, type);
    if (s == nullptr) fail(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
    const int linger = 0;  // closing never waits for undelivered messages
    // Set at creation so that zmq_ctx_term in the destructor cannot be held up by messages still
    // queued for a peer.
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    sockets_.push_back(s);
    return s;
  }

  // Binds to a free loopback port; its number.
  int bind(void* s) {
    // Another process can take the port between freeTcpPort finding it and zmq_bind claiming it,
    // so a failed bind tries again with a new port, up to 100 times.
    for (int tried = 0; tried < 100; ++tried) {
      const int port = freeTcpPort();
      if (zmq_bind(s, address(port).c_str()) == 0) return port;
    }
    fail("zmq_bind failed on every port tried");
  }

  void connect(void* s, int port) {
    if (zmq_connect(s, address(port).c_str()) != 0) {
      fail(std::string("zmq_connect: ") + zmq_strerror(zmq_errno()));
    }
  }

 private:
  void* context_;
  std::vector<void*> sockets_;
};

// Blocks while the socket cannot take the message, for instance a PUSH socket whose queues are at
// the high-water mark, which is how a slow receiver holds the sender back. ZeroMQ copies the
// bytes, so the caller may reuse `text` at once. A signal only causes a retry.
void send(void* s, const std::string& text) {
  while (zmq_send(s, text.data(), text.size(), 0) < 0) {
    if (zmq_errno() != EINTR) fail(std::string("zmq_send: ") + zmq_strerror(zmq_errno()));
  }
}

// Receives one message into `msg`; false when a receive time-out (if set) passed first.
bool receive(void* s, zmq_msg_t& msg) {
  for (;;) {
    // Zero is a success, an empty message, so only negative results are errors. `msg` must be
    // initialised beforehand; each receive releases its previous content, so one zmq_msg_t serves
    // a whole loop.
    if (zmq_msg_recv(&msg, s, 0) >= 0) return true;
    if (zmq_errno() == EAGAIN) return false;
    if (zmq_errno() != EINTR) fail(std::string("zmq_msg_recv: ") + zmq_strerror(zmq_errno()));
  }
}

void expectSize(zmq_msg_t& msg, size_t bytes) {
  if (zmq_msg_size(&msg) != bytes) fail("ZeroMQ delivered a message of another size");
}

void oneway(const Args& args, const std::string&) {
  const size_t payload = std::stoul(args.at(0));
  const std::string text = benchText(payload);
  Context context;
  void* pull = context.socket(ZMQ_PULL);
  void* push = context.socket(ZMQ_PUSH);
  // The bind runs first, because its result is the port to connect to.
  context.connect(push, context.bind(pull));
  Plan plan;
  // Caps a run at about 1 GiB of text but never below 1000 messages: 1024-byte texts give 1048576,
  // while 2 MiB texts would give 512 and so get 1000.
  plan.maxCount = std::max<size_t>(1000, (1u << 30) / text.size());
  const Outcome outcome = measure("one-way ZeroMQ", plan, [&](size_t count, bool) {
    Clock::time_point end;
    // ZeroMQ sockets may move between threads only with a full memory barrier. Starting and
    // joining this thread provide it, and the main thread leaves `pull` alone in between.
    std::thread owner([&, count] {
      void* const socket = pull;  // in this thread's frame, as in the other cases
      const size_t n = count;
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      for (size_t i = 0; i < n; ++i) {
        receive(socket, msg);
        if (i == 0) expectSize(msg, text.size());
      }
      end = Clock::now();
      zmq_msg_close(&msg);
    });
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) send(push, text);
    // The join also makes `end` safe to read, as the owner thread writes it without a lock.
    owner.join();
    return secondsBetween(start, end);
  });
  emit("oneway." + args[0] + ".zmq", "msg/s", ratesOf(outcome));
}

void roundTrip(const Args&, const std::string&) {
  const std::string ping = benchText(0);
  const std::string pong = benchMessage(8001, 8000, 0, "testRep").toString();
  Context context;
  void* rep = context.socket(ZMQ_REP);
  void* req = context.socket(ZMQ_REQ);
  context.connect(req, context.bind(rep));
  std::thread ownerB([&] {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    for (;;) {
      receive(rep, msg);
      // An empty request ends the loop, so it must differ in size from `ping`. It is still
      // answered, because the REQ side waits for a reply to each request.
      if (zmq_msg_size(&msg) == 0) {  // the stop request
        send(rep, std::string());
        break;
      }
      send(rep, pong);
    }
    zmq_msg_close(&msg);
  });
  zmq_msg_t answer;
  zmq_msg_init(&answer);
  std::vector<double> medians;
  std::vector<double> tails;
  Plan plan;
  plan.firstCount = 64;
  plan.minCount = 2000;
  measure("round trip ZeroMQ", plan, [&](size_t count, bool measured) {
    std::vector<double> micros;
    micros.reserve(count);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      const Clock::time_point sent = Clock::now();
      send(req, ping);
      receive(req, answer);
      micros.push_back(secondsBetween(sent, Clock::now()) * 1e6);
      if (i == 0) expectSize(answer, pong.size());
    }
    const double seconds = secondsBetween(start, Clock::now());
    // Each measured run adds one median and one 99th percentile; samples of other runs are
    // dropped.
    if (measured) {
      medians.push_back(median(micros));
      tails.push_back(percentile(micros, 0.99));
    }
    return seconds;
  });
  // The echo thread must end before `context` goes out of scope, since it uses `rep` until then.
  // Receiving the reply first completes the last exchange.
  send(req, std::string());
  receive(req, answer);
  zmq_msg_close(&answer);
  ownerB.join();
  emit("rtt.median.zmq", "us", medians);
  emit("rtt.p99.zmq", "us", tails);
}

void fanOut(const Args&, const std::string&) {
  constexpr size_t kDestinations = 4;
  const std::string text = benchText(0);
  Context context;
  std::vector<void*> pulls;
  void* pushToAll = context.socket(ZMQ_PUSH);  // ZeroMQ itself deals round-robin to its peers
  void* pushToOne = context.socket(ZMQ_PUSH);
  for (size_t d = 0; d < kDestinations; ++d) {
    pulls.push_back(context.socket(ZMQ_PULL));
    // A destination that got fewer than its share wakes up to see that all have arrived.
    const int timeoutMs = 20;
    zmq_setsockopt(pulls.back(), ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    const int port = context.bind(pulls.back());
    context.connect(pushToAll, port);
    if (d == 0) context.connect(pushToOne, port);
  }
  auto runTo = [&](size_t targets, void* push) {
    // `targets` and `push` are captured by value because they are parameters of the outer lambda,
    // which has returned by the time measure calls this one.
    return [&, targets, push](size_t count, bool) {
      std::atomic<size_t> received{0};
      Clock::time_point end;
      std::vector<std::thread> owners;
      for (size_t d = 0; d < targets; ++d) {
        owners.emplace_back([&, d, count] {
          void* const socket = pulls[d];  // in this thread's frame, as in the other cases
          const size_t n = count;
          zmq_msg_t msg;
          zmq_msg_init(&msg);
          // The threads share one count, so the run ends correctly however the messages were
          // divided. A thread whose receive timed out comes back here and leaves once the total is
          // reached.
          while (received.load() < n) {
            if (!receive(socket, msg)) continue;
            // fetch_add returns the old value, so exactly one thread sees the total reached: with
            // n = 2000, the one that gets 1999. It alone writes `end`, and the others' last
            // time-outs do not count.
            if (received.fetch_add(1) + 1 == n) end = Clock::now();
          }
          zmq_msg_close(&msg);
        });
      }
      const Clock::time_point start = Clock::now();
      for (size_t i = 0; i < count; ++i) send(push, text);
      for (auto& owner : owners) owner.join();
      return secondsBetween(start, end);
    };
  };
  Plan plan;
  plan.firstCount = 64;
  plan.minCount = 2000;  // the single-destination repeats send as many, and need to last
  plan.multipleOf = kDestinations;
  const Outcome four = measure("round-robin ZeroMQ", plan, runTo(kDestinations, pushToAll));
  // Repeats with the message count of the four-way case, so both rates rest on runs of equal
  // length.
  const Outcome one =
      measureFixed("single destination ZeroMQ", four.count, 1, plan, runTo(1, pushToOne));
  emit("rr.4.zmq", "msg/s", ratesOf(four));
  emit("rr.1.zmq", "msg/s", ratesOf(one));
}

void manySenders(const Args& args, const std::string&) {
  const size_t senders = std::stoul(args.at(0));
  const std::string text = benchText(0);
  // Read before the context exists, so the library's own memory counts towards the result.
  const size_t baseline = rssKiB();
  resetPeak();

  Context context;  // one per process, as ZeroMQ is meant to be used
  void* pull = context.socket(ZMQ_PULL);
  const int port = context.bind(pull);
  std::vector<void*> pushes;
  for (size_t i = 0; i < senders; ++i) {
    pushes.push_back(context.socket(ZMQ_PUSH));
    context.connect(pushes.back(), port);
  }
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  size_t peakThreads = 0;

  Plan plan;
  // At least 16 messages per sender: 100 senders start with 1600, 8 senders with 256.
  plan.firstCount = std::max<size_t>(256, senders * 16);
  plan.multipleOf = senders;
  const Outcome outcome = measure("senders ZeroMQ", plan, [&](size_t count, bool) {
    // `count` has to be a multiple of `senders`; with a remainder, fewer messages would be sent
    // than the loop below waits for.
    const size_t each = count / senders;
    StartingLine posters(senders, [&, each](size_t i) {
      void* const socket = pushes[i];  // in this thread's frame, as in the other cases
      const std::string own = text;
      const size_t n = each;
      for (size_t k = 0; k < n; ++k) send(socket, own);
    });
    posters.waitUntilRunning();
    peakThreads = std::max(peakThreads, threadCount());  // every poster is alive now
    const Clock::time_point start = posters.release();
    for (size_t j = 0; j < count; ++j) {
      receive(pull, msg);
      // A second sample halfway through, while messages are flowing.
      if (j == count / 2) peakThreads = std::max(peakThreads, threadCount());
    }
    const double seconds = secondsBetween(start, Clock::now());
    posters.join();
    return seconds;
  });
  zmq_msg_close(&msg);
  const double perConnection =
      static_cast<double>(peakKiB() - std::min(baseline, peakKiB())) / static_cast<double>(senders);
  const std::string key = "senders." + args[0] + ".zmq";
  emit(key + ".rate", "msg/s", ratesOf(outcome));
  emit(key + ".kib", "KiB", {perConnection});
  emit(key + ".threads", "threads", {static_cast<double>(peakThreads)});
}

const Register kOneway("oneway-zmq", oneway);
const Register kRoundTrip("rtt-zmq", roundTrip);
const Register kFanOut("rr-zmq", fanOut);
const Register kSenders("senders-zmq", manySenders);

}  // namespace
}  // namespace Bench
