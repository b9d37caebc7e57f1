// msgpass_soak: several Comms, each in a process of its own, send sequenced and checksummed
// messages (and now and then a file) to each other while a controller kills a random one with
// SIGKILL every few seconds and restarts it after a pause. At the end the controller matches
// what every process posted against what every process received and prints the counts.
//
// Streams. A process is a Comm slot (its id, 0..K-1) in one incarnation (1, 2, ... for each
// start). A killed receiver loses its memory, so everything is counted per stream: sender
// (id, incarnation) -> receiver id, one sequence number per stream starting at 1, messages and
// files alike; a received message also names the receiver incarnation that took it.
//
// Records. Every process appends one line per event to its own log, with one write each, so a
// SIGKILL loses at most the event under way: "P dst seq bytes t" posted (written before
// postMessage), "Q dst seq bytes t" file posted, "F dst seq error" reported by onSendFailure,
// "D dst seq t" acknowledged (told by onDelivered, with --acknowledged), "R sid sinc seq status t"
// received, "G sid sinc seq status t" file notice received. Times are steady-clock
// microseconds, one clock for every process of the machine.
//
// The counts (bench/README.md says the same):
//   posted         messages (files) the senders posted.
//   received       posted ones received intact by a receiver's getMessage at least once.
//   reported       posted ones that reached onSendFailure (and were not received).
//   lost           posted ones neither received nor reported, split by what explains them:
//     in flight at a receiver kill: a process of the receiver's slot died (between our
//       SIGKILL and its reaping) after the message was posted and before the stream's next
//       message was received (or, with none, before the sender ended); a receiver that
//       crashed counts the same, from when it was last seen alive;
//     with a killed sender: not so, the sender was killed and nothing later in the stream was
//       received, so the message was still in the sender's queue or socket when it died;
//     to a live receiver: neither; nothing explains it.
//   received and reported: both; the reported message had in fact arrived.
//   (Those two contradict the README's account of sending; they are printed as unexplained
//   and keep the logs, but leave the exit status alone.)
//   duplicated     receptions of a message beyond its first, in any receiver incarnation.
//   reordered      receptions, not duplicates, whose sequence number is below one the same
//                  receiver incarnation already took from the same sender incarnation.
//   corrupted      receptions whose checksum, length or fields do not match, or that match no
//                  posted message; for files, a notice that ends the file whose saved bytes
//                  differ from the sent ones.
//   cut short      file notices whose last header was not the end (the connection ended within
//                  the file, as when its sender is killed); counted as received, not intact.
//   peak memory    VmHWM of each Comm process, read from /proc every half second and just
//                  before a kill: the largest, and the sum over the slots of each slot's largest.
// Exit status: 1 when duplicated, reordered or corrupted is not zero, or a Comm process crashed
// or hung (with --max-peak-mib, also when a Comm's peak memory passed it; with --strict, also
// when the unexplained counts are not zero); 2 when the run itself could not be carried out; 0
// otherwise.
//
// --acknowledged: every Comm has acknowledged delivery on, sending and receiving, so nothing may
// be lost to a live receiver and a receiver that is killed gets again, once restarted, what it
// had taken but not acknowledged. The counts then change so:
//   duplicated     receptions of a message that the same receiver incarnation already took; one
//                  that an earlier incarnation of the receiver's slot took is not a duplicate:
//   received again after a receiver restart   counts those, apart.
//   reordered      every reception, not a duplicate, whose sequence number is below one that the
//                  same receiver incarnation already took from the same sender incarnation.
//   lost in flight, receiver killed   only acknowledged ones: an acknowledgement says that the
//                  message is in the receive queue, which dies with its process.
//   lost to a live receiver   every other loss but those with a killed sender, acknowledged ones
//                  included where no kill of the receiver explains them.
//   acknowledged and also reported   a fault, like duplicated.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/common/Child.h"
#include "bench/common/Flags.h"
#include "bench/common/ProcMemory.h"
#include "comm/Comm.h"
#include "sockets/Socket.h"

namespace {

using namespace MsgPassingCommunication;
using BenchCommon::writeAll;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEventFd = 3;    // child -> controller: "ready", "E <sid>"
constexpr int kCommandFd = 4;  // controller -> child: "go", "drain", "exit"
constexpr int kNoListen = 3;   // a child's exit status when its Comm could not listen
constexpr int kStuck = 4;      // a child's exit status when its own shutdown overran

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// --- hashing and payloads ---

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

uint64_t hashBytes(const char* data, size_t length, uint64_t seed) {
  uint64_t h = mix64(seed ^ length);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = mix64(h ^ word) + 0x9e3779b97f4a7c15ull;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, data + i, length - i);
  return mix64(h ^ tail ^ (length - i));
}

uint64_t streamSeed(uint64_t sid, uint64_t sinc, uint64_t dst, uint64_t seq) {
  return mix64(mix64(mix64(sid + 1) ^ sinc) ^ (dst << 40)) ^ seq;
}

// Text that survives an attribute value: no blanks to trim, no newline.
std::string payloadFor(uint64_t seed, size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text(length, 'x');
  uint64_t state = seed;
  for (size_t i = 0; i < length; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t bits = mix64(state);
    for (size_t j = i; j < std::min(length, i + 8); ++j, bits >>= 8) text[j] = alphabet[bits & 63];
  }
  return text;
}

std::string hex(uint64_t v) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(v));
  return buffer;
}

bool parseNumber(const std::string& text, uint64_t& out, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && end != nullptr && *end == '\0';
}

// --- options ---

struct Options {
  double seconds = 60;
  int comms = 4;
  double rate = 2000;  // messages a second, per Comm
  double killEvery = 5;
  double down = 1;
  int spare = 1;  // slots 0..spare-1 are never killed, so their memory shows any growth
  int basePort = 27001;
  size_t maxSize = 64 * 1024;
  double fileEvery = 5;
  size_t fileMiB = 4;
  std::string csv;
  std::string dir;
  bool keep = false;
  uint64_t seed = 0;
  uint64_t maxPeakMiB = 0;    // 0: no bound on a Comm's peak memory
  bool strict = false;        // the unexplained counts fail the run too
  bool acknowledged = false;  // acknowledged delivery on every Comm, both sides
  // A child's own: its slot and incarnation.
  int childId = -1;
  int childInc = 0;
};

void usage() {
  std::puts(
      "msgpass_soak [options]\n"
      "  --seconds N      how long messages are sent (60)\n"
      "  --comms K        Comm processes (4)\n"
      "  --rate M         messages a second per Comm (2000)\n"
      "  --kill-every S   a random Comm is killed every S seconds on average (5); 0: none\n"
      "  --down S         a killed Comm is restarted after about S seconds (1)\n"
      "  --spare N        Comms 0..N-1 are never killed (1)\n"
      "  --base-port P    TCP port of Comm 0; Comm i has P+i (27001)\n"
      "  --max-size B     largest payload (65536)\n"
      "  --file-every S   each Comm sends a file about every S seconds (5); 0: none\n"
      "  --file-mib M     largest file, MiB (4)\n"
      "  --csv FILE       also write the counts as CSV\n"
      "  --dir DIR        work directory for logs and files (a new one under /tmp)\n"
      "  --keep           keep the work directory\n"
      "  --seed N         seed of the kill schedule and the messages (from the clock)\n"
      "  --max-peak-mib M a Comm whose peak memory passes M MiB fails the run (0: none)\n"
      "  --strict         messages lost to a live receiver, or received and also reported,\n"
      "                   fail the run too\n"
      "  --acknowledged   acknowledged delivery on every Comm, sending and receiving");
}

[[noreturn]] void badValue(const std::string& flag, const std::string& text) {
  std::fprintf(stderr, "%s wants a number, not \"%s\"\n", flag.c_str(), text.c_str());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): flags are read before any thread starts
}

// A whole number for `flag`, at most `max`.
uint64_t wholeFlag(const std::string& flag, const std::string& text,
                   uint64_t max = std::numeric_limits<uint64_t>::max()) {
  const auto n = BenchCommon::wholeNumber(text);
  if (!n || *n > max) badValue(flag, text);
  return *n;
}

int smallFlag(const std::string& flag, const std::string& text) {
  return static_cast<int>(wholeFlag(flag, text, std::numeric_limits<int>::max()));
}

double decimalFlag(const std::string& flag, const std::string& text) {
  const auto d = BenchCommon::decimalNumber(text);
  if (!d) badValue(flag, text);
  return *d;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(nowUs());
  BenchCommon::FlagReader flags(argc, argv, [](const std::string& flag) {
    std::fprintf(stderr, "%s needs a value\n", flag.c_str());
    std::exit(2);
  });
  while (flags.next()) {
    const std::string& a = flags.flag();
    const auto next = [&flags] { return flags.value(); };
    if (a == "--seconds") {
      o.seconds = decimalFlag(a, next());
    } else if (a == "--comms") {
      o.comms = smallFlag(a, next());
    } else if (a == "--rate") {
      o.rate = decimalFlag(a, next());
    } else if (a == "--kill-every") {
      o.killEvery = decimalFlag(a, next());
    } else if (a == "--down") {
      o.down = decimalFlag(a, next());
    } else if (a == "--spare") {
      o.spare = smallFlag(a, next());
    } else if (a == "--base-port") {
      o.basePort = smallFlag(a, next());
    } else if (a == "--max-size") {
      o.maxSize = wholeFlag(a, next());
    } else if (a == "--file-every") {
      o.fileEvery = decimalFlag(a, next());
    } else if (a == "--file-mib") {
      o.fileMiB = wholeFlag(a, next());
    } else if (a == "--max-peak-mib") {
      o.maxPeakMiB = wholeFlag(a, next());
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--acknowledged") {
      o.acknowledged = true;
    } else if (a == "--csv") {
      o.csv = next();
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--seed") {
      o.seed = wholeFlag(a, next());
    } else if (a == "--child") {
      o.childId = smallFlag(a, next());
      o.childInc = smallFlag(a, next());
    } else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      usage();
      std::exit(2);
    }
  }
  if (o.comms < 2 || o.basePort < 1024 || o.basePort + o.comms > 32768 || o.rate < 0 ||
      o.maxSize < 1 || o.fileMiB < 1 || o.spare < 0 || o.seconds <= 0) {
    std::fprintf(stderr, "bad options: need 2+ Comms on TCP ports in [1024, 32768)\n");
    std::exit(2);
  }
  return o;
}

std::vector<std::string> childArgs(const Options& o) {
  std::vector<std::string> args = {"--comms",      std::to_string(o.comms),
                                   "--rate",       std::to_string(o.rate),
                                   "--base-port",  std::to_string(o.basePort),
                                   "--max-size",   std::to_string(o.maxSize),
                                   "--file-every", std::to_string(o.fileEvery),
                                   "--file-mib",   std::to_string(o.fileMiB),
                                   "--dir",        o.dir,
                                   "--seed",       std::to_string(o.seed)};
  if (o.acknowledged) args.emplace_back("--acknowledged");
  return args;
}

Endpoint endpointOf(const Options& o, int id) {
  return Endpoint("127.0.0.1", Sockets::servicePort(static_cast<size_t>(o.basePort + id)));
}

std::string logPath(const std::string& dir, int id, int inc) {
  return dir + "/c" + std::to_string(id) + "-" + std::to_string(inc) + ".log";
}

// --- the Comm process ---

// Appends whole lines, one write each: what a kill interrupts is at most the line under way.
class RecordLog {
 public:
  explicit RecordLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~RecordLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;
  bool open() const { return fd_ >= 0; }
  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) writeAll(fd_, buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
  }

 private:
  int fd_;
};

void tell(const std::string& event) {
  writeAll(kEventFd, event + "\n");
}

class CommProcess {
 public:
  explicit CommProcess(const Options& o)
      : o_(o),
        id_(o.childId),
        inc_(o.childInc),
        log_(logPath(o.dir, o.childId, o.childInc)),
        comm_(endpointOf(o, o.childId), "soak" + std::to_string(o.childId)),
        nextSeq_(static_cast<size_t>(o.comms), 1),
        random_(mix64(o.seed ^ (static_cast<uint64_t>(o.childId) << 32) ^
                      static_cast<uint64_t>(o.childInc))) {}

  int run() {
    if (!log_.open()) return 2;
    const std::string own = std::to_string(id_);
    sendDir_ = comm_.setSendFilePath(o_.dir + "/send" + own);
    saveDir_ = comm_.setSaveFilePath(o_.dir + "/save" + own);
    // What an earlier, killed process of this slot left: files it can no longer send, and
    // files it was receiving.
    for (const std::string& dir : {sendDir_, saveDir_}) {
      std::error_code ignored;
      for (const auto& e : fs::directory_iterator(dir, ignored)) fs::remove(e.path(), ignored);
    }
    comm_.onSendFailure([this](const SendFailure& f) {
      uint64_t dst = 0;
      uint64_t seq = 0;
      if (!parseNumber(f.message.value("dst"), dst) || !parseNumber(f.message.value("seq"), seq))
        return;  // an end marker or the own quit
      log_.line("F %llu %llu %d\n", static_cast<unsigned long long>(dst),
                static_cast<unsigned long long>(seq), static_cast<int>(f.error));
    });
    if (o_.acknowledged) {
      SendOptions send;
      send.acknowledged = true;
      comm_.setSendOptions(send);
      ReceiveOptions receive;
      receive.acknowledged = true;
      comm_.setReceiveOptions(receive);
      comm_.onDelivered([this](const Message& m) {
        uint64_t dst = 0;
        uint64_t seq = 0;
        if (!parseNumber(m.value("dst"), dst) || !parseNumber(m.value("seq"), seq)) return;
        log_.line("D %llu %llu %lld\n", static_cast<unsigned long long>(dst),
                  static_cast<unsigned long long>(seq), static_cast<long long>(nowUs()));
      });
    }
    comm_.start();
    if (!comm_.listening()) return kNoListen;
    std::thread receiving([this] { receiveLoop(); });
    tell("ready");
    int status = 0;
    std::string pending;
    for (bool done = false; !done;) {
      char buffer[256];
      const ssize_t n = ::read(kCommandFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(5);  // the controller is gone
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string command = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (command == "go" && !posting_.joinable()) {
          posting_ = std::thread([this] { postLoop(); });
        } else if (command == "drain") {
          drain();
        } else if (command == "exit") {
          status = finish(receiving);
          done = true;
          break;
        }
      }
    }
    return status;
  }

 private:
  Message addressed(int dst, const std::string& command) {
    Message m(endpointOf(o_, dst), endpointOf(o_, id_));
    m.command(command);
    m.attribute("sid", std::to_string(id_));
    m.attribute("sinc", std::to_string(inc_));
    m.attribute("dst", std::to_string(dst));
    return m;
  }

  size_t payloadSize() {
    const size_t kind = random_() % 100;
    size_t low = 1;
    size_t high = std::min<size_t>(256, o_.maxSize);
    if (kind >= 95) {
      low = std::min<size_t>(8193, o_.maxSize);
      high = o_.maxSize;
    } else if (kind >= 70) {
      low = std::min<size_t>(257, o_.maxSize);
      high = std::min<size_t>(8192, o_.maxSize);
    }
    return low + random_() % (high - low + 1);
  }

  int pickDestination() {
    const int other = static_cast<int>(random_() % static_cast<uint64_t>(o_.comms - 1));
    return other >= id_ ? other + 1 : other;
  }

  void postMessage(int dst) {
    const uint64_t seq = nextSeq_[static_cast<size_t>(dst)]++;
    const std::string payload =
        payloadFor(streamSeed(static_cast<uint64_t>(id_), static_cast<uint64_t>(inc_),
                              static_cast<uint64_t>(dst), seq),
                   payloadSize());
    Message m = addressed(dst, "soak");
    m.attribute("seq", std::to_string(seq));
    m.attribute("sum",
                hex(hashBytes(payload.data(), payload.size(),
                              streamSeed(static_cast<uint64_t>(id_), static_cast<uint64_t>(inc_),
                                         static_cast<uint64_t>(dst), seq))));
    m.attribute("payload", payload);
    log_.line("P %d %llu %zu %lld\n", dst, static_cast<unsigned long long>(seq), payload.size(),
              static_cast<long long>(nowUs()));
    comm_.postMessage(std::move(m));
  }

  void postFile(int dst) {
    const uint64_t seq = nextSeq_[static_cast<size_t>(dst)]++;
    const size_t low = std::min<size_t>(1 << 20, o_.fileMiB << 20);
    const size_t size = low + random_() % ((o_.fileMiB << 20) - low + 1);
    std::string bytes(size, '\0');
    uint64_t state = random_();
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t word = mix64(state += 0x9e3779b97f4a7c15ull);
      std::memcpy(&bytes[i], &word, std::min<size_t>(8, size - i));
    }
    const std::string name = "f" + std::to_string(id_) + "-" + std::to_string(inc_) + "-" +
                             std::to_string(dst) + "-" + std::to_string(seq) + ".bin";
    const std::string path = sendDir_ + "/" + name;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) return;
    }
    sent_.push_back({Clock::now(), path});
    Message m = addressed(dst, "soakFile");
    m.attribute("seq", std::to_string(seq));
    m.attribute("fsize", std::to_string(size));
    m.attribute("fsum", hex(hashBytes(bytes.data(), bytes.size(), seq)));
    m.file(name);
    log_.line("Q %d %llu %zu %lld\n", dst, static_cast<unsigned long long>(seq), size,
              static_cast<long long>(nowUs()));
    comm_.postMessage(std::move(m));
    // A file is sent or reported within seconds (connect and write time-outs); older ones go.
    while (!sent_.empty() && Clock::now() - sent_.front().first > std::chrono::seconds(60)) {
      std::error_code ignored;
      fs::remove(sent_.front().second, ignored);
      sent_.pop_front();
    }
  }

  void postLoop() {
    const Clock::time_point began = Clock::now();
    Clock::time_point nextFile = began + fileInterval();
    uint64_t posted = 0;
    while (!stopPosting_.load()) {
      const Clock::time_point now = Clock::now();
      const double elapsed = std::chrono::duration<double>(now - began).count();
      const uint64_t due = static_cast<uint64_t>(elapsed * o_.rate);
      for (int burst = 0; posted < due && burst < 256; ++burst, ++posted)
        postMessage(pickDestination());
      if (o_.fileEvery > 0 && now >= nextFile) {
        postFile(pickDestination());
        nextFile = now + fileInterval();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Clock::duration fileInterval() {
    const double s = o_.fileEvery * (0.5 + static_cast<double>(random_() % 1000) / 1000.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  // Stops posting, then closes every stream with an end marker: a receiver that has it has
  // had everything its sender will ever deliver to it.
  void drain() {
    if (drained_) return;
    drained_ = true;
    stopPosting_ = true;
    if (posting_.joinable()) posting_.join();
    for (int dst = 0; dst < o_.comms; ++dst) {
      if (dst != id_) comm_.postMessage(addressed(dst, "soakEnd"));
    }
  }

  // The receiving thread ends on the quit it gets from this process itself. Bounded: a
  // shutdown that overruns ends the process with kStuck, and the controller counts it.
  int finish(std::thread& receiving) {
    drain();
    Message quit = addressed(id_, "soakQuit");
    comm_.postMessage(quit);
    {
      std::unique_lock<std::mutex> lock(doneMutex_);
      if (!doneCv_.wait_for(lock, std::chrono::seconds(10), [this] { return received_; })) {
        std::fprintf(stderr, "soak %d: own quit not received in 10 s\n", id_);
        _exit(kStuck);
      }
    }
    receiving.join();
    comm_.stop();
    return 0;
  }

  void receiveLoop() {
    for (;;) {
      Message m = comm_.getMessage();
      const std::string command = m.command();
      if (command == "soakQuit" && m.value("sid") == std::to_string(id_)) break;
      if (command == "soakEnd") {
        tell("E " + m.value("sid"));
      } else if (!m.file().empty()) {
        checkFile(m);
      } else {
        checkMessage(m);
      }
    }
    std::lock_guard<std::mutex> lock(doneMutex_);
    received_ = true;
    doneCv_.notify_all();
  }

  // Status 0 intact, 1 checksum or length differs, 2 fields missing, 3 addressed elsewhere.
  void checkMessage(const Message& m) {
    uint64_t sid = 0, sinc = 0, dst = 0, seq = 0, sum = 0;
    int status = 0;
    if (m.command() != "soak" || !parseNumber(m.value("sid"), sid) ||
        !parseNumber(m.value("sinc"), sinc) || !parseNumber(m.value("dst"), dst) ||
        !parseNumber(m.value("seq"), seq) || !parseNumber(m.value("sum"), sum, 16) ||
        !m.containsKey("payload")) {
      status = 2;
    } else if (dst != static_cast<uint64_t>(id_)) {
      status = 3;
    } else {
      const std::string payload = m.value("payload");
      if (hashBytes(payload.data(), payload.size(), streamSeed(sid, sinc, dst, seq)) != sum)
        status = 1;
    }
    log_.line("R %llu %llu %llu %d %lld\n", static_cast<unsigned long long>(sid),
              static_cast<unsigned long long>(sinc), static_cast<unsigned long long>(seq), status,
              static_cast<long long>(nowUs()));
  }

  // Status 0 intact, 1 differs, 2 cut short (its last header was not the end), 3 fields missing
  // or not saved.
  void checkFile(const Message& m) {
    uint64_t sid = 0, sinc = 0, seq = 0, size = 0, sum = 0;
    int status = 0;
    const std::string path = saveDir_ + "/" + m.file();
    if (!parseNumber(m.value("sid"), sid) || !parseNumber(m.value("sinc"), sinc) ||
        !parseNumber(m.value("seq"), seq) || !parseNumber(m.value("fsize"), size) ||
        !parseNumber(m.value("fsum"), sum, 16)) {
      status = 3;
    } else if (m.contentLength() != 0) {
      status = 2;
    } else {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.is_open()) {
        status = 3;
      } else if (bytes.size() != size || hashBytes(bytes.data(), bytes.size(), seq) != sum) {
        status = 1;
      }
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    log_.line("G %llu %llu %llu %d %lld\n", static_cast<unsigned long long>(sid),
              static_cast<unsigned long long>(sinc), static_cast<unsigned long long>(seq), status,
              static_cast<long long>(nowUs()));
  }

  const Options& o_;
  const int id_;
  const int inc_;
  RecordLog log_;
  Comm comm_;
  std::string sendDir_;
  std::string saveDir_;
  std::vector<uint64_t> nextSeq_;  // poster's thread (drain joins it first)
  std::mt19937_64 random_;
  std::deque<std::pair<Clock::time_point, std::string>> sent_;
  std::atomic<bool> stopPosting_{false};
  bool drained_ = false;
  std::thread posting_;
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool received_ = false;
};

// Started to die with the controller, whatever ends it (BenchCommon::startSelf).
int runChild(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);  // a ^C is the controller's to handle
  CommProcess process(o);
  return process.run();
}

// --- the controller ---

struct Incarnation {
  int id = 0;
  int inc = 0;
  pid_t pid = -1;
  int eventFd = -1;
  int commandFd = -1;
  std::string events;
  bool ready = false;
  bool going = false;
  bool alive = false;
  int64_t started = 0;
  int64_t ended = 0;   // when it was seen to end
  int64_t killed = 0;  // when we sent SIGKILL in the run, 0 when not
  int64_t seen = 0;    // when its memory was last read: it was alive then
  bool crashed = false;
  bool hung = false;
  bool noListen = false;
  int status = 0;
  std::set<int> ends;  // slots whose end marker it received
  size_t hwmKiB = 0;
  size_t rssEarlyKiB = 0;  // the first sample at least 10 s after its start
  size_t rssLastKiB = 0;
};

volatile sig_atomic_t interrupted = 0;

class Controller {
 public:
  explicit Controller(Options& o) : o_(o), random_(o.seed) {}

  ~Controller() {
    abandoning_ = true;
    for (auto& c : incs_) {
      if (c.alive) {
        ::kill(c.pid, SIGKILL);
        reap(c, true);
      }
    }
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // False when the run could not be carried out.
  bool run() {
    runStart_ = nowUs();
    if (!waitAllReady(15)) return false;
    for (auto& c : incs_) go(c);
    const int64_t runEnd = runStart_ + static_cast<int64_t>(o_.seconds * 1e6);
    int64_t nextKill = o_.killEvery > 0 ? nowUs() + jitter(o_.killEvery) : INT64_MAX;
    std::multimap<int64_t, int> restarts;  // when, slot
    while (nowUs() < runEnd && !interrupted) {
      service(100, true);
      const int64_t now = nowUs();
      for (auto& c : incs_) {
        if (c.alive && c.ready && !c.going) go(c);
        // A restart that never got ready is cut, and its slot tried again.
        if (c.alive && !c.ready && !c.hung && now - c.started > 15'000'000) {
          std::fprintf(stderr, "soak: Comm %d.%d not ready after 15 s, killed\n", c.id, c.inc);
          c.hung = true;
          ::kill(c.pid, SIGKILL);
        }
      }
      for (int id : slotsToRestart_) restarts.emplace(now + jitter(o_.down), id);
      slotsToRestart_.clear();
      while (!restarts.empty() && restarts.begin()->first <= now) {
        spawn(restarts.begin()->second);
        restarts.erase(restarts.begin());
      }
      if (now >= nextKill) {
        killOne();
        nextKill = now + jitter(o_.killEvery);
      }
    }
    runEnded_ = nowUs();
    // Every slot live again, then the streams are closed and the processes stopped.
    if (!waitAllReady(15)) return false;
    for (auto& c : incs_) {
      if (c.alive && !c.going) go(c);
    }
    for (auto& c : incs_) {
      if (c.alive) command(c, "drain");
    }
    waitFor(30, [this] {
      for (auto& c : incs_) {
        if (c.alive && static_cast<int>(c.ends.size()) < o_.comms - 1) return false;
      }
      return true;
    });
    for (auto& c : incs_) {
      if (c.alive && static_cast<int>(c.ends.size()) < o_.comms - 1) {
        std::fprintf(stderr, "soak: Comm %d.%d had %zu of %d end markers after 30 s\n", c.id, c.inc,
                     c.ends.size(), o_.comms - 1);
      }
    }
    stopping_ = true;
    for (auto& c : incs_) {
      if (c.alive) command(c, "exit");
    }
    waitFor(30, [this] {
      return std::none_of(incs_.begin(), incs_.end(), [](const auto& c) { return c.alive; });
    });
    for (auto& c : incs_) {
      if (c.alive) {
        std::fprintf(stderr, "soak: Comm %d.%d did not exit within 30 s, killed\n", c.id, c.inc);
        c.hung = true;
        ::kill(c.pid, SIGKILL);
        reap(c, true);
      }
    }
    return true;
  }

  const std::vector<Incarnation>& incarnations() const { return incs_; }
  int64_t runStart() const { return runStart_; }
  int64_t runEnded() const { return runEnded_; }

 private:
  int64_t jitter(double seconds) {
    std::uniform_real_distribution<double> d(0.5, 1.5);
    return static_cast<int64_t>(seconds * d(random_) * 1e6);
  }

  Incarnation* current(int id) {
    for (auto& c : incs_) {
      if (c.id == id && c.alive) return &c;
    }
    return nullptr;
  }

  void spawn(int id) {
    int events[2];
    int commands[2];
    if (::pipe2(events, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0) {
      std::perror("soak: pipe2");
      return;
    }
    Incarnation c;
    c.id = id;
    c.inc = ++lastInc_[id];
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words = {self};
    for (auto& w : childArgs(o_)) words.push_back(w);
    words.insert(words.end(), {"--child", std::to_string(id), std::to_string(c.inc)});
    const std::string out =
        o_.dir + "/c" + std::to_string(id) + "-" + std::to_string(c.inc) + ".out";
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    c.pid = in < 0 || output < 0 ? -1
                                 : BenchCommon::startSelf(words,
                                                          {{kEventFd, events[1]},
                                                           {kCommandFd, commands[0]},
                                                           {0, in},
                                                           {1, output},
                                                           {2, output}},
                                                          true);
    if (in >= 0) ::close(in);
    if (output >= 0) ::close(output);
    ::close(events[1]);
    ::close(commands[0]);
    if (c.pid < 0) {
      std::fprintf(stderr, "soak: cannot start %s\n", self.c_str());
      ::close(events[0]);
      ::close(commands[1]);
      return;
    }
    c.eventFd = events[0];
    c.commandFd = commands[1];
    c.alive = true;
    c.started = nowUs();
    incs_.push_back(std::move(c));
  }

  void command(Incarnation& c, const std::string& text) {
    if (c.commandFd < 0) return;
    const std::string line = text + "\n";
    // A child that died makes this fail with EPIPE; SIGPIPE is ignored.
    writeAll(c.commandFd, line);
  }

  void go(Incarnation& c) {
    command(c, "go");
    c.going = true;
  }

  void killOne() {
    std::vector<Incarnation*> candidates;
    for (auto& c : incs_) {
      if (c.alive && c.ready && c.id >= o_.spare) candidates.push_back(&c);
    }
    if (candidates.empty()) return;
    Incarnation& c = *candidates[random_() % candidates.size()];
    sample(c);
    c.killed = nowUs();
    ::kill(c.pid, SIGKILL);
    ++kills_;
  }

  void sample(Incarnation& c) {
    const BenchCommon::ProcMemory m = BenchCommon::memoryOf(c.pid);
    if (m.rssKiB == 0) return;
    c.seen = nowUs();
    c.hwmKiB = std::max(c.hwmKiB, m.hwmKiB);
    c.rssLastKiB = m.rssKiB;
    if (c.rssEarlyKiB == 0 && nowUs() - c.started >= 10'000'000) c.rssEarlyKiB = m.rssKiB;
  }

  // Reads events, reaps ended processes and samples memory, waiting at most `ms`.
  void service(int ms, bool restartEnded) {
    std::vector<pollfd> fds;
    std::vector<Incarnation*> owners;
    for (auto& c : incs_) {
      if (c.eventFd >= 0) {
        fds.push_back({c.eventFd, POLLIN, 0});
        owners.push_back(&c);
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), ms);
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Incarnation& c = *owners[i];
      char buffer[4096];
      const ssize_t n = ::read(c.eventFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(c.eventFd);
        c.eventFd = -1;
        continue;
      }
      c.events.append(buffer, static_cast<size_t>(n));
      for (size_t eol; (eol = c.events.find('\n')) != std::string::npos;) {
        const std::string line = c.events.substr(0, eol);
        c.events.erase(0, eol + 1);
        if (line == "ready") c.ready = true;
        if (line.rfind("E ", 0) == 0) c.ends.insert(std::atoi(line.c_str() + 2));
      }
    }
    const int64_t now = nowUs();
    const bool sampling = now - lastSample_ >= 500'000;
    if (sampling) lastSample_ = now;
    for (auto& c : incs_) {
      if (!c.alive) continue;
      if (sampling) sample(c);
      reap(c, false);
      if (!c.alive && restartEnded) slotsToRestart_.push_back(c.id);
    }
  }

  // True when the process had ended on its own (not by our kill in the run).
  bool reap(Incarnation& c, bool block) {
    int status = 0;
    if (!BenchCommon::reapChild(c.pid, status, block)) return false;
    c.alive = false;
    c.ended = nowUs();
    c.status = status;
    if (c.commandFd >= 0) ::close(c.commandFd);
    c.commandFd = -1;
    if (c.eventFd >= 0) ::close(c.eventFd);
    c.eventFd = -1;
    if (c.killed || c.hung || abandoning_) return false;
    const bool clean = stopping_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoListen) {
      c.noListen = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kStuck) {
      c.hung = true;
    } else {
      c.crashed = true;
      std::fprintf(stderr, "soak: Comm %d.%d ended on its own: %s %d (see %s/c%d-%d.out)\n", c.id,
                   c.inc, WIFSIGNALED(status) ? "signal" : "status",
                   WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), o_.dir.c_str(),
                   c.id, c.inc);
    }
    return true;
  }

  template <typename Done>
  bool waitFor(double seconds, Done done) {
    const int64_t until = nowUs() + static_cast<int64_t>(seconds * 1e6);
    while (!done()) {
      if (nowUs() >= until || interrupted) return false;
      service(50, false);
    }
    return true;
  }

  // Starts the slots that have no process and waits until every one listens; a start that
  // fails is tried again at once.
  bool waitAllReady(double seconds) {
    const int64_t until = nowUs() + static_cast<int64_t>(seconds * 1e6);
    bool all = false;
    while (!all && nowUs() < until && !interrupted) {
      slotsToRestart_.clear();
      for (int id = 0; id < o_.comms; ++id) {
        if (current(id) == nullptr) spawn(id);
      }
      service(50, false);
      all = true;
      for (int id = 0; id < o_.comms; ++id) {
        const Incarnation* c = current(id);
        if (c == nullptr || !c->ready) all = false;
      }
    }
    if (interrupted) {
      std::fprintf(stderr, "soak: interrupted\n");
    } else if (!all) {
      std::fprintf(stderr, "soak: not every Comm was listening within %.0f s\n", seconds);
    }
    return all;
  }

 public:
  int kills_ = 0;

 private:
  Options& o_;
  std::mt19937_64 random_;
  std::vector<Incarnation> incs_;
  std::map<int, int> lastInc_;
  std::vector<int> slotsToRestart_;
  int64_t runStart_ = 0;
  int64_t runEnded_ = 0;
  int64_t lastSample_ = 0;
  bool stopping_ = false;
  bool abandoning_ = false;  // the run is over or given up: what remains is killed
};

// --- the accounting ---

struct Posted {
  int64_t posted = 0;  // 0: no such message was posted
  int64_t firstReceived = 0;
  int rinc = 0;      // the receiver incarnation that first took it
  int lastRinc = 0;  // the one that took it last
  uint16_t receptions = 0;
  bool file = false;
  bool reported = false;
  bool acknowledged = false;
  bool cut = false;  // a file whose notice came cut short
};

struct Kind {
  uint64_t posted = 0, received = 0, reported = 0, lostAtReceiverKill = 0, lostWithSender = 0,
           lostLive = 0, receivedAndReported = 0, duplicated = 0, reordered = 0, corrupted = 0,
           cutShort = 0, receivedAgain = 0, acknowledgedAndReported = 0;
};

struct Tally {
  Kind messages;
  Kind files;
  std::map<int, uint64_t> reportsByError;
  int started = 0, killed = 0, crashed = 0, hung = 0, noListen = 0;
  size_t hwmMax = 0, hwmSum = 0;
  std::string growth;  // rss of the never-killed slots
  std::vector<std::string> faults;
  std::vector<std::string> unexplained;
};

using StreamKey = std::tuple<int, int, int>;  // sender id, sender incarnation, receiver id

template <typename Each>
void eachRecord(const std::string& path, Each each) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != ' ') continue;
    uint64_t f[5] = {0, 0, 0, 0, 0};
    std::istringstream fields(line.substr(2));
    int n = 0;
    while (n < 5 && fields >> f[n]) ++n;
    each(line[0], f, n);
  }
}

Tally account(const Options& o, const Controller& controller) {
  Tally t;
  const auto& incs = controller.incarnations();
  std::map<std::pair<int, int>, const Incarnation*> byInc;
  // A kill takes effect some time between the signal and the reaping: a message posted in
  // between can still be taken by the dying process's kernel.
  std::map<int, std::vector<std::pair<int64_t, int64_t>>> killsOf;
  for (const auto& c : incs) {
    byInc[{c.id, c.inc}] = &c;
    if (c.killed) killsOf[c.id].emplace_back(c.killed, c.ended);
    // A crash or a hang is a fault of its own; its losses are counted like a kill's.
    if (!c.killed && (c.crashed || c.hung))
      killsOf[c.id].emplace_back(std::max(c.seen, c.started), c.ended);
  }
  std::map<StreamKey, std::vector<Posted>> streams;
  auto entry = [&](int sid, int sinc, int dst, uint64_t seq) -> Posted* {
    if (seq == 0 || seq > (1u << 26)) return nullptr;
    auto& v = streams[{sid, sinc, dst}];
    if (v.size() < seq) v.resize(seq);
    return &v[seq - 1];
  };
  // What was posted and reported.
  for (const auto& c : incs) {
    eachRecord(logPath(o.dir, c.id, c.inc), [&](char type, const uint64_t* f, int n) {
      if ((type == 'P' || type == 'Q') && n >= 4) {
        if (Posted* p = entry(c.id, c.inc, static_cast<int>(f[0]), f[1])) {
          p->posted = static_cast<int64_t>(f[3]);
          p->file = type == 'Q';
        }
      } else if (type == 'F' && n >= 3) {
        if (Posted* p = entry(c.id, c.inc, static_cast<int>(f[0]), f[1])) {
          p->reported = true;
          ++t.reportsByError[static_cast<int>(f[2])];
        }
      } else if (type == 'D' && n >= 2) {
        if (Posted* p = entry(c.id, c.inc, static_cast<int>(f[0]), f[1])) p->acknowledged = true;
      }
    });
  }
  // What was received, in each receiver's order.
  for (const auto& c : incs) {
    std::map<std::pair<int, int>, uint64_t> highest;  // sender (id, inc) -> highest seq taken
    eachRecord(logPath(o.dir, c.id, c.inc), [&](char type, const uint64_t* f, int n) {
      if ((type != 'R' && type != 'G') || n < 5) return;
      Kind& k = type == 'G' ? t.files : t.messages;
      const int status = static_cast<int>(f[3]);
      const bool cut = type == 'G' && status == 2;
      if (status != 0 && !cut) {
        ++k.corrupted;
        return;
      }
      const auto it = streams.find({static_cast<int>(f[0]), static_cast<int>(f[1]), c.id});
      Posted* p = it != streams.end() && f[2] >= 1 && f[2] <= it->second.size()
                      ? &it->second[f[2] - 1]
                      : nullptr;
      if (p == nullptr || p->posted == 0 || p->file != (type == 'G')) {
        ++k.corrupted;  // matches nothing that was posted
        return;
      }
      uint64_t& high = highest[{static_cast<int>(f[0]), static_cast<int>(f[1])}];
      // Acknowledged, a restarted receiver may take again what an earlier incarnation took.
      const bool again = p->receptions > 0 && p->lastRinc != c.inc && o.acknowledged;
      p->lastRinc = c.inc;
      if (again) {
        ++k.receivedAgain;
        if (f[2] < high) ++k.reordered;
        high = std::max(high, f[2]);
        return;
      }
      if (p->receptions++ > 0) {
        ++k.duplicated;
        return;
      }
      p->firstReceived = static_cast<int64_t>(f[4]);
      p->rinc = c.inc;
      p->cut = cut;
      if (f[2] < high) ++k.reordered;
      high = std::max(high, f[2]);
    });
  }
  // Each posted one's fate.
  for (auto& [key, v] : streams) {
    const auto [sid, sinc, dst] = key;
    const Incarnation* sender = byInc[{sid, sinc}];
    const int64_t senderEnd = sender->killed ? sender->killed : sender->ended;
    const auto& receiverKills = killsOf[dst];
    int64_t nextReceived = 0;  // of the next message in the stream that was received
    for (size_t i = v.size(); i-- > 0;) {
      const Posted& p = v[i];
      if (p.posted == 0) continue;
      Kind& k = p.file ? t.files : t.messages;
      ++k.posted;
      if (p.acknowledged && p.reported) ++k.acknowledgedAndReported;
      if (p.receptions > 0) {
        ++k.received;
        if (p.cut) ++k.cutShort;
        if (p.reported) ++k.receivedAndReported;
        nextReceived = p.firstReceived;
        continue;
      }
      if (p.reported) {
        ++k.reported;
        continue;
      }
      const int64_t horizon = nextReceived ? nextReceived : senderEnd;
      const bool receiverKilled = std::any_of(
          receiverKills.begin(), receiverKills.end(),
          [&](const auto& kill) { return kill.second >= p.posted && kill.first <= horizon; });
      // Acknowledged, only what the receiver said it had queued can die with it; the rest is
      // sent again to its next incarnation.
      if (receiverKilled && (!o.acknowledged || p.acknowledged)) {
        ++k.lostAtReceiverKill;
      } else if (sender->killed && nextReceived == 0) {
        ++k.lostWithSender;
      } else {
        ++k.lostLive;
      }
    }
  }
  // Processes and memory.
  std::map<int, size_t> slotHwm;
  for (const auto& c : incs) {
    ++t.started;
    if (c.killed) ++t.killed;
    if (c.crashed) ++t.crashed;
    if (c.hung) ++t.hung;
    if (c.noListen) ++t.noListen;
    slotHwm[c.id] = std::max(slotHwm[c.id], c.hwmKiB);
    t.hwmMax = std::max(t.hwmMax, c.hwmKiB);
    if (c.id < o.spare && c.rssEarlyKiB != 0) {
      if (!t.growth.empty()) t.growth += ", ";
      t.growth += "Comm " + std::to_string(c.id) + " " + std::to_string(c.rssEarlyKiB) + " -> " +
                  std::to_string(c.rssLastKiB) + " KiB";
    }
  }
  for (const auto& [id, hwm] : slotHwm) t.hwmSum += hwm;
  for (const Kind* k : {&t.messages, &t.files}) {
    const std::string what = k == &t.messages ? "messages" : "files";
    if (k->duplicated) t.faults.push_back(what + " duplicated");
    if (k->reordered) t.faults.push_back(what + " reordered");
    if (k->corrupted) t.faults.push_back(what + " corrupted");
    if (k->acknowledgedAndReported) t.faults.push_back(what + " acknowledged and also reported");
  }
  for (const Kind* k : {&t.messages, &t.files}) {
    const std::string what = k == &t.messages ? "messages" : "files";
    if (k->lostLive) t.unexplained.push_back(what + " lost to a live receiver");
    if (k->receivedAndReported) t.unexplained.push_back(what + " received and also reported");
  }
  if (t.crashed) t.faults.push_back("Comm processes crashed");
  if (t.hung) t.faults.push_back("Comm processes hung");
  if (o.maxPeakMiB != 0 && t.hwmMax > o.maxPeakMiB * 1024)
    t.faults.push_back("peak memory beyond " + std::to_string(o.maxPeakMiB) + " MiB");
  return t;
}

// One line per process, for reading the logs by hand: slot, incarnation, pid, start, kill
// (0: none), end, wait status, in steady-clock microseconds like the records.
void writeTimeline(const Options& o, const Controller& controller) {
  std::ofstream out(o.dir + "/timeline.txt");
  for (const auto& c : controller.incarnations())
    out << c.id << ' ' << c.inc << ' ' << c.pid << ' ' << c.started << ' ' << c.killed << ' '
        << c.ended << ' ' << c.status << (c.crashed ? " crashed" : "") << (c.hung ? " hung" : "")
        << '\n';
}

const char* errorName(int code) {
  return toString(static_cast<SendError>(code));
}

void report(const Options& o, const Controller& c, const Tally& t) {
  struct Row {
    std::string name;
    uint64_t messages;
    uint64_t files;
  };
  const Kind& m = t.messages;
  const Kind& f = t.files;
  std::vector<Row> rows = {
      {"posted", m.posted, f.posted},
      {"received", m.received, f.received},
      {"  of them cut short (file)", m.cutShort, f.cutShort},
      {"reported failed (onSendFailure)", m.reported, f.reported},
      {"lost in flight, receiver killed", m.lostAtReceiverKill, f.lostAtReceiverKill},
      {"lost with a killed sender", m.lostWithSender, f.lostWithSender},
      {"lost to a live receiver", m.lostLive, f.lostLive},
      {"received and also reported", m.receivedAndReported, f.receivedAndReported},
      {"duplicated", m.duplicated, f.duplicated},
      {"reordered", m.reordered, f.reordered},
      {"corrupted", m.corrupted, f.corrupted},
  };
  if (o.acknowledged) {
    rows[4].name = "lost acknowledged, receiver killed";
    rows.insert(rows.begin() + 9,
                {"received again after a restart", m.receivedAgain, f.receivedAgain});
    rows.push_back(
        {"acknowledged and also reported", m.acknowledgedAndReported, f.acknowledgedAndReported});
  }
  const double ran = static_cast<double>(c.runEnded() - c.runStart()) / 1e6;
  std::printf(
      "msgpass_soak: %.0f s, %d Comms, %.0f msg/s each, a kill every ~%.1f s, down ~%.1f s, "
      "seed %llu%s\n",
      ran, o.comms, o.rate, o.killEvery, o.down, static_cast<unsigned long long>(o.seed),
      o.acknowledged ? ", acknowledged" : "");
  std::printf("%-34s %12s %8s\n", "", "messages", "files");
  for (const Row& r : rows)
    std::printf("%-34s %12llu %8llu\n", r.name.c_str(), static_cast<unsigned long long>(r.messages),
                static_cast<unsigned long long>(r.files));
  std::string errors;
  for (const auto& [code, n] : t.reportsByError)
    errors += std::string(errors.empty() ? "" : ", ") + errorName(code) + " " + std::to_string(n);
  std::printf("%-34s %s\n", "reports by error", errors.empty() ? "none" : errors.c_str());
  std::printf("%-34s %d started, %d killed, %d crashed, %d hung, %d could not listen\n",
              "Comm processes", t.started, t.killed, t.crashed, t.hung, t.noListen);
  std::printf("%-34s %zu KiB max, %zu KiB sum of the %d Comms' peaks\n", "peak memory (VmHWM)",
              t.hwmMax, t.hwmSum, o.comms);
  if (!t.growth.empty())
    std::printf("%-34s %s\n", "resident, never killed (10 s, end)", t.growth.c_str());
  std::string faults;
  for (const auto& s : t.faults) faults += (faults.empty() ? "" : "; ") + s;
  std::printf("%-34s %s\n", "faults", faults.empty() ? "none" : faults.c_str());
  std::string odd;
  for (const auto& s : t.unexplained) odd += (odd.empty() ? "" : "; ") + s;
  if (!odd.empty()) std::printf("%-34s %s\n", "unexplained", odd.c_str());

  if (o.csv.empty()) return;
  std::ofstream csv(o.csv);
  csv << "figure,messages,files\n";
  for (const Row& r : rows) {
    std::string name = r.name.substr(r.name.find_first_not_of(' '));
    std::replace(name.begin(), name.end(), ',', ';');
    csv << name << ',' << r.messages << ',' << r.files << '\n';
  }
  for (const auto& [code, n] : t.reportsByError)
    csv << "reported " << errorName(code) << ',' << n << ",\n";
  csv << "seconds," << ran << ",\ncomms," << o.comms << ",\nrate per comm," << o.rate << ",\n"
      << "processes started," << t.started << ",\nprocesses killed," << t.killed << ",\n"
      << "processes crashed," << t.crashed << ",\nprocesses hung," << t.hung << ",\n"
      << "peak memory max KiB," << t.hwmMax << ",\npeak memory sum KiB," << t.hwmSum << ",\n";
  if (!csv) std::fprintf(stderr, "soak: could not write %s\n", o.csv.c_str());
}

void onInterrupt(int) {
  interrupted = 1;
}

int runController(Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, onInterrupt);
  ::signal(SIGTERM, onInterrupt);
  bool madeDir = false;
  if (o.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "msgpass-soak-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("soak: mkdtemp");
      return 2;
    }
    o.dir = pattern;
    madeDir = true;
  } else {
    std::error_code error;
    fs::create_directories(o.dir, error);
    for (const auto& e : fs::directory_iterator(o.dir, error)) {
      if (e.path().extension() == ".log") fs::remove(e.path(), error);
    }
  }
  o.dir = fs::absolute(o.dir).string();
  bool ran = false;
  Tally tally;
  {
    Controller controller(o);
    ran = controller.run();
    writeTimeline(o, controller);
    if (ran) {
      tally = account(o, controller);
      report(o, controller, tally);
    }
  }
  if (!o.keep && madeDir && ran && tally.faults.empty() && tally.unexplained.empty()) {
    std::error_code ignored;
    fs::remove_all(o.dir, ignored);
  } else {
    std::printf("logs kept in %s\n", o.dir.c_str());
  }
  if (!ran) return 2;
  return tally.faults.empty() && (!o.strict || tally.unexplained.empty()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  if (o.childId >= 0) return runChild(o);
  return runController(o);
}
