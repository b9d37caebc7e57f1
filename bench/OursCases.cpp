// Our library through its public API only: Comm, Message, Endpoint.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/Harness.h"
#include "comm/Comm.h"
#include "secure/Security.h"
#include "sockets/SocketConnecter.h"
#include "testsupport/TestKeys.h"

namespace Bench {
namespace {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;
using Args = std::vector<std::string>;

// The secured cases: TLS 1.3, every Comm with a certificate of the test CA, made for the run.
Secure::SecurityOptions securedOptions() {
  if (TestSupport::TestKeys::dir().empty()) fail("openssl could not make the keys");
  return TestSupport::TestKeys::certificates("alice");
}

// How a case's Comms run: plain, secured, or with acknowledged delivery both ways.
enum class Mode { Plain, Secured, Acknowledged };

void secure(Comm& comm, bool secured) {
  if (!secured) return;
  const std::string error = comm.setSecurity(securedOptions());
  if (!error.empty()) fail("can't secure " + comm.name() + ": " + error);
}

// Acknowledged delivery needs both sides, so every Comm of such a case sends and receives so.
void acknowledge(Comm& comm, bool acknowledged) {
  if (!acknowledged) return;
  MsgPassingCommunication::SendOptions send;
  send.acknowledged = true;
  comm.setSendOptions(send);
  MsgPassingCommunication::ReceiveOptions receive;
  receive.acknowledged = true;
  comm.setReceiveOptions(receive);
}

void prepare(Comm& comm, Mode mode) {
  secure(comm, mode == Mode::Secured);
  acknowledge(comm, mode == Mode::Acknowledged);
}

std::unique_ptr<Comm> startedComm(size_t port, const std::string& name, Mode mode = Mode::Plain) {
  auto comm = std::make_unique<Comm>(Endpoint("localhost", port), name);
  prepare(*comm, mode);
  comm->start();
  return comm;
}

// "ours", "tls" or "ack": the figure's key, and the label.
std::string implOf(Mode mode) {
  return mode == Mode::Secured ? "tls" : mode == Mode::Acknowledged ? "ack" : "ours";
}

// benchText uses fixed four-digit ports, so equal sizes show that the figures do not vary with the
// ports drawn. A "testRep" message passes as well, being as long as "testReq".
size_t textSize(const Message& msg, size_t payload) {
  const size_t bytes = msg.toString().size();
  if (bytes != benchText(payload).size()) fail("message text size depends on the ports");
  return bytes;
}

// With a payload of 0 the message carries no such attribute, and the check then expects its value
// to read as empty.
void expectMessage(const Message& msg, const std::string& command, size_t payload) {
  if (msg.command() != command || msg.value("payload").size() != payload) {
    fail("received \"" + msg.command() + "\" with a payload of " +
         std::to_string(msg.value("payload").size()) + " bytes, expected \"" + command + "\"");
  }
}

void oneway(const Args& args, Mode mode) {
  const size_t payload = std::stoul(args.at(0));
  const size_t portA = freeCommPort();
  const size_t portB = freeCommPort();
  auto a = startedComm(portA, "sender", mode);
  auto b = startedComm(portB, "receiver", mode);
  const Message msg = benchMessage(portB, portA, payload);
  const size_t bytes = textSize(msg, payload);

  Plan plan;
  plan.maxCount = std::max<size_t>(1000, (256u << 20) / bytes);  // bounds what may queue up
  const Outcome outcome = measure("one-way " + implOf(mode), plan, [&](size_t count, bool) {
    Clock::time_point end;
    std::thread owner([&, count] {
      // What the loop reads, in this thread's own frame: read where another thread writes
      // (its frame, or the heap beside what it allocates), each read waits for that line.
      Comm& receiver = *b;
      const size_t n = count;
      expectMessage(receiver.getMessage(), "testReq", payload);
      for (size_t i = 1; i < n; ++i) receiver.getMessage();
      end = Clock::now();
    });
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) a->postMessage(msg);
    owner.join();
    return secondsBetween(start, end);
  });
  emit("oneway." + args[0] + "." + implOf(mode), "msg/s", ratesOf(outcome));
  if (mode == Mode::Plain) emit("oneway." + args[0] + ".bytes", "B", {static_cast<double>(bytes)});
  armDeadline(30, "one-way shutdown");
}

void roundTrip(Mode mode) {
  const size_t portA = freeCommPort();
  const size_t portB = freeCommPort();
  auto a = startedComm(portA, "a", mode);
  auto b = startedComm(portB, "b", mode);
  const Message ping = benchMessage(portB, portA, 0, "testReq");
  const Message pong = benchMessage(portA, portB, 0, "testRep");
  textSize(ping, 0);
  textSize(pong, 0);

  std::thread ownerB([&] {
    for (;;) {
      const Message msg = b->getMessage();
      if (msg.command() == "stop") return;
      b->postMessage(pong);
    }
  });
  std::vector<double> medians;
  std::vector<double> tails;
  Plan plan;
  plan.firstCount = 64;
  plan.minCount = 2000;  // enough samples for a 99th percentile
  measure("round trip " + implOf(mode), plan, [&](size_t count, bool measured) {
    std::vector<double> micros;
    micros.reserve(count);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      const Clock::time_point sent = Clock::now();
      a->postMessage(ping);
      const Message answer = a->getMessage();
      micros.push_back(secondsBetween(sent, Clock::now()) * 1e6);
      if (i == 0) expectMessage(answer, "testRep", 0);
    }
    const double seconds = secondsBetween(start, Clock::now());
    if (measured) {
      medians.push_back(median(micros));
      tails.push_back(percentile(micros, 0.99));
    }
    return seconds;
  });
  a->postMessage(benchMessage(portB, portA, 0, "stop"));
  ownerB.join();
  emit("rtt.median." + implOf(mode), "us", medians);
  emit("rtt.p99." + implOf(mode), "us", tails);
  armDeadline(30, "round trip shutdown");
}

void fileTransfer(const Args& args, const std::string& workDir, Mode mode) {
  namespace fs = std::filesystem;
  const size_t bytes = std::stoul(args.at(0));
  const fs::path root =
      fs::absolute(workDir) / ("file-" + implOf(mode) + "-" + std::to_string(::getpid()));
  const std::string name = "bench.bin";
  const size_t portA = freeCommPort();
  const size_t portB = freeCommPort();
  fs::create_directories(root / "send");
  fs::create_directories(root / "save");
  Comm a(Endpoint("localhost", portA), "a");
  Comm b(Endpoint("localhost", portB), "b");
  // The directories are the process's, so these serve b as well.
  a.setSendFilePath((root / "send").string());
  a.setSaveFilePath((root / "save").string());
  writeRandomFile((root / "send" / name).string(), bytes);
  const uint64_t original = hashFile((root / "send" / name).string());
  prepare(a, mode);
  prepare(b, mode);
  a.start();
  b.start();
  Message msg(Endpoint("localhost", portB), Endpoint("localhost", portA));
  msg.file(name);

  const fs::path saved = root / "save" / name;
  Plan plan;
  plan.deadlineSeconds = 120;
  const Outcome outcome = measureFixed("file " + implOf(mode), 1, 1, plan, [&](size_t, bool) {
    fs::remove(saved);
    const Clock::time_point start = Clock::now();
    a.postMessage(msg);
    const Message notice = b.getMessage();
    const double seconds = secondsBetween(start, Clock::now());
    if (!notice.file().empty() && notice.file() != name) fail("notice for another file");
    if (!fs::exists(saved) || hashFile(saved.string()) != original) {
      fail("the saved file differs from the original");
    }
    return seconds;
  });
  emit("file." + implOf(mode), "MB/s", ratesOf(outcome, static_cast<double>(bytes) / 1e6));
  info("file " + implOf(mode) + ": checksum of the saved copy matched in every repeat");
  armDeadline(30, "file shutdown");
  a.stop();
  b.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void fanOut(const Args&, const std::string&) {
  constexpr size_t kDestinations = 4;
  const size_t portA = freeCommPort();
  auto a = startedComm(portA, "sender");
  std::vector<std::unique_ptr<Comm>> destinations;
  std::vector<Message> messages;
  for (size_t i = 0; i < kDestinations; ++i) {
    const size_t port = freeCommPort();
    destinations.push_back(startedComm(port, "destination" + std::to_string(i)));
    messages.push_back(benchMessage(port, portA, 0));
    textSize(messages.back(), 0);
  }
  auto runTo = [&](size_t targets) {
    return [&, targets](size_t count, bool) {
      std::vector<Clock::time_point> ends(targets);
      std::vector<std::thread> owners;
      for (size_t d = 0; d < targets; ++d) {
        owners.emplace_back([&, d, count] {
          Comm& destination = *destinations[d];  // in this thread's frame, as in oneway
          const size_t n = count / targets;
          for (size_t i = 0; i < n; ++i) destination.getMessage();
          ends[d] = Clock::now();
        });
      }
      const Clock::time_point start = Clock::now();
      for (size_t i = 0; i < count; ++i) a->postMessage(messages[i % targets]);
      for (auto& owner : owners) owner.join();
      return secondsBetween(start, *std::max_element(ends.begin(), ends.end()));
    };
  };
  Plan plan;
  plan.firstCount = 64;
  plan.minCount = 2000;  // the single-destination repeats send as many, and need to last
  plan.multipleOf = kDestinations;
  const Outcome four = measure("round-robin ours", plan, runTo(kDestinations));
  const Outcome one = measureFixed("single destination ours", four.count, 1, plan, runTo(1));
  emit("rr.4.ours", "msg/s", ratesOf(four));
  emit("rr.1.ours", "msg/s", ratesOf(one));
  armDeadline(30, "fan-out ours shutdown");
}

void manySenders(const Args& args, Mode mode) {
  const size_t senders = std::stoul(args.at(0));
  // The bounds are the back-pressure, set to what ZeroMQ's default high-water marks of 1000
  // messages hold of these texts, so both do the same work: each sender's per-destination
  // bound as its send mark, the receiving queue as the receive marks of all its peers.
  constexpr size_t kHighWaterMark = 1000;
  const size_t baseline = rssKiB();
  resetPeak();

  const size_t portR = freeCommPort();
  const size_t textBytes = benchText(0).size();
  auto receiver = std::make_unique<Comm>(Endpoint("localhost", portR), "receiver");
  prepare(*receiver, mode);
  MsgPassingCommunication::ReceiveOptions marks;
  marks.acknowledged = mode == Mode::Acknowledged;
  marks.queueBytes = senders * kHighWaterMark * textBytes;
  receiver->setReceiveOptions(marks);
  receiver->start();
  std::vector<std::unique_ptr<Comm>> comms;
  std::vector<Message> messages;
  std::unordered_map<std::string, size_t> senderOf;
  for (size_t i = 0; i < senders; ++i) {
    const size_t port = freeCommPort();
    messages.push_back(benchMessage(portR, port, 0));
    auto comm = std::make_unique<Comm>(Endpoint("localhost", port), "sender" + std::to_string(i));
    prepare(*comm, mode);
    MsgPassingCommunication::SendOptions bound;
    bound.acknowledged = mode == Mode::Acknowledged;
    bound.maxQueuedBytes = kHighWaterMark * textSize(messages.back(), 0);
    comm->setSendOptions(bound);
    comm->start();
    comms.push_back(std::move(comm));
    senderOf[messages.back().value("from")] = i;
  }
  size_t peakThreads = 0;

  Plan plan;
  plan.firstCount = std::max<size_t>(256, senders * 16);
  plan.multipleOf = senders;
  const Outcome outcome = measure("senders " + implOf(mode), plan, [&](size_t count, bool) {
    const size_t each = count / senders;
    StartingLine posters(senders, [&, each](size_t i) {
      Comm& comm = *comms[i];  // in this thread's frame, as in oneway
      const Message msg = messages[i];
      const size_t n = each;
      for (size_t k = 0; k < n; ++k) comm.postMessage(msg);
    });
    posters.waitUntilRunning();
    peakThreads = std::max(peakThreads, threadCount());  // every poster is alive now
    const Clock::time_point start = posters.release();
    // The owner does what ZeroMQ's does with each message, takes it; a few are looked at.
    for (size_t j = 0; j < count; ++j) {
      const Message msg = receiver->getMessage();
      if (j == 0 || j == count / 2 || j + 1 == count) {
        if (senderOf.count(msg.value("from")) == 0) fail("message from an unknown sender");
      }
      if (j == count / 2) peakThreads = std::max(peakThreads, threadCount());
    }
    const double seconds = secondsBetween(start, Clock::now());
    posters.join();
    return seconds;
  });
  const double perConnection =
      static_cast<double>(peakKiB() - std::min(baseline, peakKiB())) / static_cast<double>(senders);
  const std::string key = "senders." + args[0] + "." + implOf(mode);
  emit(key + ".rate", "msg/s", ratesOf(outcome));
  emit(key + ".kib", "KiB", {perConnection});
  emit(key + ".threads", "threads", {static_cast<double>(peakThreads)});
  armDeadline(60, "senders shutdown");
}

// The receiving Comm's resident memory (plus a kernel stack a thread) from /proc.
size_t serverKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  size_t rss = 0;
  size_t threads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoul(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stoul(line.substr(8));
  }
  return rss + threads * 16;
}

// Once the resident size has stayed within 64 KiB for 300 ms, 2 s after the connections came
// (a quiet connection gives its buffer's pages back after a second); 5 s at most.
size_t settledKiB(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  size_t last = serverKiB(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t now = serverKiB(pid);
    const bool still = std::max(now, last) - std::min(now, last) < 64;
    last = now;
    if (still) break;
  }
  return last;
}

// The peers of connectionMemory: bare sockets (that make the TLS handshake, secured), or, with
// acknowledged delivery, Comms of this process, since a bare socket would take no part in it.
struct Peers {
  std::atomic<size_t> failures{0};  // told by the Comms' send threads, so it outlives them
  std::vector<Sockets::SocketConnecter> sockets;
  std::vector<std::unique_ptr<Comm>> comms;

  ~Peers() {
    for (auto& comm : comms) comm->stop();  // all at once, then each waits only for its own
  }
};

void connectSockets(Peers& peers, size_t n, size_t port, bool secured) {
  std::string error;
  const std::shared_ptr<const Secure::Context> client =
      secured ? Secure::Context::make(securedOptions(), error) : nullptr;
  if (secured && !client) fail("can't make the client's settings: " + error);
  peers.sockets = std::vector<Sockets::SocketConnecter>(n);
  const std::string text = benchText(0);
  for (auto& peer : peers.sockets) {
    std::string identity;
    std::string why;
    if (!peer.connect("localhost", port)) fail("can't connect to the server");
    if (client &&
        !Secure::handshake(peer, client, Secure::Handshake::Role::Client, identity, why)) {
      fail(why);
    }
    if (!peer.send(text.size(), text.data())) fail("can't post to the server");
  }
}

void connectComms(Peers& peers, size_t n, size_t port, Mode mode) {
  for (size_t i = 0; i < n; ++i) {
    auto comm = std::make_unique<Comm>(Endpoint("localhost", 0), "peer" + std::to_string(i));
    prepare(*comm, mode);
    comm->setConsole(nullptr);
    comm->onSendFailure(
        [&peers](const MsgPassingCommunication::SendFailure&) { peers.failures.fetch_add(1); });
    comm->start();
    if (!comm->listening()) fail("a peer could not listen");
    comm->postMessage(benchMessage(port, comm->endpoint().port, 0));
    peers.comms.push_back(std::move(comm));
  }
}

// Until the server's owner has taken a message from every peer (it writes a byte then).
void awaitTaken(int fd, const Peers& peers) {
  constexpr int kDeadlineMs = 60'000;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  do {
    const double left = secondsBetween(Clock::now(), due);
    ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left * 1000) + 1) : 0;
  } while (ready < 0 && errno == EINTR);
  char byte;
  if (ready <= 0 || ::read(fd, &byte, 1) != 1) {
    fail("the server did not take every peer's message in 60 s (" +
         std::to_string(peers.failures.load()) + " reported failed)");
  }
}

// Memory per open connection of a receiving Comm in a process of its own: N peers connect (and
// prove themselves, secured), each posts one message, then all stay open and idle.
void connectionMemory(const Args& args, Mode mode) {
  const size_t n = std::stoul(args.at(0));
  const size_t port = freeCommPort();
  if (mode == Mode::Secured) securedOptions();  // the keys are made once, before the two sides part
  int ready[2];
  int done[2];
  int taken[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0 || ::pipe(taken) != 0) fail("no pipe");
  const pid_t server = ::fork();
  if (server < 0) fail("can't fork the server");
  if (server == 0) {
    ::close(ready[0]);
    ::close(done[1]);  // so that the end of the case ends the wait below
    ::close(taken[0]);
    Comm comm(Endpoint("localhost", port), "server");
    MsgPassingCommunication::ReceiveOptions o;
    o.maxConnections = n + 16;
    o.idleTimeout = std::chrono::minutes(10);
    o.acknowledged = mode == Mode::Acknowledged;
    comm.setReceiveOptions(o);
    comm.setConsole(nullptr);
    secure(comm, mode == Mode::Secured);
    comm.start();
    std::thread owner([&] {
      for (size_t i = 0; i < n; ++i) comm.getMessage();
      const char byte = 1;
      if (::write(taken[1], &byte, 1) != 1) ::_exit(1);
    });
    owner.detach();  // it ends with the process
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    char ignored;
    while (::read(done[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  ::close(taken[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) fail("the server did not start");
  const size_t none = settledKiB(server);
  {
    Peers peers;
    if (mode == Mode::Acknowledged) {
      connectComms(peers, n, port, mode);
    } else {
      connectSockets(peers, n, port, mode == Mode::Secured);
    }
    awaitTaken(taken[0], peers);
    const size_t open = settledKiB(server);
    const double perConnection =
        static_cast<double>(open - std::min(open, none)) / static_cast<double>(n);
    emit("conns." + args[0] + "." + implOf(mode), "KiB", {perConnection});
  }
  const char stop = 1;
  if (::write(done[1], &stop, 1) != 1) fail("can't end the server");
  int status = 0;
  ::waitpid(server, &status, 0);
}

// Handshakes a second that one secured Comm serves: each a new connection from a client of
// its own on this process, closed once the server has taken its proof. By certificates, or
// by pre-shared keys (`psk`).
void handshakes(bool psk) {
  const size_t port = freeCommPort();
  const Secure::SecurityOptions options =
      psk ? (securedOptions(), TestSupport::TestKeys::sharedKeys("alice")) : securedOptions();
  auto server = std::make_unique<Comm>(Endpoint("localhost", port), "server");
  if (const std::string e = server->setSecurity(options); !e.empty()) fail(e);
  server->start();
  std::string error;
  const std::shared_ptr<const Secure::Context> client = Secure::Context::make(options, error);
  if (!client) fail("can't make the client's settings: " + error);
  Plan plan;
  plan.firstCount = 16;
  const Outcome outcome = measure("handshakes", plan, [&](size_t count, bool) {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      Sockets::SocketConnecter peer;
      std::string identity;
      std::string why;
      if (!peer.connect("localhost", port)) fail("can't connect to the secured Comm");
      if (!Secure::handshake(peer, client, Secure::Handshake::Role::Client, identity, why)) {
        fail(why);
      }
    }
    return secondsBetween(start, Clock::now());
  });
  emit(psk ? "handshakes.psk" : "handshakes.tls", "1/s", ratesOf(outcome));
  armDeadline(30, "handshakes shutdown");
}

const Register kOneway("oneway-ours",
                       [](const Args& a, const std::string&) { oneway(a, Mode::Plain); });
const Register kRoundTrip("rtt-ours",
                          [](const Args&, const std::string&) { roundTrip(Mode::Plain); });
const Register kFile("file-ours",
                     [](const Args& a, const std::string& w) { fileTransfer(a, w, Mode::Plain); });
const Register kFanOut("rr-ours", fanOut);
const Register kConns("conns-ours",
                      [](const Args& a, const std::string&) { connectionMemory(a, Mode::Plain); });
const Register kSenders("senders-ours",
                        [](const Args& a, const std::string&) { manySenders(a, Mode::Plain); });
// The same with acknowledged delivery, both sides.
const Register kOnewayAck("oneway-ack",
                          [](const Args& a, const std::string&) { oneway(a, Mode::Acknowledged); });
const Register kRoundTripAck("rtt-ack", [](const Args&, const std::string&) {
  roundTrip(Mode::Acknowledged);
});
const Register kFileAck("file-ack", [](const Args& a, const std::string& w) {
  fileTransfer(a, w, Mode::Acknowledged);
});
const Register kConnsAck("conns-ack", [](const Args& a, const std::string&) {
  connectionMemory(a, Mode::Acknowledged);
});
// The same with every connection secured, where the build has it.
bool registerSecured() {
  if (!Secure::available()) return false;
  cases()["oneway-tls"] = [](const Args& a, const std::string&) { oneway(a, Mode::Secured); };
  cases()["rtt-tls"] = [](const Args&, const std::string&) { roundTrip(Mode::Secured); };
  cases()["file-tls"] = [](const Args& a, const std::string& w) {
    fileTransfer(a, w, Mode::Secured);
  };
  cases()["senders-tls"] = [](const Args& a, const std::string&) { manySenders(a, Mode::Secured); };
  cases()["handshakes-tls"] = [](const Args&, const std::string&) { handshakes(false); };
  cases()["handshakes-psk"] = [](const Args&, const std::string&) { handshakes(true); };
  cases()["conns-tls"] = [](const Args& a, const std::string&) {
    connectionMemory(a, Mode::Secured);
  };
  return true;
}
const bool kSecured = registerSecured();

}  // namespace
}  // namespace Bench
