/*
 * Runs caller-supplied workloads in warm-up rounds that grow the operation count, then repeats one
 * fixed count and reports the median and extremes as text lines on the results descriptor. Each
 * run sits between arming and disarming a process-wide watchdog, and setup errors end the process
 * through fail instead of returning codes. Around that core are helpers for free ports, test
 * messages, /proc figures, file hashing, counting texts in a byte stream and raw loopback TCP. The
 * settings and the case registry are function-local statics, so static objects elsewhere can use
 * them before main.
 */
#include "bench/Harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/common/Child.h"
#include "bench/common/ProcMemory.h"
#include "bench/common/Watchdog.h"
#include "sockets/Socket.h"
#include "support/SystemError.h"

namespace Bench {

using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

namespace {

int resultFd() {
  return settings().resultFd;
}

void writeLine(const std::string& line) {
  BenchCommon::writeAll(resultFd(), line + "\n");
}

// Clamping happens in double, before the cast, so a huge estimate cannot overflow size_t. Rounding
// then goes up, so the result can pass maxCount: with maxCount 1000 and multipleOf 300, a count of
// 1000 becomes 1200. multipleOf must not be 0.
size_t roundCount(double count, const Plan& plan) {
  const double bounded =
      std::clamp(count, static_cast<double>(plan.minCount), static_cast<double>(plan.maxCount));
  const size_t m = plan.multipleOf;
  const size_t rounded = (static_cast<size_t>(bounded) + m - 1) / m * m;
  return std::max(rounded, m);
}

}  // namespace

// Plan copies its defaults from here when it is constructed, so a change made later does not reach
// a Plan that already exists.
Settings& settings() {
  static Settings values;
  return values;
}

void armDeadline(double seconds, const std::string& what) {
  char deadline[64];
  std::snprintf(deadline, sizeof deadline, "%.0f", seconds);
  BenchCommon::Watchdog::instance().arm(
      seconds,
      "msgpass_bench: " + what + " did not finish within its deadline of " + deadline + " s");
}

void disarmDeadline() {
  BenchCommon::Watchdog::instance().disarm();
}

// _exit skips static destructors and atexit handlers, so other threads may still be running when
// this is called. It flushes no stdio buffers either, hence the explicit fflush.
void fail(const std::string& why) {
  std::fprintf(stderr, "msgpass_bench: %s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

double percentile(std::vector<double> values, double fraction) {
  // Without this, size() - 1 would wrap around for an empty vector.
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(position);
  // Reached for a fraction of 1 or a single value, where values[below + 1] would lie past the end.
  if (below + 1 >= values.size()) return values.back();
  const double weight = position - static_cast<double>(below);
  return values[below] * (1 - weight) + values[below + 1] * weight;
}

Outcome measure(const std::string& label, const Plan& plan, const Run& run) {
  size_t count = roundCount(static_cast<double>(plan.firstCount), plan);
  double seconds = 0;
  // Warm-up runs grow the count until one lasts long enough to size the repeats from. The
  // first never sizes them: it also pays for connecting and for first-touch allocations.
  for (int round = 0;; ++round) {
    armDeadline(plan.deadlineSeconds, label + " (warm-up)");
    seconds = run(count, false);
    disarmDeadline();
    // The count stays as it was, so the second round repeats the first one's size and gives the
    // first usable timing.
    if (round == 0) continue;
    // A quarter of the target is long enough to extrapolate from: 0.0625 s for a target of 0.25 s.
    // The round limit ends the loop even if the runs stay short.
    if (seconds >= plan.targetSeconds / 4 || count >= plan.maxCount || round >= 12) break;
    // Growth per round is held between 2 and 16 times, since a very short run is a poor predictor.
    // With a target of 0.25 s, 256 operations in 0.01 s suggest a factor of 25, but the next round
    // uses 4096.
    const double scale = seconds > 0 ? std::clamp(plan.targetSeconds / seconds, 2.0, 16.0) : 16;
    count = roundCount(static_cast<double>(count) * scale, plan);
  }
  const double perOperation = seconds / static_cast<double>(count);
  // Extrapolates from the last warm-up: 4096 operations in 0.1 s give 10240 for a target of 0.25
  // s. A time of 0 falls back to maxCount.
  const size_t sized = roundCount(
      perOperation > 0 ? plan.targetSeconds / perOperation : static_cast<double>(plan.maxCount),
      plan);
  return measureFixed(label, sized, 0, plan, run);
}

// Takes only the deadline and the number of repeats from the plan; the count is used as given,
// without clamping or rounding. The run function learns from its second argument whether its
// figures count.
Outcome measureFixed(const std::string& label, size_t count, int warmups, const Plan& plan,
                     const Run& run) {
  for (int i = 0; i < warmups; ++i) {
    armDeadline(plan.deadlineSeconds, label + " (warm-up)");
    run(count, false);
    disarmDeadline();
  }
  Outcome outcome;
  outcome.count = count;
  for (int i = 0; i < plan.repeats; ++i) {
    armDeadline(plan.deadlineSeconds, label + " (repeat " + std::to_string(i + 1) + ")");
    outcome.seconds.push_back(run(count, true));
    disarmDeadline();
  }
  char line[256];
  std::snprintf(line, sizeof line, "%s: %zu a repeat, median %.3f s", label.c_str(), count,
                median(outcome.seconds));
  info(line);
  return outcome;
}

// Each repeat becomes a rate of its own, so the median and extremes are later taken over rates.
// One operation of 100 units in 0.5 s gives 200 a second.
std::vector<double> ratesOf(const Outcome& outcome, double unitsPerOperation) {
  std::vector<double> rates;
  for (double s : outcome.seconds) {
    rates.push_back(static_cast<double>(outcome.count) * unitsPerOperation / s);
  }
  return rates;
}

void emit(const std::string& key, const std::string& unit, const std::vector<double>& values) {
  // An empty set writes no line; min_element would otherwise return end(), which must not be
  // dereferenced.
  if (values.empty()) return;
  char line[512];
  std::snprintf(line, sizeof line, "R %s %s %.9g %.9g %.9g %zu", key.c_str(), unit.c_str(),
                median(values), *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()), values.size());
  writeLine(line);
}

void info(const std::string& text) {
  writeLine("I " + text);
}

// The probe socket is closed again, so the answer holds only for that moment and another process
// may take the port before the caller binds it. A failed socket call also reads as not free.
bool tcpPortFree(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  const int on = 1;
  // Dual stack and address reuse as a listener would bind: a port that anything listens on,
  // over IPv4 or IPv6, counts as taken.
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The position is kept between calls, so consecutive calls hand out different ports even before
// the earlier ones are bound. It is a plain static, so calls must not overlap between threads.
size_t freeCommPort() {
  // Spread over the range by process, so successive cases do not reuse a port at once.
  static size_t next = 1000 + static_cast<size_t>(::getpid()) * 7919 % 9000;
  for (int tried = 0; tried < 9000; ++tried) {
    const size_t port = next;
    next = next >= 9999 ? 1000 : next + 1;
    // Swapping the bytes turns the low byte into the high one: 8000 is 0x1F40 and becomes 0x401F,
    // or 16415. A low byte of 4 therefore gives at least 1024, and 0x7F at most 32767.
    const size_t low = port & 0xFF;
    if (low < 4 || low >= 0x80) continue;  // TCP port below 1024 or in the ephemeral range
    if (tcpPortFree(static_cast<int>(Sockets::servicePort(port)))) return port;
  }
  fail("no free configured port");
}

// Walks 20000 to 31999 once from a start that depends on the process, wrapping at the top. The
// position moves on even past a port that was free, so the next call does not offer it again.
int freeTcpPort() {
  static int next = 20000 + static_cast<int>(::getpid()) * 7919 % 12000;
  for (int tried = 0; tried < 12000; ++tried) {
    const int port = next;
    next = next >= 31999 ? 20000 : next + 1;
    if (tcpPortFree(port)) return port;
  }
  fail("no free TCP port");
}

Message benchMessage(size_t toPort, size_t fromPort, size_t payload, const std::string& command) {
  Message msg(Endpoint("localhost", toPort), Endpoint("localhost", fromPort));
  msg.command(command);
  if (payload != 0) msg.attribute("payload", std::string(payload, 'x'));
  return msg;
}

// The two ports stand in for any four-digit pair, so the length can be compared with that of a
// message sent between real ports.
std::string benchText(size_t payload) {
  return benchMessage(8000, 8001, payload).toString();
}

size_t rssKiB() {
  return BenchCommon::ownMemory().rssKiB;
}

size_t peakKiB() {
  return BenchCommon::ownMemory().hwmKiB;
}

// On Linux, writing 5 here lowers the recorded peak to the current resident size. A failed write
// goes unreported, and peakKiB then still includes earlier peaks.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// /proc/self/task has one entry per thread, the caller included. The error_code overloads keep a
// failed directory read from throwing; the count reached so far is returned.
size_t threadCount() {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

namespace {

constexpr uint64_t kMultiplier = 0x9ddfea08eb382d69ull;

// Word at a time; equal for any split of the input into pieces whose lengths are multiples of 8.
uint64_t mix(uint64_t h, const char* data, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    // memcpy reads the word at any alignment. Its byte order is the machine's, so hashes compare
    // only between machines of the same endianness.
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  for (; i < length; ++i) {
    h = (h ^ static_cast<unsigned char>(data[i])) * kMultiplier;
    h ^= h >> 29;
  }
  return h;
}

// The length goes in last, so inputs that reach the same state with different lengths still end in
// different hashes.
uint64_t finish(uint64_t h, uint64_t length) {
  h = (h ^ length) * kMultiplier;
  return h ^ (h >> 32);
}

}  // namespace

uint64_t hashBytes(const char* data, size_t length, uint64_t seed) {
  return finish(mix(seed, data, length), length);
}

// Starts from hashBytes' default seed and reads in pieces of 1 MiB, a multiple of 8, so a file
// hashes to the same value as its contents in memory.
uint64_t hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::vector<char> chunk(1 << 20);
  uint64_t h = 0x9e3779b97f4a7c15ull;
  uint64_t total = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually falls short and sets the stream's fail state, yet its bytes still
    // count, so gcount decides how much to hash.
    const size_t got = static_cast<size_t>(in.gcount());
    h = mix(h, chunk.data(), got);
    total += got;
  }
  return finish(h, total);
}

// The generator starts from a fixed state, so the same size gives the same bytes in every run.
void writeRandomFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path);
  std::vector<uint64_t> chunk((1 << 20) / 8);
  uint64_t state = 0x2545f4914f6cdd1dull;
  for (size_t done = 0; done < bytes;) {
    for (uint64_t& word : chunk) {
      // The state must never be 0, as these shifts would keep it there; from a nonzero start they
      // cannot reach it.
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545f4914f6cdd1dull;
    }
    // Cuts the final chunk to what remains, within a word if need be: 1048577 bytes are written as
    // 1048576 and then 1.
    const size_t n = std::min(bytes - done, chunk.size() * 8);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) fail("cannot write " + path);
}

// Feeding "a\n" returns 0, and then "\nb\n\n" returns 2, because the first newline of the second
// piece completes the pair begun in the first. Use one Splitter per stream.
size_t Splitter::feed(const char* data, size_t length) {
  if (length == 0) return 0;
  size_t count = 0;
  const char* end = data + length;
  // A text never holds an empty line before its end, so each "\n\n" closes one.
  for (auto* nl = static_cast<const char*>(std::memchr(data, '\n', length)); nl != nullptr;
       nl =
           static_cast<const char*>(std::memchr(nl + 1, '\n', static_cast<size_t>(end - nl - 1)))) {
    const bool afterNewline = nl == data ? lastWasNewline_ : nl[-1] == '\n';
    if (afterNewline) ++count;
  }
  lastWasNewline_ = end[-1] == '\n';
  return count;
}

namespace {

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

// The port is overwritten on each attempt and is the bound one on return. The caller owns the
// descriptor.
int listenTcp(int& port) {
  for (int tried = 0; tried < 100; ++tried) {
    port = freeTcpPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + Utilities::systemError(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 1024) == 0) {
      return fd;
    }
    ::close(fd);  // taken since it was checked: try another
  }
  fail("cannot listen on any port");
}

int acceptTcp(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      noDelay(fd);
      return fd;
    }
    // An interrupted call or a client that gave up while queued says nothing about the listener,
    // so both are retried.
    if (errno != EINTR && errno != ECONNABORTED)
      fail(std::string("accept: ") + Utilities::systemError(errno));
  }
}

int connectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + Utilities::systemError(errno));
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(std::string("connect: ") + Utilities::systemError(errno));
  }
  noDelay(fd);
  return fd;
}

void sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error that fail can report, where SIGPIPE would kill the process silently.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("send: ") + Utilities::systemError(errno));
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The splitter belongs to the caller and must be kept between calls on a connection, as a closing
// newline pair may straddle two reads. The buffer must not be empty, or recv would return 0 and
// look like a close.
bool recvMessages(int fd, Splitter& splitter, size_t messages, std::vector<char>& buffer) {
  size_t got = 0;
  while (got < messages) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Receive errors end here too, not just an orderly close.
    if (n <= 0) return false;
    got += splitter.feed(buffer.data(), static_cast<size_t>(n));
  }
  // One read may carry several texts, so the peer must not have more under way than this call asks
  // for.
  if (got != messages) fail("received more message texts than were sent");
  return true;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::map<std::string, Case>& cases() {
  static std::map<std::string, Case> registry;
  return registry;
}

StartingLine::StartingLine(size_t count, const std::function<void(size_t index)>& body)
    : running_(static_cast<std::ptrdiff_t>(count)) {
  for (size_t i = 0; i < count; ++i) {
    // The body is copied into each thread, so the caller's function object may be a temporary. The
    // captured this is why the object cannot be copied and must outlive its threads.
    threads_.emplace_back([this, body, i] {
      running_.count_down();
      // Returns at once if the flag is already set, so a thread that gets here after release does
      // not hang.
      go_.wait(false);
      body(i);
    });
  }
}

// Releasing comes first, since threads still waiting at the line would make the join block
// forever.
StartingLine::~StartingLine() {
  release();
  join();
}

void StartingLine::waitUntilRunning() {
  running_.wait();
}

Clock::time_point StartingLine::release() {
  // The time is taken before the flag is set, so no work can start ahead of it and the wake-up
  // counts as part of the measured span.
  const Clock::time_point now = Clock::now();
  go_.store(true);
  go_.notify_all();
  return now;
}

void StartingLine::join() {
  for (auto& t : threads_) {
    // The check lets callers join explicitly and still have the destructor join again.
    if (t.joinable()) t.join();
  }
}

}  // namespace Bench
