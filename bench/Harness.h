#pragma once

// What every measured case shares: timing, repeats with medians, deadlines, ports, process
// statistics, the messages under test and the plain-TCP helpers that the raw cases use.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "message/Message.h"

namespace Bench {

using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point from, Clock::time_point to);

// Ends the process with an error when a repeat overruns, so a fault cannot hang the run.
// One watchdog thread serves the process; arming again replaces the previous deadline.
void armDeadline(double seconds, const std::string& what);
void disarmDeadline();
[[noreturn]] void fail(const std::string& why);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

// Run-wide defaults, set from the command line before a case starts.
struct Settings {
  double targetSeconds = 0.25;
  int repeats = 5;
  int resultFd = 1;  // where emit and info write
};
Settings& settings();

// One measurement: warm-up runs that also size the count so a repeat lasts about
// `targetSeconds`, then `repeats` runs under a deadline each.
struct Plan {
  size_t firstCount = 256;
  size_t minCount = 1;
  size_t maxCount = 1u << 22;
  size_t multipleOf = 1;
  double targetSeconds = settings().targetSeconds;
  double deadlineSeconds = 30;
  int repeats = settings().repeats;
};
// run(count, measured) does `count` operations and returns the seconds they took.
using Run = std::function<double(size_t count, bool measured)>;
struct Outcome {
  size_t count = 0;
  std::vector<double> seconds;  // one per measured repeat
};
Outcome measure(const std::string& label, const Plan& plan, const Run& run);
// Repeats `count` operations without sizing; warm-up runs `warmups` times.
Outcome measureFixed(const std::string& label, size_t count, int warmups, const Plan& plan,
                     const Run& run);
std::vector<double> ratesOf(const Outcome& outcome, double unitsPerOperation = 1);

// Results go to settings().resultFd as lines
// "R <key> <unit> <median> <min> <max> <repeats>" and "I <text>".
void emit(const std::string& key, const std::string& unit, const std::vector<double>& values);
void info(const std::string& text);

// Configured ports for our Comms: four digits, so endpoint texts keep the demo's length, and
// a low byte below 0x80, so the TCP port (bytes swapped) lies below the ephemeral range.
// Each is checked free at the moment it is handed out.
size_t freeCommPort();
int freeTcpPort();
bool tcpPortFree(int port);

// The demo's message ("testReq", 55 bytes with four-digit ports), with an attribute "payload"
// of `payload` bytes when that is not 0.
MsgPassingCommunication::Message benchMessage(size_t toPort, size_t fromPort, size_t payload,
                                              const std::string& command = "testReq");
std::string benchText(size_t payload);

// From /proc/self: resident and peak resident memory in KiB, and the number of threads.
size_t rssKiB();
size_t peakKiB();
void resetPeak();
size_t threadCount();

// A 64-bit hash of a byte range or of a whole file (fails the run if unreadable).
uint64_t hashBytes(const char* data, size_t length, uint64_t seed = 0x9e3779b97f4a7c15ull);
uint64_t hashFile(const std::string& path);
void writeRandomFile(const std::string& path, size_t bytes);

// Counts message texts in a byte stream by their closing empty line, across read boundaries.
class Splitter {
 public:
  size_t feed(const char* data, size_t length);

 private:
  bool lastWasNewline_ = false;
};

// Blocking IPv4 loopback TCP with Nagle off.
int listenTcp(int& port);  // picks a free port
int acceptTcp(int listener);
int connectTcp(int port);
void sendAll(int fd, const char* data, size_t length);
// Reads until `messages` whole texts have arrived; false when the peer closed first.
bool recvMessages(int fd, Splitter& splitter, size_t messages, std::vector<char>& buffer);
void closeFd(int fd);

// Threads that begin their work at one moment, once every one of them runs: the posters of
// the senders cases. The destructor joins them.
class StartingLine {
 public:
  StartingLine(size_t count, const std::function<void(size_t index)>& body);
  ~StartingLine();
  StartingLine(const StartingLine&) = delete;
  StartingLine& operator=(const StartingLine&) = delete;

  void waitUntilRunning();
  Clock::time_point release();  // lets them go; the moment they were let go
  void join();

 private:
  std::latch running_;
  std::atomic<bool> go_{false};
  std::vector<std::thread> threads_;
};

// A case reads its arguments and emits its figures; the driver runs each in a child process.
using Case = std::function<void(const std::vector<std::string>& args, const std::string& workDir)>;
std::map<std::string, Case>& cases();
struct Register {
  Register(const std::string& name, Case c) { cases()[name] = std::move(c); }
};

}  // namespace Bench
