// msgpass_hostdriver: one Comm in one process, driven from the command line, for the tests that
// run it on simulated hosts (tests/hosts/run.sh). Each subcommand prints one summary line of
// key=value fields after its own name and ends within --timeout seconds.
//
//   listen --me HOST:PORT [--save DIR] [--expect N] [--ends K] [--timeout S] [--acknowledged]
//   send --me HOST:PORT --to HOST:PORT [--to ...] --count N [--rate R] [--size B] [--file PATH]
//        [--acknowledged]
//   ping --me HOST:PORT --to HOST:PORT --count N [--size B]
//   throughput --me HOST:PORT --to HOST:PORT --seconds S [--size B] [--file PATH]
//
// HOST is passed to Endpoint as written ("10.77.0.2", "hostb", "[fd77::2]"); PORT is the
// configured port. The data a sender posts is one stream per destination: items (messages and
// files) numbered from 1, then an "end" message with the item count. A listener checks every
// stream for gaps, duplicates and reordering, checks each saved file against the size and hash
// its sender gave, and answers "ping" with "pong". SIGTERM or the time-out makes a listener
// print what it has so far and end, so a listener that is killed still tells what it received.
// With --acknowledged both sides of the Comm have acknowledged delivery on, and the summaries
// also name the numbers received (listen) and reported (send), so that the script can tell
// which were lost without a report and which came to two listeners.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/Comm.h"

namespace {

using namespace MsgPassingCommunication;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit statuses besides 0 (all as expected) and 1 (a check failed).
constexpr int kUsage = 2;
constexpr int kTimedOut = 3;
// Sequence numbers above this are taken as corrupt rather than grown into.
constexpr uint64_t kMostSeq = 100'000'000;

// One steady clock for every process of the machine, network namespaces included.
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

uint64_t toNumber(const std::string& text) {
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// "HOST:PORT" split at the last colon, so "[fd77::2]:8526" keeps its host text whole.
bool parseEndpoint(const std::string& text, Endpoint& ep) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return false;
  ep = Endpoint(text.substr(0, colon), port);
  return true;
}

uint64_t hashFile(const std::string& path, uint64_t& size, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = in.is_open();
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  size = 0;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      h = (h ^ static_cast<unsigned char>(buffer[static_cast<size_t>(i)])) * 1099511628211ull;
    }
    size += static_cast<uint64_t>(got);
  }
  ok = ok && in.eof();
  return h;
}

std::string payload(size_t size, uint64_t seq) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seq + i) % 26);
  return text;
}

struct Options {
  std::string command;
  Endpoint me;
  std::vector<Endpoint> to;
  std::string save;
  std::string file;
  uint64_t count = 0;
  uint64_t expect = 0;
  uint64_t ends = 0;
  double rate = 0;  // items a second over all destinations; 0: as fast as posting goes
  size_t size = 64;
  double seconds = 3;
  double timeout = 30;
  long connectTimeoutMs = 0;  // 0: the library's default
  long writeTimeoutMs = 0;
  long windowMs = 0;
  bool keep = false;
  bool acknowledged = false;
};

void usage() {
  std::cerr << "usage: msgpass_hostdriver listen|send|ping|throughput --me HOST:PORT [options]\n"
               "  --to HOST:PORT     destination (send: repeat for several, items alternate)\n"
               "  --count N          send: items per destination; ping: round trips\n"
               "  --rate R           send: items a second in all (0: unpaced)\n"
               "  --size B           payload bytes of each message (64)\n"
               "  --file PATH        send, throughput: also send this file\n"
               "  --seconds S        throughput: how long messages are sent (3)\n"
               "  --save DIR         listen: where files are saved (a new directory)\n"
               "  --expect N         listen: end after N items\n"
               "  --ends K           listen: end after K streams ended\n"
               "  --keep             listen: keep saved files\n"
               "  --acknowledged     acknowledged delivery, sending and receiving\n"
               "  --timeout S        end after S seconds whatever happens (30)\n"
               "  --connect-timeout MS, --write-timeout MS, --window MS   send options\n";
}

bool parseOptions(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.command = argv[1];
  bool haveMe = false;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--keep") {
      o.keep = true;
      continue;
    }
    if (key == "--acknowledged") {
      o.acknowledged = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    Endpoint ep;
    if (key == "--me") {
      if (!parseEndpoint(value, o.me)) return false;
      haveMe = true;
    } else if (key == "--to") {
      if (!parseEndpoint(value, ep)) return false;
      o.to.push_back(ep);
    } else if (key == "--count") {
      o.count = toNumber(value);
    } else if (key == "--expect") {
      o.expect = toNumber(value);
    } else if (key == "--ends") {
      o.ends = toNumber(value);
    } else if (key == "--rate") {
      o.rate = std::atof(value.c_str());
    } else if (key == "--size") {
      o.size = toNumber(value);
    } else if (key == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (key == "--timeout") {
      o.timeout = std::atof(value.c_str());
    } else if (key == "--save") {
      o.save = value;
    } else if (key == "--file") {
      o.file = value;
    } else if (key == "--connect-timeout") {
      o.connectTimeoutMs = std::atol(value.c_str());
    } else if (key == "--write-timeout") {
      o.writeTimeoutMs = std::atol(value.c_str());
    } else if (key == "--window") {
      o.windowMs = std::atol(value.c_str());
    } else {
      return false;
    }
  }
  if (!haveMe) return false;
  if (o.command == "listen") return true;
  if (o.to.empty()) return false;
  return o.command == "send" || o.command == "ping" || o.command == "throughput";
}

// Sets the reconnect window where SendOptions has one; false where it has none.
template <typename SendOpts>
bool setReconnectWindow(SendOpts& options, std::chrono::milliseconds window) {
  if constexpr (requires { options.reconnectWindow = window; }) {
    options.reconnectWindow = window;
    return true;
  } else {
    return false;
  }
}

// A directory of the driver's own under /tmp, removed when it goes.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "msgpass-hostdriver-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes SIGTERM and SIGINT and watches the time-out on a thread of its own; either runs
// `onEnd`, removes the scratch directory and ends the process with onEnd's status, without
// waiting for anything else. `blockSignals` must run before any other thread starts, so that
// only this one takes the signals.
class Watch {
 public:
  using OnEnd = std::function<int(const char* why)>;

  static void blockSignals() {
    sigset_t set = signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  Watch(double seconds, const TempDir& scratch, OnEnd onEnd)
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds))),
        scratch_(scratch),
        onEnd_(std::move(onEnd)),
        thread_([this] { run(); }) {}
  ~Watch() { finish(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The work is done: the thread ends without calling `onEnd`.
  void finish() {
    if (!thread_.joinable()) return;
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);  // our own: the work is done
    return set;
  }

  void run() {
    const sigset_t set = signals();
    for (;;) {
      const auto left = std::max(Clock::duration::zero(), deadline_ - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int got = ::sigtimedwait(&set, nullptr, &wait);
      if (got == SIGUSR1) return;
      if (got < 0 && errno == EINTR) continue;
      const int status = onEnd_(got < 0 ? "timeout" : "signal");
      std::cout.flush();
      std::error_code ignored;
      if (!scratch_.path().empty()) fs::remove_all(scratch_.path(), ignored);
      std::_Exit(status);
    }
  }

  Clock::time_point deadline_;
  const TempDir& scratch_;
  OnEnd onEnd_;
  std::thread thread_;
};

// Sorted numbers as ranges, "1-20+25+27-30", short where a stream has few gaps.
std::string ranges(const std::vector<uint64_t>& sorted) {
  std::ostringstream out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    out << (i == 0 ? "" : "+") << sorted[i];
    if (j > i) out << "-" << sorted[j];
    i = j + 1;
  }
  return out.str();
}

void applyOptions(Comm& comm, const Options& o, std::string& window) {
  if (o.acknowledged) {
    ReceiveOptions receive;
    receive.acknowledged = true;
    comm.setReceiveOptions(receive);
  }
  SendOptions send;
  send.acknowledged = o.acknowledged;
  if (o.connectTimeoutMs > 0) send.connectTimeout = std::chrono::milliseconds(o.connectTimeoutMs);
  if (o.writeTimeoutMs > 0) send.writeTimeout = std::chrono::milliseconds(o.writeTimeoutMs);
  window = "default";
  if (o.windowMs > 0) {
    window = setReconnectWindow(send, std::chrono::milliseconds(o.windowMs))
                 ? std::to_string(o.windowMs)
                 : "unsupported";
  }
  comm.setSendOptions(send);
}

Message addressed(const Endpoint& to, const Endpoint& from, const std::string& command) {
  Message m(to, from);
  m.command(command);
  return m;
}

// --- listen ---

class Listener {
 public:
  explicit Listener(const Options& o) : o_(o), started_(nowUs()) {}

  int run() {
    TempDir scratch;
    Watch watch(o_.timeout, scratch, [this](const char* why) {
      std::lock_guard<std::mutex> lock(mutex_);
      return summary(why);
    });
    {
      Comm comm(o_.me, "hostdriver");
      comm_ = &comm;
      saveDir_ = comm.setSaveFilePath(o_.save.empty() ? scratch.path() + "/save" : o_.save);
      comm.setSendFilePath(scratch.path() + "/send");
      std::string window;
      applyOptions(comm, o_, window);
      comm.start();
      if (!comm.listening()) {
        std::cerr << "listen: cannot listen on " << o_.me.toString() << "\n";
        return kUsage;
      }
      std::cout << "\nlisten ready" << std::endl;
      for (bool done = false; !done;) {
        Message m = comm.getMessage();
        std::lock_guard<std::mutex> lock(mutex_);
        take(m);
        done = finished();
      }
      comm.stop();
      std::lock_guard<std::mutex> lock(mutex_);
      readCounters();
      comm_ = nullptr;  // the watch reads no counters of a Comm that is going
      // The Comm's end waits until the last pongs are taken.
    }
    watch.finish();
    std::lock_guard<std::mutex> lock(mutex_);
    return summary("done");
  }

 private:
  struct Stream {
    uint64_t first = 0;
    uint64_t last = 0;  // the highest number received
    uint64_t distinct = 0;
    uint64_t total = 0;  // from the end message; 0 until it came
    std::vector<bool> seen;
  };

  bool finished() const {
    return (o_.expect > 0 && items_ >= o_.expect) || (o_.ends > 0 && ended_ >= o_.ends);
  }

  // What the receiving side counted: messages queued whole, and those sent again and dropped.
  // Caller holds mutex_.
  void readCounters() {
    if (comm_ == nullptr) return;
    queuedWhole_ = resentDropped_ = 0;
    for (const PeerCounters& row : comm_->counters().receiving) {
      queuedWhole_ += row.messages;
      resentDropped_ += row.duplicates;
    }
  }

  void take(const Message& m) {
    ++taken_;
    const std::string command = m.command();
    if (command == "ping") {
      Endpoint back;
      // The text as sent, split at its last colon: any host form comes back as it went.
      if (!parseEndpoint(m.value("from"), back)) return;
      Message pong = addressed(back, o_.me, "pong");
      pong.attribute("id", m.value("id"));
      comm_->postMessage(pong);
      return;
    }
    Stream& s = streams_[m.value("stream")];
    if (command == "end") {
      s.total = toNumber(m.value("total"));
      ++ended_;
      return;
    }
    const bool file = !m.file().empty();
    if (!file && command != "data") return;
    const int64_t now = nowUs();
    if (file) {
      takeFile(m);
    } else {
      const int64_t posted = static_cast<int64_t>(toNumber(m.value("t")));
      latencies_.push_back(now - posted);
      if (lastData_ != 0) longestGap_ = std::max(longestGap_, now - lastData_);
      lastData_ = now;
    }
    const uint64_t seq = toNumber(m.value("seq"));
    if (seq == 0 || seq > kMostSeq) {
      ++corrupt_;
      return;
    }
    if (s.seen.size() <= seq) s.seen.resize(seq + 1);
    if (s.seen[seq]) {
      ++duplicated_;
      return;
    }
    if (seq < s.last) ++reordered_;
    s.seen[seq] = true;
    ++s.distinct;
    ++items_;
    if (s.first == 0 || seq < s.first) s.first = seq;
    s.last = std::max(s.last, seq);
  }

  void takeFile(const Message& m) {
    const std::string path = saveDir_ + "/" + m.file();
    uint64_t size = 0;
    bool readable = false;
    const uint64_t hash = hashFile(path, size, readable);
    std::ostringstream expected;
    expected << std::hex << hash;
    if (readable && m.contentLength() == 0 && size == toNumber(m.value("fsize")) &&
        expected.str() == m.value("fsum")) {
      ++files_;
      fileBytes_ += size;
    } else {
      ++badFiles_;
    }
    std::error_code ignored;
    if (!o_.keep) fs::remove(path, ignored);
  }

  int64_t percentile(double p) {
    if (latencies_.empty()) return 0;
    std::sort(latencies_.begin(), latencies_.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(latencies_.size() - 1));
    return latencies_[at];
  }

  // Prints the summary line; the exit status. Caller holds mutex_.
  int summary(const char* why) {
    uint64_t lost = 0;
    for (const auto& [name, s] : streams_) {
      if (s.distinct == 0) {
        lost += s.total;  // only its end came
        continue;
      }
      const uint64_t end = std::max(s.last, s.total);
      lost += end - s.first + 1 - s.distinct;
    }
    const bool met = (o_.expect == 0 || items_ >= o_.expect) && (o_.ends == 0 || ended_ >= o_.ends);
    const bool intact =
        lost == 0 && duplicated_ == 0 && reordered_ == 0 && corrupt_ == 0 && badFiles_ == 0;
    std::ostringstream line;
    line << "\nlisten received=" << items_ << " lost=" << lost << " dup=" << duplicated_
         << " reordered=" << reordered_ << " corrupt=" << corrupt_ << " files=" << files_
         << " filebad=" << badFiles_ << " bytes=" << fileBytes_ << " streams=" << streams_.size()
         << " ended=" << ended_;
    if (streams_.size() == 1) {
      const Stream& s = streams_.begin()->second;
      line << " first=" << s.first << " last=" << s.last << " total=" << s.total;
    }
    if (o_.acknowledged) acknowledgedFields(line);
    const int64_t p50 = percentile(0.5);
    const int64_t p99 = percentile(0.99);
    const int64_t most = latencies_.empty() ? 0 : latencies_.back();
    line << " lat_p50_ms=" << p50 / 1000.0 << " lat_p99_ms=" << p99 / 1000.0
         << " lat_max_ms=" << most / 1000.0 << " gap_max_ms=" << longestGap_ / 1000.0
         << " elapsed_s=" << (nowUs() - started_) / 1e6 << " end=" << why;
    std::cout << line.str() << std::endl;
    return met && intact ? 0 : 1;
  }

  // The numbers received (one stream only); and, as the receiving side counted them, messages
  // queued whole that the owner had not taken (those a killed listener's queue held) and those
  // sent again and dropped as taken before. Caller holds mutex_.
  void acknowledgedFields(std::ostringstream& line) {
    readCounters();
    if (streams_.size() == 1) {
      const Stream& s = streams_.begin()->second;
      std::vector<uint64_t> seqs;
      for (uint64_t seq = 0; seq < s.seen.size(); ++seq) {
        if (s.seen[seq]) seqs.push_back(seq);
      }
      line << " seqs=" << ranges(seqs);
    }
    line << " unread=" << (queuedWhole_ > taken_ ? queuedWhole_ - taken_ : 0)
         << " resent_dropped=" << resentDropped_;
  }

  const Options& o_;
  const int64_t started_;
  Comm* comm_ = nullptr;  // run's own; null once it stops
  std::string saveDir_;
  std::mutex mutex_;  // what follows: the receiving thread and the watch
  std::map<std::string, Stream> streams_;
  uint64_t items_ = 0;
  uint64_t ended_ = 0;
  uint64_t duplicated_ = 0;
  uint64_t reordered_ = 0;
  uint64_t corrupt_ = 0;
  uint64_t files_ = 0;
  uint64_t badFiles_ = 0;
  uint64_t fileBytes_ = 0;
  std::vector<int64_t> latencies_;
  int64_t lastData_ = 0;
  int64_t longestGap_ = 0;
  uint64_t taken_ = 0;  // every message the owner took and handled
  uint64_t queuedWhole_ = 0;
  uint64_t resentDropped_ = 0;
};

// --- what senders share ---

// The file named by --file, ready to send: its directory becomes the send directory.
struct OutgoingFile {
  bool present = false;
  std::string name;
  uint64_t size = 0;
  std::string sum;

  bool prepare(Comm& comm, const std::string& path) {
    if (path.empty()) return true;
    const fs::path p = fs::absolute(path);
    bool readable = false;
    std::ostringstream hex;
    hex << std::hex << hashFile(p.string(), size, readable);
    if (!readable) {
      std::cerr << "cannot read " << path << "\n";
      return false;
    }
    comm.setSendFilePath(p.parent_path().string());
    name = p.filename().string();
    sum = hex.str();
    present = true;
    return true;
  }

  Message message(const Endpoint& to, const Endpoint& from) const {
    Message m = addressed(to, from, "file");
    m.file(name);
    m.attribute("fsize", std::to_string(size));
    m.attribute("fsum", sum);
    return m;
  }
};

// Pongs as they come, by id, on a thread of its own until the one marked last has come.
class Pongs {
 public:
  static constexpr uint64_t kLast = ~uint64_t{0};

  explicit Pongs(Comm& comm) : thread_([this, &comm] { run(comm); }) {}
  ~Pongs() { thread_.join(); }
  Pongs(const Pongs&) = delete;
  Pongs& operator=(const Pongs&) = delete;

  // When pong `id` arrived (steady µs); waits for it. The Watch bounds the wait.
  int64_t await(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return times_.count(id) != 0; });
    return times_[id];
  }

 private:
  void run(Comm& comm) {
    for (;;) {
      Message m = comm.getMessage();
      if (m.command() != "pong") continue;
      std::lock_guard<std::mutex> lock(mutex_);
      const uint64_t id = toNumber(m.value("id"));
      times_[id] = nowUs();
      arrived_.notify_all();
      if (id == kLast) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<uint64_t, int64_t> times_;
  std::thread thread_;
};

// --- send ---

int runSend(const Options& o) {
  struct Counts {
    std::mutex mutex;
    uint64_t posted = 0;
    int64_t postedAll = 0;
    std::map<std::string, uint64_t> failedTo;
    std::map<std::string, uint64_t> failedBy;
    uint64_t failed = 0;
    int64_t firstFailure = 0;
    int64_t lastFailure = 0;
    // Acknowledged: the numbers reported, and the messages acknowledged, per destination.
    std::map<std::string, std::vector<uint64_t>> failedSeqs;
    std::map<std::string, uint64_t> deliveredTo;
    uint64_t delivered = 0;
    uint64_t connections = 0;  // opened by the sending side, to every destination
  } counts;
  const int64_t began = nowUs();
  std::string window;
  auto report = [&](const char* why) {
    std::lock_guard<std::mutex> lock(counts.mutex);
    const auto since = [&](int64_t t) { return t == 0 ? 0.0 : (t - began) / 1e6; };
    std::ostringstream line;
    line << "\nsend posted=" << counts.posted << " failed=" << counts.failed << " failed_to=";
    for (const auto& [to, n] : counts.failedTo) line << to << "/" << n << ",";
    line << " failed_by=";
    for (const auto& [error, n] : counts.failedBy) line << error << "/" << n << ",";
    line << " first_fail_s=" << since(counts.firstFailure)
         << " last_fail_s=" << since(counts.lastFailure) << " post_s=" << since(counts.postedAll)
         << " elapsed_s=" << since(nowUs());
    if (o.acknowledged) {
      line << " delivered=" << counts.delivered << " connections=" << counts.connections
           << " delivered_to=";
      for (const auto& [to, n] : counts.deliveredTo) line << to << "/" << n << ",";
      line << " failed_seqs=";
      for (auto& [to, seqs] : counts.failedSeqs) {
        std::sort(seqs.begin(), seqs.end());
        line << to << "/" << ranges(seqs) << ",";
      }
    }
    line << " end=" << why;
    std::cout << line.str() << std::endl;
    if (std::string(why) != "done") return kTimedOut;
    return counts.failed == 0 ? 0 : 1;
  };
  TempDir scratch;
  Watch watch(o.timeout, scratch, report);
  {
    Comm comm(o.me, "hostdriver");
    comm.setSaveFilePath(scratch.path() + "/save");
    comm.setSendFilePath(scratch.path() + "/send");
    applyOptions(comm, o, window);
    std::cout << "\nsend window=" << window << std::endl;
    OutgoingFile file;
    if (!file.prepare(comm, o.file)) return kUsage;
    comm.onSendFailure([&counts](const SendFailure& f) {
      std::lock_guard<std::mutex> lock(counts.mutex);
      ++counts.failedTo[f.message.value("to")];
      ++counts.failedBy[toString(f.error)];
      const uint64_t seq = toNumber(f.message.value("seq"));
      if (seq != 0) counts.failedSeqs[f.message.value("to")].push_back(seq);
      ++counts.failed;
      counts.lastFailure = nowUs();
      if (counts.firstFailure == 0) counts.firstFailure = counts.lastFailure;
    });
    comm.onDelivered([&counts](const Message& m) {
      std::lock_guard<std::mutex> lock(counts.mutex);
      ++counts.deliveredTo[m.value("to")];
      ++counts.delivered;
    });
    comm.onConnectionEvent([&counts](const ConnectionEvent& e) {
      if (!e.outgoing || e.kind != ConnectionEvent::Kind::Connected) return;
      std::lock_guard<std::mutex> lock(counts.mutex);
      ++counts.connections;
    });
    comm.start();
    if (!comm.listening()) {
      std::cerr << "send: cannot listen on " << o.me.toString() << "\n";
      return kUsage;
    }
    const std::string stream = o.me.toString() + "/" + std::to_string(::getpid()) + "/";
    const uint64_t perDestination = o.count + (file.present ? 1 : 0);
    const uint64_t fileAt = o.count / 2 + 1;
    uint64_t posted = 0;
    for (uint64_t seq = 1; seq <= perDestination; ++seq) {
      for (const Endpoint& to : o.to) {
        if (o.rate > 0) {
          const int64_t due =
              began + static_cast<int64_t>(static_cast<double>(posted) * 1e6 / o.rate);
          const int64_t wait = due - nowUs();
          if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
        const bool isFile = file.present && seq == fileAt;
        Message m = isFile ? file.message(to, o.me) : addressed(to, o.me, "data");
        m.attribute("stream", stream + to.toString());
        m.attribute("seq", std::to_string(seq));
        if (!isFile) {
          m.attribute("payload", payload(o.size, seq));
          m.attribute("t", std::to_string(nowUs()));
        }
        comm.postMessage(m);
        ++posted;
        std::lock_guard<std::mutex> lock(counts.mutex);
        counts.posted = posted;
      }
    }
    for (const Endpoint& to : o.to) {
      Message end = addressed(to, o.me, "end");
      end.attribute("stream", stream + to.toString());
      end.attribute("total", std::to_string(perDestination));
      comm.postMessage(end);
    }
    {
      std::lock_guard<std::mutex> lock(counts.mutex);
      counts.postedAll = nowUs();
    }
    comm.stop();
    // The Comm's end waits until every destination has taken its bytes or been cut.
  }
  watch.finish();
  return report("done");
}

// --- ping ---

int runPing(const Options& o) {
  std::mutex mutex;
  std::vector<int64_t> trips;
  int64_t first = -1;
  auto report = [&](const char* why) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int64_t> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double p) {
      if (sorted.empty()) return 0.0;
      return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))] / 1000.0;
    };
    std::ostringstream line;
    line << "\nping count=" << trips.size() + (first >= 0 ? 1 : 0)
         << " first_ms=" << (first < 0 ? 0 : first / 1000.0) << " median_ms=" << at(0.5)
         << " p99_ms=" << at(0.99) << " max_ms=" << at(1.0) << " end=" << why;
    std::cout << line.str() << std::endl;
    return std::string(why) == "done" ? 0 : kTimedOut;
  };
  TempDir scratch;
  Watch watch(o.timeout, scratch, report);
  {
    Comm comm(o.me, "hostdriver");
    comm.setSaveFilePath(scratch.path() + "/save");
    comm.setSendFilePath(scratch.path() + "/send");
    std::string window;
    applyOptions(comm, o, window);
    comm.start();
    if (!comm.listening()) {
      std::cerr << "ping: cannot listen on " << o.me.toString() << "\n";
      return kUsage;
    }
    Pongs pongs(comm);
    for (uint64_t i = 1; i <= o.count; ++i) {
      const uint64_t id = i == o.count ? Pongs::kLast : i;
      Message ping = addressed(o.to.front(), o.me, "ping");
      ping.attribute("id", std::to_string(id));
      ping.attribute("payload", payload(o.size, i));
      const int64_t sent = nowUs();
      comm.postMessage(ping);
      const int64_t trip = pongs.await(id) - sent;
      std::lock_guard<std::mutex> lock(mutex);
      // The first round trip also makes both connections.
      if (first < 0) {
        first = trip;
      } else {
        trips.push_back(trip);
      }
    }
    comm.stop();
  }
  watch.finish();
  return report("done");
}

// --- throughput ---

int runThroughput(const Options& o) {
  constexpr uint64_t kBatch = 2000;  // messages between two synchronising pings
  constexpr uint64_t kAhead = 4;     // pings that may be on their way at once
  std::mutex mutex;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  double messageSeconds = 0;
  double fileSeconds = 0;
  uint64_t fileSize = 0;
  auto report = [&](const char* why) {
    std::lock_guard<std::mutex> lock(mutex);
    const double perSecond = messageSeconds > 0 ? messages / messageSeconds : 0;
    std::ostringstream line;
    line << "\nthroughput messages=" << messages << " seconds=" << messageSeconds
         << " msg_per_s=" << static_cast<uint64_t>(perSecond)
         << " MB_per_s=" << (messageSeconds > 0 ? bytes / messageSeconds / 1e6 : 0)
         << " file_bytes=" << fileSize << " file_s=" << fileSeconds
         << " file_MB_per_s=" << (fileSeconds > 0 ? fileSize / fileSeconds / 1e6 : 0)
         << " end=" << why;
    std::cout << line.str() << std::endl;
    return std::string(why) == "done" ? 0 : kTimedOut;
  };
  TempDir scratch;
  Watch watch(o.timeout, scratch, report);
  {
    Comm comm(o.me, "hostdriver");
    comm.setSaveFilePath(scratch.path() + "/save");
    comm.setSendFilePath(scratch.path() + "/send");
    std::string window;
    applyOptions(comm, o, window);
    OutgoingFile file;
    if (!file.prepare(comm, o.file)) return kUsage;
    comm.start();
    if (!comm.listening()) {
      std::cerr << "throughput: cannot listen on " << o.me.toString() << "\n";
      return kUsage;
    }
    const Endpoint& to = o.to.front();
    const std::string stream = o.me.toString() + "/" + std::to_string(::getpid()) + "/throughput";
    uint64_t seq = 0;
    {
      Pongs pongs(comm);
      auto sync = [&](uint64_t id) {
        Message ping = addressed(to, o.me, "ping");
        ping.attribute("id", std::to_string(id));
        comm.postMessage(ping);
      };
      // One round trip first, so that both connections exist before the clock starts.
      sync(1);
      pongs.await(1);
      const int64_t began = nowUs();
      const int64_t until = began + static_cast<int64_t>(o.seconds * 1e6);
      uint64_t nextSync = 2;
      uint64_t wire = 0;
      while (nowUs() < until) {
        if (nextSync > kAhead + 1) pongs.await(nextSync - kAhead);
        for (uint64_t i = 0; i < kBatch; ++i) {
          Message m = addressed(to, o.me, "data");
          m.attribute("stream", stream);
          m.attribute("seq", std::to_string(++seq));
          m.attribute("payload", payload(o.size, seq));
          m.attribute("t", std::to_string(nowUs()));
          if (i == 0) wire += m.toString().size() * kBatch;  // all of a batch alike, near enough
          comm.postMessage(m);
        }
        sync(nextSync++);
      }
      const int64_t ended = pongs.await(nextSync - 1);
      {
        std::lock_guard<std::mutex> lock(mutex);
        messages = seq;
        bytes = wire;
        messageSeconds = (ended - began) / 1e6;
      }
      const int64_t fileBegan = nowUs();
      if (file.present) {
        Message m = file.message(to, o.me);
        m.attribute("stream", stream);
        m.attribute("seq", std::to_string(++seq));
        comm.postMessage(m);
      }
      sync(Pongs::kLast);
      const int64_t fileEnded = pongs.await(Pongs::kLast);
      if (file.present) {
        std::lock_guard<std::mutex> lock(mutex);
        fileSize = file.size;
        fileSeconds = (fileEnded - fileBegan) / 1e6;
      }
    }
    Message end = addressed(to, o.me, "end");
    end.attribute("stream", stream);
    end.attribute("total", std::to_string(seq));
    comm.postMessage(end);
    comm.stop();
  }
  watch.finish();
  return report("done");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    usage();
    return kUsage;
  }
  Watch::blockSignals();
  if (o.command == "listen") {
    Listener listener(o);
    return listener.run();
  }
  if (o.command == "send") return runSend(o);
  if (o.command == "ping") return runPing(o);
  return runThroughput(o);
}
