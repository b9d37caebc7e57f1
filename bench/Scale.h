#pragma once

// What the scale benchmark's roles share (see bench/README.md, "Scale"). The controller starts
// a server process and one or more peer processes per case and talks to each over two pipes,
// one line per command and per answer. Times are CLOCK_MONOTONIC nanoseconds, which every
// process on the machine reads alike, so a peer's start and the server's end can be subtracted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Scale {

int64_t nowNs();
double secondsSince(int64_t startNs);
[[noreturn]] void fail(const std::string& why);
// RLIMIT_NOFILE's soft limit up to its hard one.
void raiseDescriptorLimit();

// Lines over a pair of descriptors: commands one way, answers and events the other. One
// thread reads; writes of a line are single writes, so several threads may write.
class Channel {
 public:
  Channel(int in, int out) : in_(in), out_(out) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void send(const std::string& line) const;
  // The next line whose first word is `word`, waiting at most `seconds`; lines with other first
  // words wait for their own call. Empty when the time passed or the other side ended.
  std::optional<std::string> waitFor(const std::string& word, double seconds);
  // The next line, whatever it is (a child's command loop).
  std::optional<std::string> next(double seconds);

 private:
  bool readSome(double seconds);

  int in_;
  int out_;
  std::string partial_;
  std::deque<std::string> lines_;
};

// What a message is for, by its command: all are 55 B texts, as the demo message is.
enum class Kind { First, Burst, Flood, Ping, Other };
std::string commandOf(Kind kind);
Kind kindOf(std::string_view command);
// The text of a message of `kind` to the server's configured port, as the raw peers send it.
std::string messageText(size_t serverPort, Kind kind);

// The server owner's counts, with the moment each reached what the case expects, told to the
// controller as "E <kind> <ns>" once.
class Tally {
 public:
  Tally(const Channel& out, size_t first, size_t burst, size_t flood);
  void took(Kind kind);
  std::string counts() const;

 private:
  struct Count {
    std::atomic<size_t> taken{0};
    size_t expected = 0;
    const char* name = "";
  };
  const Channel& out_;
  Count first_;
  Count burst_;
  Count flood_;
};

// A receiving server under test, owner thread included; destroying it is what "stop" times.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  // The port to give the peers: configured form for ours, TCP for ZeroMQ.
  virtual size_t port() const = 0;
};

struct RoundTrips {
  double medianUs = 0;
  double p99Us = 0;
  std::string failure;  // empty when every sample came back
};

// The peers of one peer process: `count` idle ones and, in the first process, the healthy one.
class PeerSide {
 public:
  virtual ~PeerSide() = default;
  // Connects every idle peer and writes its first message; how many did, within `seconds`.
  virtual size_t open(double seconds) = 0;
  // Writes `each` messages from every idle peer; how many peers wrote all, within `seconds`.
  virtual size_t burst(size_t each, double seconds) = 0;
  virtual RoundTrips roundTrips(size_t samples, double seconds) = 0;
  // Posts `count` one-way messages from the healthy peer.
  virtual void flood(size_t count) = 0;
};

struct PeerConfig {
  size_t serverPort = 0;
  size_t count = 0;
  bool healthy = false;
};

struct System {
  std::function<std::unique_ptr<ServerSide>(Tally& tally, size_t connections)> server;
  std::function<std::unique_ptr<PeerSide>(const PeerConfig& config)> peers;
};
// Systems by name ("ours", "zmq"); each file that makes one registers it.
std::map<std::string, System>& systems();
struct RegisterSystem {
  RegisterSystem(const std::string& name, System system) { systems()[name] = std::move(system); }
};

}  // namespace Scale
