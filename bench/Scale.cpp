// msgpass_scale: a receiving server with many open connections, ours against ZeroMQ.
//
//   msgpass_scale [--counts 100,1000,5000,10000] [--systems ours,zmq] [--csv FILE]
//
// Without --role it is the controller: for each system and count it starts the server and the
// peers as child processes of their own, walks them through the phases (each with a deadline;
// one that passes is told in the row as not served, and the case goes on), reads the server's
// figures from /proc and prints a table, the targets and the CSV. See bench/README.md.

#include "bench/Scale.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/Harness.h"
#include "bench/common/Child.h"
#include "bench/common/Flags.h"
#include "bench/common/ProcMemory.h"

namespace Scale {

// --- shared by the roles ---

int64_t nowNs() {
  // The monotonic clock is common to all processes on the machine, so a stamp taken in a peer can
  // be subtracted from one taken in the server. It also does not jump when the wall clock is set.
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double secondsSince(int64_t startNs) {
  return static_cast<double>(nowNs() - startNs) / 1e9;
}

// Ends the process at once with status 2. _exit runs no destructors and does not flush stdout, so
// output that must survive a later failure has to be flushed beforehand. Callers rely on it not
// returning.
void fail(const std::string& why) {
  std::fprintf(stderr, "msgpass_scale: %s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

// Raises the soft limit to the hard one, which needs no privilege. Failure is ignored: the process
// then goes on with the limit it has.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The channel owns both descriptors, so nobody else may close them.
Channel::~Channel() {
  ::close(in_);
  ::close(out_);
}

// The newline is the only mark between messages, so `line` itself must not contain one.
void Channel::send(const std::string& line) const {
  BenchCommon::writeAll(out_, line + "\n");
}

// True means "look again", not "a line is there": it is also returned for half a line or an
// interrupted call. False means the time is up, the other side closed its end, or an error
// occurred.
bool Channel::readSome(double seconds) {
  pollfd p{in_, POLLIN, 0};
  // The extra millisecond rounds up. Without it a remainder of 0.4 ms would become a timeout of 0,
  // and the callers' loops would spin until their deadline.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max(seconds, 0.0) * 1000) + 1);
  if (ready <= 0) return ready < 0 && errno == EINTR;
  char buffer[4096];
  const ssize_t n = ::read(in_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR;
  if (n == 0) return false;
  partial_.append(buffer, static_cast<size_t>(n));
  // Moves each complete line to the queue and keeps the rest for the next read: "ready 40"
  // followed by "00\n" becomes the one line "ready 4000".
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

// Takes the first line whose first word is `word`. Other lines stay queued in their order, so an
// event that arrives while an answer is awaited is kept for a later call. The queue is searched
// before the deadline is checked, so a line already queued is found even with no time left.
std::optional<std::string> Channel::waitFor(const std::string& word, double seconds) {
  const int64_t start = nowNs();
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      // For a line of one word find returns npos, and substr then yields the whole line, so a bare
      // "ready" matches as well.
      if (it->substr(0, it->find(' ')) != word) continue;
      std::string line = *it;
      lines_.erase(it);
      return line;
    }
    const double left = seconds - secondsSince(start);
    if (left <= 0 || !readSome(left)) return std::nullopt;
  }
}

// Takes the oldest line whatever it says; the roles use it to handle commands in the order they
// were sent.
std::optional<std::string> Channel::next(double seconds) {
  const int64_t start = nowNs();
  while (lines_.empty()) {
    const double left = seconds - secondsSince(start);
    if (left <= 0 || !readSome(left)) return std::nullopt;
  }
  std::string line = lines_.front();
  lines_.pop_front();
  return line;
}

// kindOf searches by these texts, so they must differ from one another, and a new kind has to be
// added both here and to the list in kindOf.
std::string commandOf(Kind kind) {
  switch (kind) {
    case Kind::First:
      return "testHlo";
    case Kind::Burst:
      return "testBst";
    case Kind::Flood:
      return "testReq";
    case Kind::Ping:
      return "testPng";
    case Kind::Other:
      break;
  }
  return "other";
}

Kind kindOf(std::string_view command) {
  for (const Kind kind : {Kind::First, Kind::Burst, Kind::Flood, Kind::Ping}) {
    if (command == commandOf(kind)) return kind;
  }
  return Kind::Other;
}

std::string messageText(size_t serverPort, Kind kind) {
  return Bench::benchMessage(serverPort, 8001, 0, commandOf(kind)).toString();
}

// `out` is kept by reference and must outlive the tally. An expected count of 0 turns the event
// for that kind off, while its messages are still counted.
Tally::Tally(const Channel& out, size_t first, size_t burst, size_t flood) : out_(out) {
  first_.expected = first;
  first_.name = "first";
  burst_.expected = burst;
  burst_.name = "burst";
  flood_.expected = flood;
  flood_.name = "flood";
}

void Tally::took(Kind kind) {
  Count* count = kind == Kind::First   ? &first_
                 : kind == Kind::Burst ? &burst_
                 : kind == Kind::Flood ? &flood_
                                       : nullptr;
  if (count == nullptr) return;
  // fetch_add gives every caller a different number, so exactly one of several threads sees the
  // round completed and sends the event. The counters are not reset: with 100,000 expected, the
  // events come at 100,000, 200,000 and so on.
  const size_t taken = count->taken.fetch_add(1) + 1;
  if (count->expected != 0 && taken % count->expected == 0) {  // once a round
    out_.send(std::string("E") + count->name + " " + std::to_string(nowNs()));
  }
}

// The order first, burst, flood is what takenSoFar indexes. The counters are read one after
// another, so while messages arrive the three need not belong to the same instant.
std::string Tally::counts() const {
  return "counts " + std::to_string(first_.taken) + " " + std::to_string(burst_.taken) + " " +
         std::to_string(flood_.taken);
}

// The map is created at the first call, so code in another source file that runs before main can
// already add its system, whatever the order of initialization.
std::map<std::string, System>& systems() {
  static std::map<std::string, System> all;
  return all;
}

namespace {

using Words = std::vector<std::string>;

// Runs of white space count as one separator, and a blank line gives an empty list, which callers
// must check before taking a word.
Words wordsOf(const std::string& line) {
  std::istringstream in(line);
  Words words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The rest of a line after its first `skip` words.
std::string restOf(const std::string& line, size_t skip) {
  // Steps past one space per skipped word, and unlike wordsOf leaves the rest unchanged. For "rtt
  // failed no route" and a skip of 2, `at` goes from 0 to 4 to 11, which leaves "no route". Too
  // few words give an empty string.
  size_t at = 0;
  for (size_t i = 0; i < skip && at != std::string::npos; ++i) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : line.substr(at);
}

// Text that is not a whole number counts as 0, so a malformed report lowers a figure instead of
// ending the run.
size_t number(const std::string& text) {
  return static_cast<size_t>(BenchCommon::wholeNumber(text).value_or(0));
}

double decimal(const std::string& text) {
  return BenchCommon::decimalNumber(text).value_or(std::nan(""));
}

// The reference points into the map, whose elements stay in place when others are added.
const System& systemNamed(const std::string& name) {
  const auto it = systems().find(name);
  if (it == systems().end()) fail("no system \"" + name + "\" in this build");
  return it->second;
}

// --- the server role: commands on descriptor 3, answers and events on 4 ---

constexpr double kForever = 24 * 3600;

int serverRole(const std::string& system, size_t connections, size_t burstEach, size_t flood) {
  raiseDescriptorLimit();
  // Child connects its pipes to exactly these two descriptors. The order of the declarations
  // matters too: the server is destroyed before the tally it reports to, and the tally before the
  // channel it writes to.
  Channel channel(3, 4);
  Tally tally(channel, connections, connections * burstEach, flood);
  std::unique_ptr<ServerSide> server = systemNamed(system).server(tally, connections);
  // Sent only once the server object exists, so the controller does not start peers before there
  // is a port to give them.
  channel.send("ready " + std::to_string(server->port()));
  while (const auto line = channel.next(kForever)) {
    if (*line == "counts") channel.send(tally.counts());
    if (*line != "stop") continue;
    // Only the destruction of the server is timed, and the answer follows when it is complete. The
    // controller therefore sees a hanging stop as a missing "stopped" line.
    const int64_t start = nowNs();
    server.reset();
    channel.send("stopped " + std::to_string(secondsSince(start)));
    return 0;
  }
  return 0;  // the controller went away
}

// --- the peer role ---

std::string roundTripAnswer(const RoundTrips& r) {
  if (!r.failure.empty()) return "rtt failed " + r.failure;
  return "rtt " + std::to_string(r.medianUs) + " " + std::to_string(r.p99Us);
}

// Each answer starts with the command's own word, which the controller waits for. `start` is taken
// before the work but reported after it, so the time the line spends in the pipe does not matter.
// Unknown commands get no answer.
void peerCommand(PeerSide& peers, const Words& words, const Channel& channel) {
  const std::string& what = words.at(0);
  const int64_t start = nowNs();
  if (what == "open") {
    const size_t opened = peers.open(decimal(words.at(1)));
    channel.send("open " + std::to_string(start) + " " + std::to_string(opened));
  } else if (what == "rtt") {
    channel.send(roundTripAnswer(peers.roundTrips(number(words.at(1)), decimal(words.at(2)))));
  } else if (what == "flood") {
    // The answer has no count, unlike those of open and burst; earliestStart accepts this and adds
    // nothing to its sum.
    peers.flood(number(words.at(1)));
    channel.send("flood " + std::to_string(start));
  } else if (what == "burst") {
    const size_t wrote = peers.burst(number(words.at(1)), decimal(words.at(2)));
    channel.send("burst " + std::to_string(start) + " " + std::to_string(wrote));
  }
}

int peerRole(const std::string& system, const PeerConfig& config) {
  raiseDescriptorLimit();
  Channel channel(3, 4);
  std::unique_ptr<PeerSide> peers = systemNamed(system).peers(config);
  channel.send("ready");
  // Ends on "quit", but also when the controller's end of the pipe closes, so a peer does not stay
  // behind after the controller is gone.
  while (const auto line = channel.next(kForever)) {
    const Words words = wordsOf(*line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    peerCommand(*peers, words, channel);
  }
  return 0;
}

// --- the controller: one case ---

constexpr size_t kPeersPerProcess = 5000;  // a DEALER takes two descriptors of 20,000
// The server gets this number at its start and the peers get it with each burst command. Both must
// agree, or the server's event would not fall at the end of a round; the same holds for
// kFloodCount.
constexpr size_t kBurstEach = 100;
constexpr size_t kFloodCount = 100'000;
constexpr size_t kPings = 2000;
// The rounds run one after another, and one missed deadline ends the phase without a rate, so a
// median always rests on all five.
constexpr size_t kRounds = 5;  // of the one-way and burst phases, for a median
constexpr double kRttSeconds = 30;
constexpr double kFloodSeconds = 30;
constexpr double kStopSeconds = 30;
constexpr double kStartSeconds = 30;

double firstDeadline(size_t n) {
  return 20 + static_cast<double>(n) / 250;  // 60 s at 10,000
}
double burstDeadline(size_t n) {
  return 20 + static_cast<double>(n) / 250;
}

struct Sample {
  size_t rssKiB = 0;
  size_t vmKiB = 0;
  size_t threads = 0;
  size_t fds = 0;
};

// A child process with its command and report pipes; killed and reaped when destroyed.
class Child {
 public:
  explicit Child(const Words& argv) {
    int commands[2];
    int reports[2];
    // Close-on-exec keeps these ends out of children started later. If one of them held a copy,
    // closing the controller's end would not give this child an end of file.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) fail("pipe2");
    // The child reads commands on 3 and writes reports on 4. The parent then closes its copies of
    // those two ends; if it kept the writing end of the reports, a dead child would never show up
    // as the end of its stream.
    pid_ = BenchCommon::startSelf(argv, {{3, commands[0]}, {4, reports[1]}}, true);
    ::close(commands[0]);
    ::close(reports[1]);
    channel_ = std::make_unique<Channel>(reports[0], commands[1]);
    if (pid_ < 0) fail("cannot start " + argv.at(0));
  }
  // Signal 0 only asks whether the process exists. A child that awaitEnd has already reaped gets
  // no SIGKILL, since its number may belong to another process by then. The pipes close after this
  // body, when channel_ is destroyed.
  ~Child() {
    if (::kill(pid_, 0) == 0 && !ended_) ::kill(pid_, SIGKILL);
    int status = 0;
    BenchCommon::reapChild(pid_, status, true);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Channel& channel() { return *channel_; }
  pid_t pid() const { return pid_; }
  // Waits for the child to end by itself, at most `seconds`.
  void awaitEnd(double seconds) {
    int status = 0;
    const int64_t start = nowNs();
    // The assignment inside the condition records the result for the destructor. The child is
    // checked before the clock, so even with 0 seconds there is one attempt to reap it.
    while (!(ended_ = BenchCommon::reapChild(pid_, status, false)) &&
           secondsSince(start) < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::unique_ptr<Channel> channel_;
};

// The overloads with an error code do not throw: a directory that cannot be opened counts as 0
// entries, and an error on the way ends the count with what was seen.
size_t countEntries(const std::string& directory) {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

// Figures whose lines are absent stay 0, as they do when the process has already ended and its
// status file cannot be read.
Sample sampleOf(pid_t pid) {
  Sample s;
  std::ifstream in(BenchCommon::statusPathOf(pid));
  for (std::string line; std::getline(in, line);) {
    const auto field = [&](const char* name, size_t& to) {
      // Cuts the name off and takes the first word of the rest, so for "VmRSS:   1234 kB" the 1234
      // is kept and the unit dropped.
      if (line.rfind(name, 0) == 0) to = number(wordsOf(line.substr(std::strlen(name))).at(0));
    };
    field("VmRSS:", s.rssKiB);
    field("VmSize:", s.vmKiB);
    field("Threads:", s.threads);
  }
  s.fds = countEntries("/proc/" + std::to_string(pid) + "/fd");
  return s;
}

// Of idle connections: 2 s after the phase (a quiet connection of ours gives its buffer's pages
// back after a second), once the resident size has stayed within 64 KiB for 300 ms (5 s at most).
Sample settledSample(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Sample last = sampleOf(pid);
  const int64_t start = nowNs();
  while (secondsSince(start) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Sample now = sampleOf(pid);
    // Larger minus smaller, because the sizes are unsigned. 10,000 KiB followed by 10,050 differs
    // by 50 and counts as settled; the later sample is the one returned.
    const bool still = std::max(now.rssKiB, last.rssKiB) - std::min(now.rssKiB, last.rssKiB) < 64;
    last = now;
    if (still) break;
  }
  return last;
}

using Figure = std::optional<double>;

// An empty figure means that its phase was not served. It is printed as such in the table, left
// blank in the CSV, and meets no target.
struct Row {
  std::string system;
  size_t connections = 0;
  size_t served = 0;  // first messages the owner took
  Figure firstSeconds, kibPerConnection, vmKibPerConnection, threadsPerConnection, fdsPerConnection,
      kibAfterBurst, rttAloneMedian, rttAloneP99, rttMedian, rttP99, floodRate, burstRate,
      stopSeconds;
  std::vector<std::string> notes;  // what was not served, and why
};

class Case {
 public:
  Case(const std::string& system, size_t connections) {
    row_.system = system;
    row_.connections = connections;
  }

  // The order is part of the measurement. The round trips alone need a server without the N
  // connections, and the baseline is taken after them, so what they leave behind in the server is
  // not charged to the connections. If the server or the peers fail to start, the row comes back
  // with only its note.
  Row run() {
    if (!startServer() || !startPeers()) return row_;
    roundTrip(row_.rttAloneMedian, row_.rttAloneP99, "round trip alone");
    const Sample none = settledSample(server_->pid());
    openPeers();
    perConnection(none, settledSample(server_->pid()));
    roundTrip(row_.rttMedian, row_.rttP99, "round trip with N");
    flood();
    burst();
    // kibPerConnection divides by the served count, so with none served the figure stays empty.
    if (row_.served != 0)
      row_.kibAfterBurst = kibPerConnection(none, settledSample(server_->pid()));
    stop();
    // The peers are told to quit only after the server has stopped, so the stop is timed while
    // their processes still run. All are told before the first is waited for, so that they finish
    // side by side.
    for (auto& p : peers_) p->channel().send("quit");
    for (auto& p : peers_) p->awaitEnd(10);
    return row_;
  }

 private:
  Words roleArgs(const std::string& role) const {
    // The children run this same program; the link in /proc finds it whatever the working
    // directory or the way it was called.
    return {std::filesystem::read_symlink("/proc/self/exe").string(), "--role", role, "--system",
            row_.system};
  }

  void note(const std::string& text) { row_.notes.push_back(text); }

  // Nothing is returned both when the time runs out and when the child closes its pipe, so a
  // crashed child is noticed without waiting for the deadline.
  std::optional<Words> answer(Child& child, const std::string& word, double seconds) {
    const auto line = child.channel().waitFor(word, seconds);
    if (!line) return std::nullopt;
    return wordsOf(*line);
  }

  bool startServer() {
    Words argv = roleArgs("server");
    argv.insert(argv.end(), {"--count", std::to_string(row_.connections), "--burst",
                             std::to_string(kBurstEach), "--flood", std::to_string(kFloodCount)});
    server_ = std::make_unique<Child>(argv);
    const auto ready = answer(*server_, "ready", kStartSeconds);
    if (!ready) note("server did not start");
    // Kept as text, since it is only passed on as the peers' --port value.
    if (ready) serverPort_ = ready->at(1);
    return ready.has_value();
  }

  bool startPeers() {
    // Rounds up: 5000 connections need one process and 5001 need two.
    const size_t processes =
        std::max<size_t>(1, (row_.connections + kPeersPerProcess - 1) / kPeersPerProcess);
    for (size_t i = 0; i < processes; ++i) {
      // The first processes take one more each until the remainder is used up: 10,001 connections
      // make three processes with 3334, 3334 and 3333.
      const size_t share =
          row_.connections / processes + (i < row_.connections % processes ? 1 : 0);
      Words argv = roleArgs("peers");
      // Only the first process is marked healthy, and it is the one that roundTrip and flood talk
      // to through peers_.front().
      argv.insert(argv.end(), {"--port", serverPort_, "--count", std::to_string(share), "--healthy",
                               i == 0 ? "1" : "0"});
      peers_.push_back(std::make_unique<Child>(argv));
    }
    // A separate loop, so that the processes start up at the same time instead of one after the
    // other.
    for (auto& p : peers_) {
      if (answer(*p, "ready", kStartSeconds)) continue;
      note("peers did not start");
      return false;
    }
    return true;
  }

  void roundTrip(Figure& median, Figure& p99, const std::string& what) {
    Child& healthy = *peers_.front();
    healthy.channel().send("rtt " + std::to_string(kPings) + " " + std::to_string(kRttSeconds));
    // Waits 10 s longer than the limit given to the peer, so the peer's own account of a failure
    // can arrive before the controller gives up. In both failure cases the two figures stay empty.
    const auto line = healthy.channel().waitFor("rtt", kRttSeconds + 10);
    if (!line) return note(what + ": no answer in " + std::to_string(int(kRttSeconds)) + " s");
    const Words words = wordsOf(*line);
    if (words.at(1) == "failed") return note(what + ": " + restOf(*line, 2));
    median = decimal(words.at(1));
    p99 = decimal(words.at(2));
  }

  // The start of a phase in each of `children`, and the earliest of them; `done` adds up what
  // each said it did.
  std::optional<int64_t> earliestStart(const std::vector<Child*>& children, const std::string& word,
                                       double seconds, size_t& done) {
    // Stays empty only if no child answered; a silent one is skipped. Starts of 500, 480 and 510
    // give 480, so the phase is timed from the first process that began. The children are asked in
    // turn, each with the full `seconds`.
    std::optional<int64_t> earliest;
    done = 0;
    for (Child* c : children) {
      const auto words = answer(*c, word, seconds);
      if (!words) continue;
      const auto at = static_cast<int64_t>(number(words->at(1)));
      earliest = earliest ? std::min(*earliest, at) : at;
      if (words->size() > 2) done += number(words->at(2));
    }
    return earliest;
  }

  std::vector<Child*> allPeers() const {
    std::vector<Child*> all;
    for (const auto& p : peers_) all.push_back(p.get());
    return all;
  }

  size_t takenSoFar(size_t index) {  // 0: first messages, 1: burst, 2: flood
    server_->channel().send("counts");
    // Word 0 is "counts" itself, hence the 1. The numbers run over all rounds so far, and no
    // answer within 5 s counts as 0.
    const auto words = answer(*server_, "counts", 5);
    return words ? number(words->at(1 + index)) : 0;
  }

  // Waits for the server's event "E<name>" after a phase began at `startNs`; its seconds.
  Figure finished(const std::string& name, int64_t startNs, double seconds) {
    // The deadline runs from the start of the phase in the peers, so time already spent waiting
    // for their answers is taken off.
    const auto event = answer(*server_, "E" + name, seconds - secondsSince(startNs));
    if (!event) return std::nullopt;
    // The server's stamp minus the peer's: a start at 2,000,000,000 ns and an event at
    // 3,500,000,000 ns give 1.5 s. The difference is taken signed.
    return static_cast<double>(static_cast<int64_t>(number(event->at(1))) - startNs) / 1e9;
  }

  void openPeers() {
    const double deadline = firstDeadline(row_.connections);
    // Every process has its command before any answer is awaited, so they all open their
    // connections at the same time.
    for (auto& p : peers_) p->channel().send("open " + std::to_string(deadline));
    size_t opened = 0;
    const auto start = earliestStart(allPeers(), "open", deadline + 10, opened);
    if (start) row_.firstSeconds = finished("first", *start, deadline);
    // The server's event means that all first messages were taken; without it the server is asked
    // how many were. Later figures are divided by this number, so in a partly served case they
    // still refer to connections that exist.
    row_.served = row_.firstSeconds ? row_.connections : takenSoFar(0);
    if (row_.firstSeconds) return;
    note("first messages: " + std::to_string(row_.served) + " of " +
         std::to_string(row_.connections) + " taken in " + std::to_string(int(deadline)) +
         " s (peers wrote " + std::to_string(opened) + ")");
  }

  // (with - without) / served, for a figure of the server process.
  double per(size_t with, size_t without) const {
    // Converted before subtracting, so a figure that shrank comes out negative instead of
    // wrapping. served must not be 0.
    return (static_cast<double>(with) - static_cast<double>(without)) /
           static_cast<double>(row_.served);
  }

  // Resident memory plus a kernel stack (16 KiB on x86-64) for each thread.
  double kibPerConnection(const Sample& none, const Sample& open) const {
    // Kernel stacks are not part of a process's resident size, so they are added by hand. With
    // 1000 served, 40,000 KiB more resident and 1000 more threads, the result is 40 + 16 = 56 KiB.
    constexpr double kStackKiB = 16;
    return per(open.rssKiB, none.rssKiB) + per(open.threads, none.threads) * kStackKiB;
  }

  void perConnection(const Sample& none, const Sample& open) {
    if (row_.served == 0) return;
    row_.kibPerConnection = kibPerConnection(none, open);
    row_.vmKibPerConnection = per(open.vmKiB, none.vmKiB);
    row_.threadsPerConnection = per(open.threads, none.threads);
    row_.fdsPerConnection = per(open.fds, none.fds);
  }

  // Rounds of the healthy peer's one-way messages; the median rate.
  void flood() {
    Child& healthy = *peers_.front();
    std::vector<double> rates;
    // The next round is sent only after the event of the last one, so the server's running count
    // is at a multiple of kFloodCount when it begins and the next multiple marks its end.
    for (size_t round = 0; round < kRounds; ++round) {
      healthy.channel().send("flood " + std::to_string(kFloodCount));
      size_t ignored = 0;
      const auto start = earliestStart({&healthy}, "flood", kFloodSeconds + 10, ignored);
      const Figure seconds = start ? finished("flood", *start, kFloodSeconds) : std::nullopt;
      if (!seconds) {
        return note("flood: " + std::to_string(takenSoFar(2) - round * kFloodCount) + " of " +
                    std::to_string(kFloodCount) + " taken in " +
                    std::to_string(int(kFloodSeconds)) + " s");
      }
      rates.push_back(static_cast<double>(kFloodCount) / *seconds);
    }
    row_.floodRate = Bench::median(rates);
  }

  // Rounds of a burst from every idle peer at once; the median rate.
  void burst() {
    const double deadline = burstDeadline(row_.connections);
    // Must equal the expected burst count the server was started with, since its event comes at
    // multiples of that: 10,000 connections make 1,000,000 messages a round.
    const size_t total = row_.connections * kBurstEach;
    std::vector<double> rates;
    for (size_t round = 0; round < kRounds; ++round) {
      // All processes are told first and awaited later, so their bursts overlap.
      for (auto& p : peers_) {
        p->channel().send("burst " + std::to_string(kBurstEach) + " " + std::to_string(deadline));
      }
      size_t wrote = 0;
      const auto start = earliestStart(allPeers(), "burst", deadline + 10, wrote);
      const Figure seconds = start ? finished("burst", *start, deadline) : std::nullopt;
      if (!seconds) {
        return note("burst: " + std::to_string(takenSoFar(1) - round * total) + " of " +
                    std::to_string(total) + " taken in " + std::to_string(int(deadline)) + " s (" +
                    std::to_string(wrote) + " peers wrote theirs)");
      }
      rates.push_back(static_cast<double>(total) / *seconds);
    }
    row_.burstRate = Bench::median(rates);
  }

  void stop() {
    server_->channel().send("stop");
    const auto words = answer(*server_, "stopped", kStopSeconds);
    if (words) row_.stopSeconds = decimal(words->at(1));
    if (!words) note("stop: not done in " + std::to_string(int(kStopSeconds)) + " s");
    // A server that confirmed its stop gets 10 s to exit. One that did not is checked just once
    // and is then killed when its Child is destroyed.
    server_->awaitEnd(words ? 10 : 0);
  }

  Row row_;
  std::unique_ptr<Child> server_;
  std::string serverPort_;
  std::vector<std::unique_ptr<Child>> peers_;
};

// --- the controller: the table, the targets, the CSV ---

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    // Takes the first processor's entry; where the file has no such line the result is "unknown
    // cpu".
    if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
      return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown cpu";
}

// Made anew at each call, so the date in the CSV is the time it was written, while the one printed
// first is the start of the run.
std::string title() {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  utsname names{};
  ::uname(&names);
  std::ostringstream out;
  out << "MsgPass vs ZeroMQ at scale, " << date << ", " << names.sysname << ' ' << names.release
      << ' ' << names.machine << ", " << cpuModel() << ", nproc "
      << std::thread::hardware_concurrency();
  return out.str();
}

std::string shown(const Figure& f, const char* format) {
  if (!f) return "not served";
  char text[64];
  // `format` comes from kColumns and must take exactly one double.
  std::snprintf(text, sizeof text, format, *f);
  return text;
}

std::string csvValue(const Figure& f) {
  if (!f) return "";
  char text[64];
  // Six significant digits, so a large rate turns to exponent form: 1,234,567 is written as
  // 1.23457e+06.
  std::snprintf(text, sizeof text, "%.6g", *f);
  return text;
}

std::string systemLabel(const std::string& system) {
  return system == "ours" ? "ours (Comm)" : system == "zmq" ? "ZeroMQ ROUTER" : system;
}

// The figures of a row, in the order of the table and the CSV.
struct Column {
  const char* header;
  const char* csv;
  Figure Row::*figure;
  const char* format;
};
// The table and the CSV both walk this list through the member pointers, so an entry added here
// appears in both, and the headers cannot get out of step with the values.
const Column kColumns[] = {
    {"first messages s", "first_s", &Row::firstSeconds, "%.3f"},
    {"KiB/conn (RSS+stacks)", "kib_per_conn", &Row::kibPerConnection, "%.1f"},
    {"KiB/conn after bursts", "kib_per_conn_after_burst", &Row::kibAfterBurst, "%.1f"},
    {"VM KiB/conn", "vm_kib_per_conn", &Row::vmKibPerConnection, "%.0f"},
    {"threads/conn", "threads_per_conn", &Row::threadsPerConnection, "%.2f"},
    {"fds/conn", "fds_per_conn", &Row::fdsPerConnection, "%.2f"},
    {"RTT alone median us", "rtt_alone_median_us", &Row::rttAloneMedian, "%.0f"},
    {"RTT alone p99 us", "rtt_alone_p99_us", &Row::rttAloneP99, "%.0f"},
    {"RTT with N median us", "rtt_median_us", &Row::rttMedian, "%.0f"},
    {"RTT with N p99 us", "rtt_p99_us", &Row::rttP99, "%.0f"},
    {"one-way msg/s", "oneway_msg_s", &Row::floodRate, "%.0f"},
    {"burst msg/s", "burst_msg_s", &Row::burstRate, "%.0f"},
    {"stop s", "stop_s", &Row::stopSeconds, "%.3f"},
};

void printTable(const std::vector<Row>& rows) {
  std::string header = "| system | connections | served |";
  // Needs one cell for every header cell, which is why the loop below extends both strings
  // together.
  std::string rule = "|---|---:|---:|";
  for (const Column& c : kColumns) {
    header += ' ';
    header += c.header;
    header += " |";
    rule += "---:|";
  }
  std::printf("%s\n%s\n", header.c_str(), rule.c_str());
  for (const Row& r : rows) {
    std::string line = "| " + systemLabel(r.system) + " | " + std::to_string(r.connections) +
                       " | " + std::to_string(r.served) + " |";
    for (const Column& c : kColumns) {
      line += ' ';  // piece by piece: GCC 12 warns wrongly of " " + string here
      line += shown(r.*c.figure, c.format);
      line += " |";
    }
    std::printf("%s\n", line.c_str());
  }
  // The notes follow in a loop of their own, since text between the rows would break the table
  // apart.
  for (const Row& r : rows) {
    for (const std::string& n : r.notes) {
      std::printf("- %s, %zu: not served: %s\n", systemLabel(r.system).c_str(), r.connections,
                  n.c_str());
    }
  }
}

// The pointer refers into `rows` and holds only while that vector is unchanged. If a count was
// given twice, the first matching row is returned.
const Row* rowOf(const std::vector<Row>& rows, const std::string& system, size_t n) {
  for (const Row& r : rows) {
    if (r.system == system && r.connections == n) return &r;
  }
  return nullptr;
}

void target(const std::string& text, bool met) {
  std::printf("- [%s] %s\n", met ? "met" : "MISSED", text.c_str());
}

// False when either figure is missing, so a phase that was not served cannot count as a target
// met.
bool lessThan(const Figure& a, const Figure& b) {
  return a && b && *a < *b;
}

void printTargets(const std::vector<Row>& rows) {
  std::printf("\nTargets (ours):\n");
  for (const Row& r : rows) {
    if (r.system != "ours") continue;
    const std::string at = " at " + std::to_string(r.connections);
    const Row* z = rowOf(rows, "zmq", r.connections);
    // The comparisons appear only if ZeroMQ was run with the same number of connections; the other
    // targets stand on our row alone.
    if (z != nullptr) {
      target("memory per connection below ZeroMQ's" + at,
             lessThan(r.kibPerConnection, z->kibPerConnection));
      // The arguments are swapped here, because for a rate more is better.
      target("burst rate above ZeroMQ's" + at, lessThan(z->burstRate, r.burstRate));
    }
    target("every phase served" + at, r.notes.empty());
    // With a median of 40 us alone, up to 60 us still meets it.
    target("round trip median with N open within 1.5x the one alone" + at,
           r.rttMedian && r.rttAloneMedian && *r.rttMedian <= 1.5 * *r.rttAloneMedian);
    if (r.connections >= 10'000)
      target("stop within 0.5 s" + at, r.stopSeconds && *r.stopSeconds <= 0.5);
  }
}

void writeCsv(const std::string& path, const std::vector<Row>& rows) {
  std::ofstream out(path);
  out << "# " << title() << "\n";
  out << "system,connections,served";
  for (const Column& c : kColumns) out << ',' << c.csv;
  out << ",not_served\n";
  for (const Row& r : rows) {
    std::string notes;
    // All notes of a row share one quoted field, joined by "; ", so the commas inside them do not
    // start new columns.
    for (const std::string& n : r.notes) notes += (notes.empty() ? "" : "; ") + n;
    out << r.system << ',' << r.connections << ',' << r.served;
    for (const Column& c : kColumns) out << ',' << csvValue(r.*c.figure);
    out << ",\"" << notes << "\"\n";
  }
  // A stream that failed to open ignores all later output and stays failed, so this one check
  // covers the open as well as the writes.
  if (!out) fail("cannot write " + path);
}

struct Options {
  std::vector<size_t> counts = {100, 1000, 5000, 10000};
  Words systems = {"ours", "zmq"};
  std::string csv;
};

Words split(const std::string& text) {
  Words parts;
  std::istringstream in(text);
  // An empty part between two commas is kept, while a comma at the very end adds nothing; empty
  // text gives an empty list.
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

int controller(const Options& options) {
  raiseDescriptorLimit();
  std::printf("%s\n\n", title().c_str());
  // Flushed at once, so the title is visible during the long run and is not lost if fail ends the
  // process later.
  std::fflush(stdout);
  std::vector<Row> rows;
  for (const size_t n : options.counts) {
    for (const std::string& system : options.systems) {
      // A system that was not built in is skipped, so the default list also works in a build
      // without ZeroMQ. Such messages go to stderr, which keeps stdout to the report.
      if (systems().count(system) == 0) {
        std::fprintf(stderr, "msgpass_scale: %s is not in this build; left out\n", system.c_str());
        continue;
      }
      std::fprintf(stderr, "msgpass_scale: %s with %zu connections\n", system.c_str(), n);
      // The Case is a temporary, destroyed at the end of this statement together with its
      // children. Every process of one case is therefore gone before the next is started.
      rows.push_back(Case(system, n).run());
    }
  }
  printTable(rows);
  printTargets(rows);
  if (!options.csv.empty()) {
    writeCsv(options.csv, rows);
    std::printf("\nCSV: %s\n", options.csv.c_str());
  }
  return 0;
}

// Does not return, and countsOf and parse depend on that: they use the parsed number right after
// the check.
[[noreturn]] void usage(const std::string& flag) {
  fail("bad or missing value for " + flag +
       "; usage: msgpass_scale [--counts N,N...] [--systems ours,zmq] [--csv FILE]");
}

// The controller's flags, or a child's role and its settings.
struct Invocation {
  Options options;
  std::string role;
  std::string system;
  // Shared by two roles: for the server it is all connections, for a peer process its own share,
  // which main copies into `peers`.
  size_t count = 0;
  size_t burst = 0;
  size_t flood = 0;
  size_t healthy = 0;
  PeerConfig peers;
};

std::vector<size_t> countsOf(const std::string& text, const std::string& flag) {
  std::vector<size_t> counts;
  for (const std::string& c : split(text)) {
    const auto n = BenchCommon::wholeNumber(c);
    // Zero is refused as well, because a case without connections would have nothing to divide its
    // figures by.
    if (!n || *n == 0) usage(flag);
    counts.push_back(static_cast<size_t>(*n));
  }
  return counts;
}

Invocation parse(int argc, char** argv) {
  Invocation run;
  // These maps hold pointers into `run`, so values land in it directly and it must stay in place
  // until the last flag is read. A new numeric flag needs only an entry here.
  const std::map<std::string, size_t*> numbers = {{"--count", &run.count},
                                                  {"--burst", &run.burst},
                                                  {"--flood", &run.flood},
                                                  {"--port", &run.peers.serverPort},
                                                  {"--healthy", &run.healthy}};
  const std::map<std::string, std::string*> texts = {
      {"--csv", &run.options.csv}, {"--role", &run.role}, {"--system", &run.system}};
  BenchCommon::FlagReader flags(argc, argv, usage);
  while (flags.next()) {
    const std::string& f = flags.flag();
    if (f == "--counts") {
      run.options.counts = countsOf(flags.value(), f);
    } else if (f == "--systems") {
      run.options.systems = split(flags.value());
    } else if (texts.count(f) != 0) {
      *texts.at(f) = flags.value();
    } else if (numbers.count(f) != 0) {
      const auto n = BenchCommon::wholeNumber(flags.value());
      if (!n) usage(f);
      *numbers.at(f) = static_cast<size_t>(*n);
    } else {
      usage(f);
    }
  }
  return run;
}

}  // namespace
}  // namespace Scale

// SIGPIPE is ignored in every role, so writing to a process that has ended gives an error instead
// of killing the writer. Any --role other than the two known ones runs the controller.
int main(int argc, char** argv) {
  using namespace Scale;
  ::signal(SIGPIPE, SIG_IGN);
  Invocation run = parse(argc, argv);
  if (run.role == "server") return serverRole(run.system, run.count, run.burst, run.flood);
  if (run.role == "peers") {
    run.peers.count = run.count;
    run.peers.healthy = run.healthy != 0;
    return peerRole(run.system, run.peers);
  }
  return controller(run.options);
}
