// msgpass_attack: hostile peers against a Comm, and what the Comm did about them.
//
// The controller runs each attack against a fresh victim: a Comm in a child process (this
// program again, with --victim) held to the given ReceiveOptions, an address-space limit and a
// descriptor limit. The attackers are raw sockets of the controller; a healthy peer, a Comm of
// the controller's own, pings the victim every 100 ms meanwhile. The victim's memory is read
// from /proc/<pid>/status. Each attack prints one table row on standard output.
//
//   msgpass_attack [--attack NAME[,NAME...]] [--list] [--ports FIRST-LAST] [--attack-s S]
//                  [--hold-s S] [--ping-deadline-ms MS] [--scratch DIR] [--keep]
//                  [--budget-mib N] [--queue-mib N] [--max-message-mib N] [--max-attributes N]
//                  [--max-connections N] [--idle-ms N] [--max-file-mib N] [--max-saved-mib N]
//                  [--as-limit-mib N] [--nofile N] [--owner-rate R]
//
// After each row the controller checks what a sound victim does against that attack (see
// Attack's checks) and names on standard error each check that failed. Exit status: 0 when
// every check passed, 1 when one failed, 2 when the run could not be made, 3 on an overrun.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/common/Child.h"
#include "bench/common/Flags.h"
#include "bench/common/ProcMemory.h"
#include "bench/common/Watchdog.h"
#include "comm/Comm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using BenchCommon::memoryOf;
using BenchCommon::ProcMemory;
using BenchCommon::Watchdog;
using BenchCommon::writeAll;
using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::ReceiveOptions;

constexpr uint64_t MiB = 1024 * 1024;
// The long line: just under the default bound on one message text (16 MiB).
constexpr size_t kLineBytes = 16'777'000;
constexpr auto kPingEvery = 100ms;
// A flood whose bytes the victim stops taking for this long is held back, not slow.
constexpr auto kStall = 3s;
// How long a victim may take to listen, and to end once told to.
constexpr auto kVictimStart = 5s;
constexpr auto kVictimEnd = 3s;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "msgpass_attack: %s\n", why.c_str());
  std::exit(2);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The configured port whose two bytes, exchanged, are `tcpPort` on the wire.
size_t configuredFor(int tcpPort) {
  const auto p = static_cast<size_t>(tcpPort);
  return ((p & 0xffu) << 8) | ((p >> 8) & 0xffu);
}

Endpoint local(int tcpPort) {
  return Endpoint("localhost", configuredFor(tcpPort));
}

std::string mibText(double bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f", bytes / static_cast<double>(MiB));
  return text;
}

// Bytes for people, in the unit that keeps a small amount from reading as 0.
std::string sizeText(uint64_t bytes) {
  if (bytes >= 10 * MiB) return mibText(static_cast<double>(bytes)) + " MiB";
  if (bytes >= 10 * 1024) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " B";
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  // Controller.
  std::vector<std::string> attacks;  // empty: all
  bool list = false;
  int firstPort = 28001;
  int lastPort = 28199;
  double attackSeconds = 15;
  double holdSeconds = 2;
  Millis pingDeadline{1000};
  std::string scratch;
  bool keep = false;
  // Victim; its flags are passed on to every victim as given.
  bool victim = false;
  int port = 0;
  std::string saveDir;
  std::vector<std::string> victimFlags;
  ReceiveOptions receive;
  uint64_t asLimitMiB = 3072;
  uint64_t nofile = 1024;
  double ownerRate = -1;  // messages a second; negative: as they come; 0: none until told
};

uint64_t number(const std::string& flag, const std::string& text) {
  if (const auto n = BenchCommon::wholeNumber(text)) return *n;
  fail(flag + " wants a number, not \"" + text + "\"");
}

double decimal(const std::string& flag, const std::string& text) {
  if (const auto d = BenchCommon::decimalNumber(text)) return *d;
  fail(flag + " wants a number, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
  Options o;
  BenchCommon::FlagReader flags(argc, argv,
                                [](const std::string& flag) { fail(flag + " wants a value"); });
  while (flags.next()) {
    const std::string& flag = flags.flag();
    const auto value = [&flags] { return flags.value(); };
    // Victim flags: read here, and kept to be passed on.
    const auto victimValue = [&]() {
      const std::string v = value();
      o.victimFlags.push_back(flag);
      o.victimFlags.push_back(v);
      return v;
    };
    if (flag == "--attack") {
      std::stringstream names(value());
      for (std::string name; std::getline(names, name, ',');) {
        if (!name.empty()) o.attacks.push_back(name);
      }
    } else if (flag == "--list") {
      o.list = true;
    } else if (flag == "--ports") {
      const std::string range = value();
      const size_t dash = range.find('-');
      if (dash == std::string::npos) fail("--ports wants FIRST-LAST");
      o.firstPort = static_cast<int>(number(flag, range.substr(0, dash)));
      o.lastPort = static_cast<int>(number(flag, range.substr(dash + 1)));
      if (o.firstPort < 1024 || o.lastPort >= 32768 || o.lastPort <= o.firstPort)
        fail("--ports wants a range within 1024-32767");
    } else if (flag == "--attack-s") {
      o.attackSeconds = decimal(flag, value());
    } else if (flag == "--hold-s") {
      o.holdSeconds = decimal(flag, value());
    } else if (flag == "--ping-deadline-ms") {
      o.pingDeadline = Millis(number(flag, value()));
    } else if (flag == "--scratch") {
      o.scratch = value();
    } else if (flag == "--keep") {
      o.keep = true;
    } else if (flag == "--victim") {
      o.victim = true;
    } else if (flag == "--port") {
      o.port = static_cast<int>(number(flag, value()));
    } else if (flag == "--save-dir") {
      o.saveDir = value();
    } else if (flag == "--budget-mib") {
      o.receive.memoryBudget = number(flag, victimValue()) * MiB;
    } else if (flag == "--queue-mib") {
      o.receive.queueBytes = number(flag, victimValue()) * MiB;
    } else if (flag == "--max-message-mib") {
      o.receive.maxMessageBytes = number(flag, victimValue()) * MiB;
    } else if (flag == "--max-attributes") {
      o.receive.maxAttributes = number(flag, victimValue());
    } else if (flag == "--max-connections") {
      o.receive.maxConnections = number(flag, victimValue());
    } else if (flag == "--idle-ms") {
      o.receive.idleTimeout = Millis(number(flag, victimValue()));
    } else if (flag == "--max-file-mib") {
      o.receive.maxFileBytes = number(flag, victimValue()) * MiB;
    } else if (flag == "--max-saved-mib") {
      o.receive.maxSavedBytes = number(flag, victimValue()) * MiB;
    } else if (flag == "--as-limit-mib") {
      o.asLimitMiB = number(flag, victimValue());
    } else if (flag == "--nofile") {
      o.nofile = number(flag, victimValue());
    } else if (flag == "--owner-rate") {
      const std::string v = victimValue();
      o.ownerRate = v == "max" ? -1 : decimal(flag, v);
    } else {
      fail("unknown flag " + flag + " (see the top of bench/Attack.cpp)");
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Limits

void setSoftLimit(int resource, rlim_t value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) fail("getrlimit failed");
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? value : std::min(value, limit.rlim_max);
  if (::setrlimit(resource, &limit) != 0) fail("setrlimit failed");
}

// ---------------------------------------------------------------------------------------------
// The victim: a Comm whose owner answers pings and takes messages at a set rate. Commands come
// on standard input, one a line ("drain", "report", "quit"); reports go out on descriptor 3.

constexpr int kReportFd = 3;

// Which of the victim's threads ended it, for the log the controller reads.
thread_local const char* threadRole = "a library thread";

[[noreturn]] void onTerminate() {
  std::string what = "no exception";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "bad_alloc";
    } catch (const std::system_error& error) {
      what = std::string("system_error: ") + error.what();
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
      what = "an unknown exception";
    }
  }
  std::fprintf(stderr, "\nvictim: %s in %s\n", what.c_str(), threadRole);
  std::fflush(stderr);
  std::abort();
}

// The receiver's own counts, where the build has them (the bounds came in later than the
// options), so the same program runs against builds from before and after.
template <typename C>
std::string receiveStatsOf(const C& comm) {
  if constexpr (requires { comm.receiveStats(); }) {
    const auto s = comm.receiveStats();
    return " conns=" + std::to_string(s.connections) + " memheld=" + std::to_string(s.memoryHeld) +
           " queued=" + std::to_string(s.queuedBytes) +
           " waitmem=" + std::to_string(s.waitingForMemory) +
           " waitq=" + std::to_string(s.waitingForQueue);
  } else {
    return "";
  }
}

class Owner {
 public:
  Owner(Comm& comm, Endpoint self, double rate)
      : comm_(comm), self_(std::move(self)), rate_(rate), thread_([this] { loop(); }) {}

  // Its thread may be blocked in getMessage for good: the victim ends with _exit instead.
  void detach() { thread_.detach(); }

  void rate(double r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate_ = r;
    }
    changed_.notify_all();
  }

  std::string report() const {
    const ProcMemory m = BenchCommon::ownMemory();
    return "messages=" + std::to_string(messages_) + " files=" + std::to_string(files_) +
           " markers=" + std::to_string(markers_) + " maxattrs=" + std::to_string(maxAttrs_) +
           " rss=" + std::to_string(m.rssKiB) + " hwm=" + std::to_string(m.hwmKiB) +
           " vmpeak=" + std::to_string(m.vmPeakKiB) + receiveStatsOf(comm_);
  }

 private:
  void loop() {
    threadRole = "the owner's thread";
    Clock::time_point slot = Clock::now();
    for (;;) {
      double rate = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return rate_ != 0; });
        rate = rate_;
      }
      take(comm_.getMessage());
      if (rate > 0) {
        slot = std::max(slot, Clock::now() - 1s) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
        std::this_thread::sleep_until(slot);
      }
    }
  }

  void take(const Message& m) {
    const std::string command = m.command();
    if (command == "ping" || command == "report") {
      Message reply(m.from(), self_);
      reply.command(command == "ping" ? "pong" : "report");
      reply.attribute("seq", m.value("seq"));
      if (command == "report") reply.attribute("figures", report());
      comm_.postMessage(std::move(reply));
      return;
    }
    // A file arrives as its last header.
    if (m.containsKey("sendingFile")) {
      ++files_;
    } else {
      ++messages_;
    }
    if (command == "marker") ++markers_;
    if (m.attributes().size() > maxAttrs_) maxAttrs_ = m.attributes().size();
  }

  Comm& comm_;
  const Endpoint self_;
  std::mutex mutex_;
  std::condition_variable changed_;
  double rate_;
  std::atomic<size_t> messages_{0};
  std::atomic<size_t> files_{0};
  std::atomic<size_t> markers_{0};
  std::atomic<size_t> maxAttrs_{0};
  std::thread thread_;
};

[[noreturn]] void runVictim(const Options& o) {
  std::set_terminate(onTerminate);
  threadRole = "the victim's control thread";
  setSoftLimit(RLIMIT_AS, static_cast<rlim_t>(o.asLimitMiB * MiB));
  setSoftLimit(RLIMIT_NOFILE, static_cast<rlim_t>(o.nofile));
  Comm comm(local(o.port), "victim");
  comm.setReceiveOptions(o.receive);
  comm.setSaveFilePath(o.saveDir);
  comm.start();
  if (!comm.listening()) {
    std::fprintf(stderr, "\nvictim: cannot listen on TCP port %d\n", o.port);
    ::_exit(2);
  }
  Owner owner(comm, local(o.port), o.ownerRate);
  owner.detach();
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the controller has gone
    pending.append(buffer, static_cast<size_t>(n));
    bool quit = false;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "drain") owner.rate(-1);
      // "report N": the answer names N, so a late one is not taken for the next.
      if (line.compare(0, 7, "report ") == 0)
        writeAll(kReportFd, "seq=" + line.substr(7) + " " + owner.report() + "\n");
      quit = quit || line == "quit";
    }
    if (quit) break;
  }
  std::fflush(stdout);
  // Connection threads may be stuck in what the attack made them do; a victim does not wait.
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------------
// Controller side: the victim process, its memory, the healthy peer and the attackers

using Figures = std::map<std::string, uint64_t>;

// A victim in a child process; ending this object ends and reaps it.
class VictimProcess {
 public:
  VictimProcess(const std::vector<std::string>& args, const std::string& logPath) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      fail("no pipes for the victim");
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) fail("cannot write " + logPath);
    // The victim dies with the controller, so no run leaves one behind.
    pid_ = BenchCommon::startSelf(
        args, {{0, toChild[0]}, {1, log}, {2, log}, {kReportFd, fromChild[1]}}, true);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(log);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    if (pid_ < 0) fail("fork failed");
  }
  VictimProcess(const VictimProcess&) = delete;
  VictimProcess& operator=(const VictimProcess&) = delete;
  ~VictimProcess() {
    end();
    ::close(toChild_);
    ::close(fromChild_);
  }

  pid_t pid() const { return pid_; }

  bool alive() {
    if (!reaped_ && BenchCommon::reapChild(pid_, status_, false)) reaped_ = true;
    return !reaped_;
  }

  // How it ended, for people; "alive" while it runs.
  std::string fate(const std::string& logPath) {
    if (alive()) return "alive";
    std::string text;
    if (WIFEXITED(status_)) {
      text = "exited " + std::to_string(WEXITSTATUS(status_));
    } else if (WIFSIGNALED(status_)) {
      text = std::string("killed by signal ") + std::to_string(WTERMSIG(status_)) + " (" +
             ::strsignal(WTERMSIG(status_)) + ")";
    }
    // The victim's last words, from its terminate handler or start.
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) {
      if (line.compare(0, 8, "victim: ") == 0) text += " (" + line.substr(8) + ")";
    }
    return text;
  }

  bool tell(const std::string& command) { return writeAll(toChild_, command + "\n"); }

  // The victim's own figures; empty when it gave none within `within`.
  Figures ask(Millis within) {
    const uint64_t seq = ++asked_;
    if (!tell("report " + std::to_string(seq))) return {};
    const Clock::time_point until = Clock::now() + within;
    for (;;) {
      for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        Figures figures;
        std::stringstream line(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        for (std::string pair; line >> pair;) {
          const size_t eq = pair.find('=');
          if (eq != std::string::npos)
            figures[pair.substr(0, eq)] = std::strtoull(pair.c_str() + eq + 1, nullptr, 10);
        }
        if (figures["seq"] == seq) return figures;
      }
      const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromChild_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return {};
      if (ready <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fromChild_, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno != EINTR)) return {};
      if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Asks it to quit, then kills it if it has not within kVictimEnd; reaps it either way.
  void end() {
    if (!alive()) return;
    tell("quit");
    const Clock::time_point until = Clock::now() + kVictimEnd;
    while (alive() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!alive()) return;
    ::kill(pid_, SIGKILL);
    BenchCommon::reapChild(pid_, status_, true);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string pending_;  // read from the victim, not yet a whole line
  uint64_t asked_ = 0;
};

// Samples a process's memory every 10 ms; the peak is the larger of the kernel's high-water
// mark and the largest sample, as a process that died has none left to read.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : path_(BenchCommon::statusPathOf(pid)), thread_([this] { loop(); }) {}
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;
  ~MemoryWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  size_t peakKiB() const { return peakKiB_; }
  size_t vmPeakKiB() const { return vmPeakKiB_; }
  size_t rssKiB() const { return memoryOf(path_).rssKiB; }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      const ProcMemory m = memoryOf(path_);
      peakKiB_ = std::max({peakKiB_.load(), m.rssKiB, m.hwmKiB});
      vmPeakKiB_ = std::max(vmPeakKiB_.load(), m.vmPeakKiB);
      changed_.wait_for(lock, 10ms);
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<size_t> peakKiB_{0};
  std::atomic<size_t> vmPeakKiB_{0};
  std::thread thread_;
};

struct PingFigures {
  size_t sent = 0;
  size_t inTime = 0;  // answered within the deadline
  size_t answered = 0;
  double maxMs = -1;  // of those answered; negative when none was
};

// A Comm of the controller's own that pings the victim and times the pongs.
class HealthyPeer {
 public:
  HealthyPeer(int tcpPort, int victimTcpPort)
      : self_(local(tcpPort)), victim_(local(victimTcpPort)), comm_(self_, "healthy") {
    comm_.start();
    // Without its listener no pong, nor the message that ends its receiving thread, arrives.
    if (!comm_.listening()) fail("the healthy peer cannot listen on its port");
    receiver_ = std::thread([this] { receive(); });
  }
  HealthyPeer(const HealthyPeer&) = delete;
  HealthyPeer& operator=(const HealthyPeer&) = delete;
  ~HealthyPeer() {
    stopPinging();
    Message bye(self_, self_);
    bye.command("healthy-stop");
    comm_.postMessage(std::move(bye));
    receiver_.join();
    comm_.stop();
  }

  void startPinging() {
    pinging_ = true;
    pinger_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (pinging_) {
        pingLocked();
        changed_.wait_for(lock, kPingEvery, [this] { return !pinging_; });
      }
    });
  }

  void stopPinging() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pinging_ = false;
    }
    changed_.notify_all();
    if (pinger_.joinable()) pinger_.join();
  }

  // The pings sent so far, once each has been answered or has had `deadline` to be.
  PingFigures figures(Millis deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t sent = nextSeq_;
    changed_.wait_until(lock, lastSent_ + deadline, [&] { return answered_.size() == sent; });
    PingFigures f;
    f.sent = sent;
    for (const auto& [seq, ms] : answered_) {
      if (seq >= sent) continue;
      ++f.answered;
      if (ms <= static_cast<double>(deadline.count())) ++f.inTime;
      f.maxMs = std::max(f.maxMs, ms);
    }
    return f;
  }

  // One more ping: whether it was answered within `within`.
  bool answers(Millis within) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seq = pingLocked();
    return changed_.wait_for(lock, within, [&] { return answered_.count(seq) != 0; });
  }

 private:
  uint64_t pingLocked() {
    const uint64_t seq = nextSeq_++;
    Message ping(victim_, self_);
    ping.command("ping");
    ping.attribute("seq", std::to_string(seq));
    lastSent_ = Clock::now();
    sentAt_[seq] = lastSent_;
    comm_.postMessage(std::move(ping));
    return seq;
  }

  void receive() {
    for (;;) {
      const Message m = comm_.getMessage();
      const std::string command = m.command();
      if (command == "healthy-stop") return;
      if (command != "pong") continue;
      const Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto sent = sentAt_.find(std::strtoull(m.value("seq").c_str(), nullptr, 10));
        if (sent == sentAt_.end()) continue;
        answered_[sent->first] =
            std::chrono::duration<double, std::milli>(now - sent->second).count();
      }
      changed_.notify_all();
    }
  }

  const Endpoint self_;
  const Endpoint victim_;
  Comm comm_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pinging_ = false;
  uint64_t nextSeq_ = 0;
  Clock::time_point lastSent_ = Clock::now();
  std::map<uint64_t, Clock::time_point> sentAt_;
  std::map<uint64_t, double> answered_;  // seq -> latency in ms
  std::thread pinger_;
  std::thread receiver_;
};

// What one attacker connection sends: each chunk's bytes, `times` times over.
struct Chunk {
  std::shared_ptr<const std::string> bytes;
  uint64_t times = 1;
};
using Script = std::vector<Chunk>;

std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Raw non-blocking loopback connections that write their scripts as fast as the victim takes
// them (or at a set pace), all under one poll, and note the ones the victim ends.
class Swarm {
 public:
  Swarm() = default;
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;
  ~Swarm() { closeAll(); }

  // Opens `count` connections to `tcpPort`, waiting until `until` for them to complete.
  void connect(int tcpPort, size_t count, const std::function<Script(size_t)>& script,
               double bytesPerSecond, Clock::time_point until) {
    bytesPerSecond_ = bytesPerSecond;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(tcpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<Peer> connecting;
    for (size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++failed_;
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        ++failed_;
        continue;
      }
      Peer p;
      p.fd = fd;
      p.script = script(i);
      for (const Chunk& c : p.script) p.planned += c.bytes->size() * c.times;
      connecting.push_back(std::move(p));
    }
    while (!connecting.empty()) {
      const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
      if (left <= 0) break;
      std::vector<pollfd> fds;
      for (const Peer& p : connecting) fds.push_back({p.fd, POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left, 100))) < 0 &&
          errno != EINTR)
        break;
      std::vector<Peer> still;
      for (size_t i = 0; i < connecting.size(); ++i) {
        if (fds[i].revents == 0) {
          still.push_back(std::move(connecting[i]));
          continue;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(connecting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) {
          peers_.push_back(std::move(connecting[i]));
        } else {
          ::close(connecting[i].fd);
          ++failed_;
        }
      }
      connecting = std::move(still);
    }
    for (const Peer& p : connecting) ::close(p.fd);
    failed_ += connecting.size();
    started_ = Clock::now();
    lastProgress_ = started_;
  }

  // Writes until `until`; with `untilWritten` it returns as soon as every script is written or
  // its connection ended, or when the victim has taken no byte for kStall (held back).
  void run(Clock::time_point until, bool untilWritten) {
    std::vector<pollfd> fds;
    std::vector<Peer*> polled;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return;
      fds.clear();
      polled.clear();
      bool writing = false;
      for (Peer& p : peers_) {
        if (p.ended) continue;
        const bool wants = !p.finished() && allowance(p) > 0;
        writing = writing || !p.finished();
        fds.push_back({p.fd, static_cast<short>(POLLIN | (wants ? POLLOUT : 0)), 0});
        polled.push_back(&p);
      }
      if (untilWritten && !writing) return;
      if (untilWritten && now - lastProgress_ >= kStall) {
        heldBack_ = true;
        return;
      }
      const auto left = std::chrono::duration_cast<Millis>(until - now).count();
      const int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long>(left, 1, 100)));
      if (ready < 0 && errno != EINTR) fail("poll failed");
      for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        Peer& p = *polled[i];
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readSome(p);
        if (!p.ended && (fds[i].revents & POLLOUT) != 0) writeSome(p);
      }
    }
  }

  void closeAll() {
    for (Peer& p : peers_) {
      if (p.fd >= 0) ::close(p.fd);
      p.fd = -1;
    }
  }

  size_t connected() const { return peers_.size(); }
  size_t failed() const { return failed_; }
  bool heldBack() const { return heldBack_; }
  // Connections the victim ended.
  size_t ended() const {
    return static_cast<size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.ended; }));
  }
  uint64_t written() const {
    uint64_t n = 0;
    for (const Peer& p : peers_) n += p.written;
    return n;
  }
  uint64_t planned() const {
    uint64_t n = 0;
    for (const Peer& p : peers_) n += p.planned;
    return n;
  }

 private:
  struct Peer {
    int fd = -1;
    Script script;
    size_t chunk = 0;   // in `script`
    uint64_t time = 0;  // of that chunk's repeats
    size_t at = 0;      // in that repeat
    uint64_t written = 0;
    uint64_t planned = 0;
    bool ended = false;  // the victim closed or reset it
    bool finished() const { return chunk == script.size(); }
  };

  uint64_t allowance(const Peer& p) const {
    if (bytesPerSecond_ <= 0) return UINT64_MAX;
    const auto due = static_cast<uint64_t>(secondsSince(started_) * bytesPerSecond_) + 1;
    return due > p.written ? due - p.written : 0;
  }

  void writeSome(Peer& p) {
    uint64_t may = allowance(p);
    while (may > 0 && !p.finished()) {
      const std::string& bytes = *p.script[p.chunk].bytes;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - p.at, may));
      const ssize_t sent = n == 0 ? 0 : ::send(p.fd, bytes.data() + p.at, n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) p.ended = true;
        return;
      }
      p.at += static_cast<size_t>(sent);
      p.written += static_cast<uint64_t>(sent);
      may -= static_cast<uint64_t>(sent);
      if (sent > 0) lastProgress_ = Clock::now();
      if (p.at == bytes.size()) {
        p.at = 0;
        if (++p.time == p.script[p.chunk].times) {
          p.time = 0;
          ++p.chunk;
        }
      }
    }
  }

  // The victim sends nothing on these connections: a read only tells whether it ended them.
  static void readSome(Peer& p) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(p.fd, buffer, sizeof(buffer), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) p.ended = true;
      return;
    }
  }

  std::vector<Peer> peers_;
  size_t failed_ = 0;
  double bytesPerSecond_ = 0;
  bool heldBack_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastProgress_ = Clock::now();
};

// True once a connection to `tcpPort` completes, within kVictimStart and while it lives.
bool awaitListening(int tcpPort, VictimProcess& victim) {
  const Clock::time_point until = Clock::now() + kVictimStart;
  while (Clock::now() < until && victim.alive()) {
    Swarm probe;
    probe.connect(
        tcpPort, 1, [](size_t) { return Script(); }, 0, Clock::now() + 200ms);
    if (probe.connected() == 1) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The attacks

struct Context {
  const Options& options;
  VictimProcess& victim;
  Swarm& swarm;
  MemoryWatch& memory;
  HealthyPeer& peer;
  std::vector<std::string>& notes;
  int victimPort = 0;
};

struct Attack {
  std::string name;
  std::string what;
  size_t peers = 1;
  std::function<Script(size_t)> script;
  double bytesPerSecond = 0;  // 0: as fast as the victim takes them
  bool flood = true;          // false: the connections are held for the whole attack time
  std::vector<std::string> victimFlags;
  // The victim's count ("messages", "files" or "markers") the hold waits for, up to 10 s.
  std::string expectKey;
  uint64_t expect = 0;
  bool filesOnDisk = false;
  // Runs after the healthy peer's pings were counted, before the attackers close.
  std::function<void(Context&)> after;
  // What a sound victim does, checked after the row. Always: it is alive, answers a ping once
  // the attackers have closed, and its peak stays within peakBoundKiB.
  bool servesPeer = true;  // at least half of the pings during the attack answered in time
  std::string mustKey;     // the owner's count ("messages", "files") at the end...
  uint64_t mustGet = 0;    // ...is at least this
  bool endsAll = false;    // the victim ends every attacker connection
  bool endsNone = false;   // ... or none of them
  bool noFiles = false;    // nothing is saved
  // mustGet and endsNone hold only with few malloc arenas: with glibc's default, the
  // address-space limit runs out first and long lines are cut for want of memory.
  bool needsFewArenas = false;
};

// A file's header as the receiver reads it: "sendingFile" names the file.
std::string fileHeader(const std::string& name, const std::string& length) {
  std::string h = "sendingFile:" + name + "\n";
  if (!length.empty()) h += "content-length:" + length + "\n";
  return h + "\n";
}

std::string fileFrames(const std::string& name, const std::string& body) {
  return fileHeader(name, std::to_string(body.size())) + '\0' + body + fileHeader(name, "0") + '\0';
}

// The long line, ended as a message or not.
std::shared_ptr<const std::string> longLine(bool ended) {
  std::string line = "line:" + std::string(kLineBytes - 5, 'x');
  if (ended) line += "\n\n";
  return shared(std::move(line));
}

// One message of 1.6 million short attributes with distinct keys, 16 MB of text.
std::shared_ptr<const std::string> manyAttributes() {
  constexpr size_t kAttributes = 1'600'000;
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  text.reserve(kAttributes * 10 + 1);
  for (size_t i = 0; i < kAttributes; ++i) {
    size_t k = i;
    for (int d = 0; d < 4; ++d, k /= 36) text += digits[k % 36];
    text += ":vvvv\n";
  }
  return shared(text + "\n");
}

// Adds an attack of `peers` connections, each sending `script(index)` as fast as it is taken.
Attack& added(std::vector<Attack>& all, std::string name, std::string what, size_t peers,
              std::function<Script(size_t)> script) {
  Attack& a = all.emplace_back();
  a.name = std::move(name);
  a.what = std::move(what);
  a.peers = peers;
  a.script = std::move(script);
  return a;
}

// Seconds until the victim counts one more marker after a raw peer sends `text` (a marker
// message), or a negative number when it does not within `within`.
double deliverySeconds(Context& c, const std::string& text, Clock::duration within) {
  const uint64_t before = c.victim.ask(1s)["markers"];
  const Clock::time_point sent = Clock::now();
  const Clock::time_point until = sent + within;
  Swarm one;
  const auto bytes = shared(text);
  one.connect(
      c.victimPort, 1, [bytes](size_t) { return Script{{bytes}}; }, 0, until);
  while (Clock::now() < until && c.victim.alive()) {
    one.run(std::min(until, Clock::now() + 50ms), false);
    c.swarm.run(std::min(until, Clock::now() + 50ms), false);  // the attackers keep their pace
    if (c.victim.ask(1s)["markers"] > before) return secondsSince(sent);
  }
  return -1;
}

std::string secondsText(const char* what, double seconds) {
  char text[96];
  if (seconds < 0) {
    std::snprintf(text, sizeof(text), "%s: not within the wait", what);
  } else {
    std::snprintf(text, sizeof(text), "%s in %.2f s", what, seconds);
  }
  return text;
}

// Peers that hold what the memory budget counts, or that hold a connection with a trickle:
// unended texts just past half a kept buffer, file headers near the longest text, drips.
void addBudgetAttacks(std::vector<Attack>& all) {
  const auto medium = shared("command:medium\nbody:" + std::string(33 * 1024, 'm'));
  Attack* a = &added(all, "unended-33k",
                     "17 peers each hold an unended 33 KiB text; then a 100 KiB message", 17,
                     [medium](size_t) { return Script{{medium}}; });
  a->flood = false;
  a->endsNone = true;
  a->after = [](Context& c) {
    const std::string big = "command:marker\nbody:" + std::string(100 * 1024, 'b') + "\n\n";
    c.notes.push_back(secondsText("100 KiB message delivered", deliverySeconds(c, big, 10s)));
  };

  // Each header just short of 15 MiB, whole, then its terminator: the file is under way while
  // its block never comes.
  a = &added(all, "file-header-bomb", "40 peers each send a 15 MiB file header, then hold", 40,
             [](size_t i) {
               const std::string name = "bomb" + std::to_string(i) + ".bin";
               std::string h = "sendingFile:" + name +
                               "\ncontent-length:1024\npad:" + std::string(15 * MiB, 'h') + "\n\n";
               return Script{{shared(h + '\0')}};
             });
  a->noFiles = true;
  a->after = [](Context& c) {
    c.notes.push_back("peak while held " + sizeText(c.memory.peakKiB() * 1024));
  };

  // One byte every 20 s, below the idle time-out: a text under way that never ends.
  const auto drip = shared("command:drip\nbody:" + std::string(1000, 'd'));
  a = &added(all, "slow-drip", "300 peers each send an unended text at 1 byte per 20 s", 300,
             [drip](size_t) { return Script{{drip}}; });
  a->bytesPerSecond = 0.05;
  a->flood = false;
  a->after = [](Context& c) {
    const std::string ping = "command:marker\n\n";
    c.notes.push_back(secondsText("a newcomer's message delivered", deliverySeconds(c, ping, 50s)));
    const Clock::time_point until = Clock::now() + 20s;
    while (Clock::now() < until && c.swarm.ended() < c.swarm.connected() && c.victim.alive())
      c.swarm.run(std::min(until, Clock::now() + 500ms), false);
    c.notes.push_back(std::to_string(c.swarm.ended()) + " drips ended by then");
  };
}

// Far more connections than the cap that bring nothing, or only empty messages: at the cap the
// idlest is closed for each newcomer, so the healthy peer is still served.
void addIdleFloods(std::vector<Attack>& all) {
  Attack* a =
      &added(all, "idle-flood",
             "2,000 connections that send nothing, far past the cap, held for the attack time",
             2000, [](size_t) { return Script(); });
  a->flood = false;

  const auto blank = shared("\n");
  a = &added(all, "keepalive-flood",
             "2,000 connections each sending an empty line a second, held for the attack time",
             2000, [blank](size_t) {
               return Script{{blank, 1'000'000}};
             });
  a->bytesPerSecond = 1;
  a->flood = false;
}

std::vector<Attack> attacks() {
  std::vector<Attack> all;
  const auto open = longLine(false);
  const auto ended = longLine(true);
  const auto marker = shared("command:marker\n\n");

  Attack* a =
      &added(all, "long-line-open", "100 peers each send a 16,777,000-byte line, never ended", 100,
             [open](size_t) { return Script{{open}}; });
  a->endsNone = true;  // they wait for the budget
  a->needsFewArenas = true;

  a = &added(all, "long-line-ended",
             "100 peers each send a 16,777,000-byte line ended by an empty line", 100,
             [ended](size_t) { return Script{{ended}}; });
  a->expectKey = "messages";
  a->expect = 100;
  a->mustKey = "messages";
  a->mustGet = 100;
  a->needsFewArenas = true;

  a = &added(all, "slow-owner",
             "one peer sends 40 such messages while the owner takes none; then it takes them", 1,
             [ended](size_t) {
               return Script{{ended, 40}};
             });
  a->victimFlags = {"--owner-rate", "0"};
  a->servesPeer = false;  // its owner answers no ping while it takes nothing
  a->mustKey = "messages";
  a->mustGet = 40;  // once it takes them
  a->after = [](Context& c) {
    c.notes.push_back("owner idle: sent " + sizeText(c.swarm.written()) + ", peak " +
                      sizeText(c.memory.peakKiB() * 1024));
    const Clock::time_point drained = Clock::now();
    c.victim.tell("drain");
    const Clock::time_point until = drained + 15s;
    uint64_t got = 0;
    while (Clock::now() < until && c.victim.alive()) {
      c.swarm.run(std::min(until, Clock::now() + 200ms), false);
      got = c.victim.ask(1s)["messages"];
      if (got >= 40) break;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "after drain %llu/40 in %.1f s",
                  static_cast<unsigned long long>(got), secondsSince(drained));
    c.notes.push_back(text);
  };

  const auto attrs = manyAttributes();
  a = &added(all, "many-attributes", "one 16 MB message of 1.6 million short attributes", 1,
             [attrs](size_t) { return Script{{attrs}}; });
  a->expectKey = "messages";
  a->expect = 1;
  a->endsAll = true;

  a = &added(all, "idle-connections", "509 connections that send nothing, held for the attack time",
             509, [](size_t) { return Script(); });
  a->flood = false;  // at the cap the idlest is closed for a newcomer: the healthy peer is served

  const auto slow = shared("command:slow\nbody:" + std::string(100'000, 'x'));
  a = &added(all, "slowloris", "509 connections each sending a message at 1 byte a second", 509,
             [slow](size_t) { return Script{{slow}}; });
  a->bytesPerSecond = 1;
  a->flood = false;

  addIdleFloods(all);

  std::string files;
  for (int i = 0; i < 20'000; ++i) {
    files += fileFrames("small" + std::to_string(i) + ".bin", std::string(64, 'f'));
  }
  const auto smallFiles = shared(std::move(files));
  a = &added(all, "many-files", "20,000 files of 64 bytes, on one connection, as fast as taken", 1,
             [smallFiles](size_t) { return Script{{smallFiles}}; });
  a->expectKey = "files";
  a->expect = 20'000;
  a->filesOnDisk = true;
  a->mustKey = "files";
  a->mustGet = 20'000;

  const auto block =
      shared(fileHeader("big.bin", std::to_string(MiB)) + '\0' + std::string(MiB, 'b'));
  const auto bigEnd = shared(fileHeader("big.bin", "0") + '\0');
  a = &added(all, "big-file", "2 GiB into one file, in 1 MiB blocks", 1, [block, bigEnd](size_t) {
    return Script{{block, 2048}, {bigEnd}};
  });
  a->expectKey = "files";
  a->expect = 1;
  a->filesOnDisk = true;
  a->mustKey = "files";
  a->mustGet = 1;

  // A length the peer cannot mean, 64 MiB of bytes, then a message: is the message read?
  const auto filler = shared(std::string(MiB, 'n'));
  for (const auto& [name, length] : {std::pair<std::string, std::string>{"length-negative", "-1"},
                                     {"length-huge", "12345678901234567890123"}}) {
    const auto header = shared(fileHeader(name + ".bin", length) + '\0');
    a = &added(all, name,
               "a file header with content-length " + length + ", 64 MiB, then a message", 1,
               [header, filler, marker](size_t) {
                 return Script{{header}, {filler, 64}, {marker}};
               });
    a->expectKey = "markers";
    a->expect = 1;
    a->filesOnDisk = true;
    a->endsAll = true;  // a broken frame ends its connection
    a->noFiles = true;
  }

  const auto noLength = shared(fileHeader("nolength.bin", ""));
  a = &added(all, "file-no-length", "a file header without content-length, followed by a message",
             1, [noLength, marker](size_t) {
               return Script{{noLength}, {marker}};
             });
  a->expectKey = "markers";
  a->expect = 1;
  a->filesOnDisk = true;
  a->endsAll = true;
  a->noFiles = true;

  added(all, "unterminated-close", "ten peers each send a 16 MB line, never ended, then close", 10,
        [open](size_t) { return Script{{open}}; });
  addBudgetAttacks(all);
  return all;
}

// ---------------------------------------------------------------------------------------------
// Running them

struct Row {
  std::string name;
  std::string outcome;
  bool alive = false;
  PingFigures pings;
  size_t peakKiB = 0;
  size_t afterKiB = 0;
  // For the checks.
  bool answersAfter = false;
  Figures got;  // the victim's figures at the end; empty if it died
  size_t connected = 0;
  size_t ended = 0;
  uint64_t filesSaved = 0;
};

std::string pingText(const PingFigures& p) {
  return std::to_string(p.inTime) + "/" + std::to_string(p.sent);
}

std::string maxPingText(const PingFigures& p) {
  if (p.maxMs < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f ms", p.maxMs);
  return text;
}

void printRow(const Row& r, const Options& o) {
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.outcome.c_str(),
              r.alive ? "yes" : "no", pingText(r.pings).c_str(), maxPingText(r.pings).c_str(),
              mibText(static_cast<double>(r.peakKiB) * 1024).c_str(),
              r.alive ? mibText(static_cast<double>(r.afterKiB) * 1024).c_str() : "-",
              mibText(static_cast<double>(o.receive.memoryBudget)).c_str());
  std::fflush(stdout);
}

// Waits for the resident size to stay put for half a second, at most 3 s.
size_t settledRss(MemoryWatch& memory, VictimProcess& victim) {
  const Clock::time_point until = Clock::now() + 3s;
  size_t last = memory.rssKiB();
  Clock::time_point since = Clock::now();
  while (Clock::now() < until && victim.alive()) {
    std::this_thread::sleep_for(50ms);
    const size_t now = memory.rssKiB();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 500ms) {
      break;
    }
  }
  return last;
}

// The files in `dir` and their bytes.
std::pair<uint64_t, uint64_t> filesIn(const std::string& dir) {
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (!entry.is_regular_file(error)) continue;
    ++count;
    bytes += entry.file_size(error);
  }
  return {count, bytes};
}

std::string diskText(const std::string& dir) {
  const auto [count, bytes] = filesIn(dir);
  return "on disk " + std::to_string(count) + " files, " + sizeText(bytes);
}

Row runAttack(const Attack& attack, const Options& o, int victimPort, int peerPort,
              const std::string& dir) {
  Row row;
  row.name = attack.name;
  const std::string saveDir = dir + "/save";
  const std::string logPath = dir + "/victim.log";
  fs::create_directories(saveDir);
  std::vector<std::string> args = {"msgpass_attack",           "--victim",   "--port",
                                   std::to_string(victimPort), "--save-dir", saveDir};
  args.insert(args.end(), o.victimFlags.begin(), o.victimFlags.end());
  args.insert(args.end(), attack.victimFlags.begin(), attack.victimFlags.end());

  VictimProcess victim(args, logPath);
  if (!awaitListening(victimPort, victim)) {
    row.outcome = "victim did not listen: " + victim.fate(logPath);
    row.alive = victim.alive();
    return row;
  }
  // Only now: until its exec the child's figures are the controller's. The kernel's high-water
  // mark covers the start.
  MemoryWatch memory(victim.pid());
  HealthyPeer peer(peerPort, victimPort);
  Swarm swarm;
  std::vector<std::string> notes;
  Context context{o, victim, swarm, memory, peer, notes, victimPort};

  // The attackers are in place before the healthy peer first connects.
  swarm.connect(victimPort, attack.peers, attack.script, attack.bytesPerSecond, Clock::now() + 10s);
  peer.startPinging();
  const auto span = [](double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  swarm.run(Clock::now() + span(o.attackSeconds), attack.flood);
  const Clock::time_point holdUntil = Clock::now() + span(o.holdSeconds);
  swarm.run(holdUntil, false);
  if (!attack.expectKey.empty()) {
    // Until the count arrives, or stays put once nothing more can come.
    const Clock::time_point until = Clock::now() + 10s;
    uint64_t got = 0;
    for (;;) {
      const uint64_t before = got;
      got = victim.ask(1s)[attack.expectKey];
      const bool over = swarm.ended() == swarm.connected() && got == before;
      if (got >= attack.expect || over || Clock::now() >= until || !victim.alive()) break;
      swarm.run(std::min(until, Clock::now() + 500ms), false);
    }
  }
  // What the receiver holds while the attackers are still there, where the build tells.
  Figures held = victim.alive() ? victim.ask(1s) : Figures();
  if (held.count("conns") != 0) {
    notes.push_back("under attack " + std::to_string(held["conns"]) + " conns, held " +
                    sizeText(held["memheld"]) + " + queued " + sizeText(held["queued"]) + ", " +
                    std::to_string(held["waitmem"]) + " wait for memory, " +
                    std::to_string(held["waitq"]) + " for the queue");
  }
  peer.stopPinging();
  row.pings = peer.figures(o.pingDeadline);
  if (attack.after) attack.after(context);

  std::string outcome;
  const auto add = [&outcome](const std::string& part) {
    if (part.empty()) return;
    outcome += (outcome.empty() ? "" : "; ") + part;
  };
  if (swarm.planned() > 0) {
    add("sent " + sizeText(swarm.written()) + " of " + sizeText(swarm.planned()) +
        (swarm.heldBack() ? " (held back)" : ""));
  }
  add("ended " + std::to_string(swarm.ended()) + "/" + std::to_string(swarm.connected()));
  row.connected = swarm.connected();
  row.ended = swarm.ended();
  if (swarm.failed() > 0) add(std::to_string(swarm.failed()) + " connects failed");
  swarm.closeAll();
  row.afterKiB = settledRss(memory, victim);
  if (victim.alive()) {
    row.answersAfter = peer.answers(3s);
    add(row.answersAfter ? "answers after" : "no answer after");
    Figures f = victim.ask(2s);
    row.got = f;
    std::string counts =
        "got " + std::to_string(f["messages"]) + " msgs, " + std::to_string(f["files"]) + " files";
    if (attack.expectKey == "markers") counts += ", marker " + std::to_string(f["markers"]);
    if (f["maxattrs"] > 1000) counts += ", " + std::to_string(f["maxattrs"]) + " attrs";
    add(counts);
  }
  row.filesSaved = filesIn(saveDir).first;
  if (attack.filesOnDisk) add(diskText(saveDir));
  for (const std::string& n : notes) add(n);
  add("VM peak " + mibText(static_cast<double>(memory.vmPeakKiB()) * 1024) + " MiB");
  row.alive = victim.alive();
  if (!row.alive) add(victim.fate(logPath));
  row.outcome = outcome;
  row.peakKiB = memory.peakKiB();
  return row;
}

// Whether the victims run with few malloc arenas (they inherit our environment): a listener caps
// them at a few unless the environment chose, here or through glibc's tunables.
bool fewArenas() {
  // NOLINTBEGIN(concurrency-mt-unsafe): nothing in this program sets the environment
  const char* max = std::getenv("MALLOC_ARENA_MAX");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // NOLINTEND(concurrency-mt-unsafe)
  if (max != nullptr && *max != '\0') return std::atoi(max) <= 8;
  return tunables == nullptr || std::strstr(tunables, "arena_max") == nullptr;
}

// The most a victim may hold at its peak: what its bounds let it hold (the budget and the
// queue), room for the owner's copies of the largest messages, and the process's own.
uint64_t peakBoundKiB(const Options& o) {
  const ReceiveOptions& r = o.receive;
  return (r.memoryBudget + r.queueBytes + 8 * r.maxMessageBytes + 64 * MiB) / 1024;
}

// The checks of `attack` that `row` fails, for people; none when the victim behaved.
std::vector<std::string> failedChecks(const Attack& attack, const Row& row, const Options& o) {
  std::vector<std::string> failed;
  if (!row.alive) {
    failed.emplace_back("the victim died");
    return failed;
  }
  if (!row.answersAfter) failed.emplace_back("no answer to a ping once the attackers closed");
  if (row.peakKiB > peakBoundKiB(o)) {
    failed.push_back("peak RSS " + mibText(static_cast<double>(row.peakKiB) * 1024) +
                     " MiB beyond the bound of " +
                     mibText(static_cast<double>(peakBoundKiB(o)) * 1024) + " MiB");
  }
  // The owner's pace decides when pongs and messages come; only one that takes them as they
  // come is held to the counts.
  const bool ownerKeepsUp = o.ownerRate < 0;
  if (attack.servesPeer && ownerKeepsUp &&
      (row.pings.sent == 0 || 2 * row.pings.inTime < row.pings.sent)) {
    failed.push_back("the healthy peer got " + pingText(row.pings) + " pings answered within " +
                     std::to_string(o.pingDeadline.count()) + " ms, fewer than half");
  }
  const bool arenasAllow = !attack.needsFewArenas || fewArenas();
  if (!attack.mustKey.empty() && ownerKeepsUp && arenasAllow) {
    const auto got = row.got.find(attack.mustKey);
    const uint64_t n = got == row.got.end() ? 0 : got->second;
    if (n < attack.mustGet) {
      failed.push_back("the owner got " + std::to_string(n) + " " + attack.mustKey + " of " +
                       std::to_string(attack.mustGet));
    }
  }
  if (attack.endsAll && row.ended != row.connected) {
    failed.push_back("ended " + std::to_string(row.ended) + " of " + std::to_string(row.connected) +
                     " connections, not all");
  }
  if (attack.endsNone && arenasAllow && row.ended != 0) {
    failed.push_back("ended " + std::to_string(row.ended) + " connections, not none");
  }
  if (attack.noFiles && row.filesSaved != 0) {
    failed.push_back(std::to_string(row.filesSaved) + " files saved, not none");
  }
  return failed;
}

std::string boundsText(const Options& o) {
  const ReceiveOptions& r = o.receive;
  std::string rate = o.ownerRate < 0 ? "as they come" : std::to_string(o.ownerRate) + "/s";
  char text[512];
  std::snprintf(
      text, sizeof(text),
      "victim: budget %s MiB, queue %s MiB, message %s MiB, attributes %zu, connections %zu, "
      "idle %lld ms, file %s MiB, saved %s MiB, RLIMIT_AS %llu MiB, RLIMIT_NOFILE %llu, "
      "owner takes %s; attack <= %.0f s, hold %.0f s, ping deadline %lld ms",
      mibText(static_cast<double>(r.memoryBudget)).c_str(),
      mibText(static_cast<double>(r.queueBytes)).c_str(),
      mibText(static_cast<double>(r.maxMessageBytes)).c_str(), r.maxAttributes, r.maxConnections,
      static_cast<long long>(r.idleTimeout.count()),
      mibText(static_cast<double>(r.maxFileBytes)).c_str(),
      mibText(static_cast<double>(r.maxSavedBytes)).c_str(),
      static_cast<unsigned long long>(o.asLimitMiB), static_cast<unsigned long long>(o.nofile),
      rate.c_str(), o.attackSeconds, o.holdSeconds, static_cast<long long>(o.pingDeadline.count()));
  return text;
}

int runController(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  // Hundreds of attacker connections live in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) setSoftLimit(RLIMIT_NOFILE, files.rlim_max);

  std::vector<Attack> chosen;
  const std::vector<Attack> all = attacks();
  if (o.list) {
    for (const Attack& a : all) std::printf("%-20s %s\n", a.name.c_str(), a.what.c_str());
    return 0;
  }
  for (const std::string& name : o.attacks) {
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const Attack& a) { return a.name == name; });
    if (it == all.end()) fail("no attack " + name + " (see --list)");
    chosen.push_back(*it);
  }
  if (chosen.empty()) chosen = all;
  if (o.firstPort + 2 * static_cast<int>(chosen.size()) - 1 > o.lastPort)
    fail("--ports: too few ports for " + std::to_string(chosen.size()) + " attacks");

  bool madeScratch = false;
  std::string scratch = o.scratch;
  if (scratch.empty()) {
    std::string pattern = (fs::temp_directory_path() / "msgpass-attack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("no scratch folder");
    scratch = pattern;
    madeScratch = true;
  }
  std::printf("# %s\n", boundsText(o).c_str());
  std::printf(
      "| attack | outcome | alive | pings in time | max ping | peak RSS MiB | RSS after MiB | "
      "budget MiB |\n|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int port = o.firstPort;
  size_t failedAttacks = 0;
  for (const Attack& attack : chosen) {
    std::fprintf(stderr, "msgpass_attack: %s: %s\n", attack.name.c_str(), attack.what.c_str());
    const std::string dir = scratch + "/" + attack.name;
    // No wait can hang the run; the victim dies with the controller.
    Watchdog::instance().arm(o.attackSeconds + o.holdSeconds + 90,
                             "msgpass_attack: " + attack.name + " overran its deadline");
    const Row row = runAttack(attack, o, port, port + 1, dir);
    printRow(row, o);
    Watchdog::instance().disarm();
    const std::vector<std::string> failed = failedChecks(attack, row, o);
    for (const std::string& why : failed)
      std::fprintf(stderr, "msgpass_attack: %s: FAILED: %s\n", attack.name.c_str(), why.c_str());
    if (!failed.empty()) ++failedAttacks;
    port += 2;
    std::error_code error;
    if (!o.keep) fs::remove_all(dir, error);
  }
  std::error_code error;
  if (madeScratch && !o.keep) fs::remove_all(scratch, error);
  if (failedAttacks > 0) {
    std::fprintf(stderr, "msgpass_attack: %zu of %zu attacks failed their checks\n", failedAttacks,
                 chosen.size());
    return 1;
  }
  const bool uncounted =
      !fewArenas() &&
      std::any_of(chosen.begin(), chosen.end(), [](const Attack& a) { return a.needsFewArenas; });
  std::fprintf(stderr, "msgpass_attack: %zu attacks, every check passed%s\n", chosen.size(),
               uncounted ? " (long lines: not counted, default malloc arenas)" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.victim) runVictim(o);
  return runController(o);
}
