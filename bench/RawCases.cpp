// The floor: plain blocking TCP on loopback carrying the same message texts, split at their
// closing empty line and nothing more.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/Harness.h"

namespace Bench {
namespace {

using Args = std::vector<std::string>;
// The receive buffers, the batched writes and the file and memory copies share this size, so both
// ends of a stream work in steps of at most 64 KiB.
constexpr size_t kChunk = 64 * 1024;

// One loopback stream: what is written to `out` is read from `in`. A single thread can do both
// ends, because the kernel completes the handshake through the listener's backlog, so connectTcp
// returns before acceptTcp is called. The listener therefore has to exist first.
struct Connection {
  Connection() {
    int port = 0;
    listener = listenTcp(port);
    out = connectTcp(port);
    in = acceptTcp(listener);
  }
  ~Connection() {
    closeFd(out);
    closeFd(in);
    closeFd(listener);
  }
  // The destructor closes the three descriptors, so a copy would close them twice. Deleting the
  // copy also rules out moves: a vector of connections must be built at its final size, as fanOut
  // does, and cannot grow.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int listener = -1;
  int out = -1;
  int in = -1;
};

// Sends `count` copies of `text` as one stream in writes of exactly kChunk bytes (the last
// one shorter), texts crossing write boundaries as a batching writer would let them.
void sendBatched(int fd, const std::string& text, size_t count, std::vector<char>& chunk) {
  // `used` is the fill level of `chunk` and stays below kChunk at the top of the inner loop, so
  // each step copies at least one byte. `chunk` must hold kChunk bytes. With 100-byte texts, 655
  // copies fill 65,500 bytes; the 656th puts in 36, the chunk is sent, and its other 64 bytes
  // start the next one.
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    for (size_t copied = 0; copied < text.size();) {
      const size_t n = std::min(text.size() - copied, kChunk - used);
      std::memcpy(chunk.data() + used, text.data() + copied, n);
      used += n;
      copied += n;
      if (used == kChunk) {
        sendAll(fd, chunk.data(), used);
        used = 0;
      }
    }
  }
  // The remainder has to go out here: the receiver waits for all `count` messages and would
  // otherwise block on the last ones.
  if (used > 0) sendAll(fd, chunk.data(), used);
}

void oneway(const Args& args, const std::string&) {
  const size_t payload = std::stoul(args.at(0));
  // Any other second argument means one send per message; a missing one makes at() throw.
  const bool batched = args.at(1) == "batched";
  const std::string text = benchText(payload);
  Connection c;
  Splitter splitter;
  std::vector<char> inBuffer(kChunk);
  std::vector<char> outBuffer(kChunk);
  Plan plan;
  // Caps a repeat at about 1 GiB of text, but never below 1000 messages: a 65,536-byte text gives
  // 16,384, while a 4 MiB text would give 256 and is raised to 1000.
  plan.maxCount = std::max<size_t>(1000, (1u << 30) / text.size());
  const Outcome outcome = measure("one-way raw", plan, [&](size_t count, bool) {
    // Written by the receiving thread and read here only after join(), which makes the plain
    // variable free of a race.
    Clock::time_point end;
    // The receiver is started before the clock, so creating its thread is not part of the measured
    // time. It also has to run alongside the sender, whose blocking sends would stall once the
    // socket buffers are full.
    std::thread owner([&, count] {
      Splitter own = splitter;  // in this thread's frame, as in the other cases
      if (!recvMessages(c.in, own, count, inBuffer)) fail("raw connection closed");
      // Puts the parser's state back, so the next repeat goes on from where this one left the
      // stream.
      splitter = own;
      end = Clock::now();
    });
    const Clock::time_point start = Clock::now();
    if (batched) {
      sendBatched(c.out, text, count, outBuffer);
    } else {
      for (size_t i = 0; i < count; ++i) sendAll(c.out, text.data(), text.size());
    }
    owner.join();
    return secondsBetween(start, end);
  });
  emit("oneway." + args[0] + (batched ? ".raw64k" : ".raw"), "msg/s", ratesOf(outcome));
}

// Pings travel on one connection and pongs on another, so each socket carries data one way only.
// This thread plays A and ownerB plays B, which answers each ping until its stream ends. The
// figures come from the single trips gathered here, not from the outcome that measure returns.
void roundTrip(const Args&, const std::string&) {
  const std::string ping = benchText(0);
  const std::string pong = benchMessage(8001, 8000, 0, "testRep").toString();
  Connection ab;
  Connection ba;
  std::thread ownerB([&] {
    Splitter splitter;
    std::vector<char> buffer(kChunk);
    while (recvMessages(ab.in, splitter, 1, buffer)) sendAll(ba.out, pong.data(), pong.size());
  });
  Splitter splitter;
  std::vector<char> buffer(kChunk);
  std::vector<double> medians;
  std::vector<double> tails;
  Plan plan;
  plan.firstCount = 64;
  // With 2000 trips in a repeat, about 20 lie above the 99th percentile, so the tail does not hang
  // on one or two slow trips.
  plan.minCount = 2000;
  measure("round trip raw", plan, [&](size_t count, bool measured) {
    std::vector<double> micros;
    micros.reserve(count);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      // The next ping leaves only after the pong is in, so one message is in flight at a time and
      // each sample is a full trip without queueing.
      const Clock::time_point sent = Clock::now();
      sendAll(ab.out, ping.data(), ping.size());
      if (!recvMessages(ba.in, splitter, 1, buffer)) fail("raw connection closed");
      micros.push_back(secondsBetween(sent, Clock::now()) * 1e6);
    }
    const double seconds = secondsBetween(start, Clock::now());
    // Repeats not marked as measured still return their duration to measure, but add nothing to
    // the reported figures.
    if (measured) {
      medians.push_back(median(micros));
      tails.push_back(percentile(micros, 0.99));
    }
    return seconds;
  });
  ::shutdown(ab.out, SHUT_WR);  // B's owner sees the end and returns
  // The join relies on the shutdown before it: B sits in a blocking read, and only the end of the
  // stream makes recvMessages return false and its loop finish.
  ownerB.join();
  emit("rtt.median.raw", "us", medians);
  emit("rtt.p99.raw", "us", tails);
}

void fileCopy(const Args& args, const std::string& workDir) {
  namespace fs = std::filesystem;
  const size_t bytes = std::stoul(args.at(0));
  // The process id in the name keeps runs that share a work directory apart, so the remove_all at
  // the end deletes only this run's files.
  const fs::path root = fs::absolute(workDir) / ("file-raw-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string source = (root / "source.bin").string();
  const std::string target = (root / "copy.bin").string();
  writeRandomFile(source, bytes);
  // Hashed once, before any timing; each repeat's copy is compared with it after its clock has
  // stopped.
  const uint64_t original = hashFile(source);
  Connection c;
  std::vector<char> inBuffer(kChunk);
  std::vector<char> outBuffer(kChunk);
  Plan plan;
  plan.deadlineSeconds = 120;
  const Outcome outcome = measureFixed("file raw", 1, 1, plan, [&](size_t, bool) {
    // Removed before the clock starts, so each repeat creates a new file and a copy left from an
    // earlier one cannot pass the hash check.
    fs::remove(target);
    Clock::time_point end;
    std::thread owner([&] {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) fail("cannot write " + target);
      for (size_t done = 0; done < bytes;) {
        // The length is bounded by what is still due, because the connection stays open between
        // repeats: the end of the file is known by its byte count, not by a closed stream.
        const ssize_t n = ::recv(c.in, inBuffer.data(), std::min(kChunk, bytes - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("raw connection closed");
        if (::write(fd, inBuffer.data(), static_cast<size_t>(n)) != n) fail("short write");
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      // Taken after the file is closed, so the time covers the writes to the target. Nothing is
      // synced, so it does not include forcing the data to disk.
      end = Clock::now();
    });
    const Clock::time_point start = Clock::now();
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read " + source);
    for (;;) {
      const ssize_t n = ::read(fd, outBuffer.data(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read " + source);
      if (n == 0) break;
      sendAll(c.out, outBuffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    owner.join();
    const double seconds = secondsBetween(start, end);
    if (hashFile(target) != original) fail("the raw copy differs from the original");
    return seconds;
  });
  emit("file.raw", "MB/s", ratesOf(outcome, static_cast<double>(bytes) / 1e6));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// The file case's floor without disks: the same bytes from memory to memory, 64 KiB a write.
void memoryCopy(const Args& args, const std::string&) {
  const size_t bytes = std::stoul(args.at(0));
  std::vector<char> source(bytes);
  // Fills the source with bytes that vary with the position, so that misplaced data changes the
  // hash.
  for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<char>((i * 2654435761u) >> 13);
  const uint64_t original = hashBytes(source.data(), bytes);
  std::vector<char> copy(bytes);
  Connection c;
  Plan plan;
  plan.deadlineSeconds = 120;
  const Outcome outcome = measureFixed("file raw memory", 1, 1, plan, [&](size_t, bool) {
    // Wiped before each repeat; otherwise the correct bytes of the previous one would hide a
    // transfer that went wrong.
    std::fill(copy.begin(), copy.end(), 0);
    Clock::time_point end;
    std::thread owner([&] {
      for (size_t done = 0; done < bytes;) {
        // Receives straight into the final place, with no buffer in between. `done` is both the
        // count and the write position, so short reads simply continue where the last one ended.
        const ssize_t n = ::recv(c.in, copy.data() + done, std::min(kChunk, bytes - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("raw connection closed");
        done += static_cast<size_t>(n);
      }
      end = Clock::now();
    });
    const Clock::time_point start = Clock::now();
    for (size_t done = 0; done < bytes; done += kChunk) {
      sendAll(c.out, source.data() + done, std::min(kChunk, bytes - done));
    }
    owner.join();
    const double seconds = secondsBetween(start, end);
    if (hashBytes(copy.data(), bytes) != original) fail("the raw memory copy differs");
    return seconds;
  });
  emit("file.rawmem", "MB/s", ratesOf(outcome, static_cast<double>(bytes) / 1e6));
}

void fanOut(const Args&, const std::string&) {
  constexpr size_t kDestinations = 4;
  const std::string text = benchText(0);
  std::vector<Connection> connections(kDestinations);
  std::vector<Splitter> splitters(kDestinations);
  // Makes the measured function for a number of destinations. `targets` is captured by value
  // because the parameter is gone once runTo returns; the connections and splitters are shared by
  // reference and outlive both measurements.
  auto runTo = [&](size_t targets) {
    return [&, targets](size_t count, bool) {
      // Each receiver writes only its own element and the vector is not resized, so no lock is
      // needed; the joins come before the read.
      std::vector<Clock::time_point> ends(targets);
      std::vector<std::thread> owners;
      for (size_t d = 0; d < targets; ++d) {
        owners.emplace_back([&, d, count] {
          std::vector<char> buffer(kChunk);
          if (!recvMessages(connections[d].in, splitters[d], count / targets, buffer)) {
            fail("raw connection closed");
          }
          ends[d] = Clock::now();
        });
      }
      const Clock::time_point start = Clock::now();
      for (size_t i = 0; i < count; ++i) {
        sendAll(connections[i % targets].out, text.data(), text.size());
      }
      for (auto& owner : owners) owner.join();
      // The run lasts until the slowest destination has its share, so the latest end counts.
      return secondsBetween(start, *std::max_element(ends.begin(), ends.end()));
    };
  };
  Plan plan;
  plan.firstCount = 64;
  plan.minCount = 2000;  // the single-destination repeats send as many, and need to last
  // Each receiver waits for count / targets messages, which must come out even. With 10 messages
  // for 4 destinations each would take 2, and the other two would be left in the sockets for the
  // next repeat.
  plan.multipleOf = kDestinations;
  const Outcome four = measure("round-robin raw", plan, runTo(kDestinations));
  // Uses the count that the four-way run settled on, so both rates rest on the same number of
  // messages.
  const Outcome one = measureFixed("single destination raw", four.count, 1, plan, runTo(1));
  emit("rr.4.raw", "msg/s", ratesOf(four));
  emit("rr.1.raw", "msg/s", ratesOf(one));
}

void manySenders(const Args& args, const std::string&) {
  const size_t senders = std::stoul(args.at(0));
  const std::string text = benchText(0);
  // Read before any socket or thread exists, and the peak is reset right after, so the difference
  // at the end is what this case added.
  const size_t baseline = rssKiB();
  resetPeak();

  int port = 0;
  const int listener = listenTcp(port);
  std::vector<int> outs;
  std::vector<int> ins;
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < senders; ++i) {
    outs.push_back(connectTcp(port));
    ins.push_back(acceptTcp(listener));
    epoll_event event{};
    event.events = EPOLLIN;
    // The index travels with the event and picks both the socket and its splitter. Each connection
    // needs its own splitter, because a message may be cut between two reads with other senders'
    // data in between.
    event.data.u64 = i;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, ins.back(), &event) != 0) fail("epoll_ctl");
  }
  // Accepted connections need not come in connecting order; each is only counted, so the order
  // does not matter.
  std::vector<Splitter> splitters(senders);
  std::vector<char> buffer(kChunk);
  size_t peakThreads = 0;

  Plan plan;
  plan.firstCount = std::max<size_t>(256, senders * 16);
  // Every poster sends count / senders messages. If that left a remainder, fewer than `count`
  // would arrive, and the loop below would wait in epoll_wait without a timeout.
  plan.multipleOf = senders;
  const Outcome outcome = measure("senders raw", plan, [&](size_t count, bool) {
    const size_t each = count / senders;
    StartingLine posters(senders, [&, each](size_t i) {
      const int fd = outs[i];  // in this thread's frame, as in the other cases
      const std::string own = text;
      const size_t n = each;
      for (size_t k = 0; k < n; ++k) sendAll(fd, own.data(), own.size());
    });
    // The posters are held until all of them run, so thread creation stays out of the measured
    // time; release() lets them go and gives the start.
    posters.waitUntilRunning();
    peakThreads = std::max(peakThreads, threadCount());  // every poster is alive now
    const Clock::time_point start = posters.release();
    bool sampled = false;
    epoll_event events[64];
    for (size_t got = 0; got < count;) {
      const int woken = ::epoll_wait(poller, events, 64, -1);
      if (woken < 0 && errno == EINTR) continue;
      if (woken < 0) fail("epoll_wait");
      for (int e = 0; e < woken; ++e) {
        const size_t i = events[e].data.u64;
        // One read per event is enough: the registration is level-triggered, so a socket with
        // bytes left, or one whose read was interrupted, is reported again by the next epoll_wait.
        const ssize_t n = ::recv(ins[i], buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("raw connection closed");
        got += splitters[i].feed(buffer.data(), static_cast<size_t>(n));
      }
      // A second look at the thread count, once, with at least half of the messages in, to catch
      // threads that exist only under load.
      if (!sampled && got >= count / 2) {
        peakThreads = std::max(peakThreads, threadCount());
        sampled = true;
      }
    }
    const double seconds = secondsBetween(start, Clock::now());
    posters.join();
    return seconds;
  });
  // The smaller of the two is subtracted, so a peak below the baseline gives 0 instead of wrapping
  // the unsigned difference.
  const double perConnection =
      static_cast<double>(peakKiB() - std::min(baseline, peakKiB())) / static_cast<double>(senders);
  const std::string key = "senders." + args[0] + ".raw";
  emit(key + ".rate", "msg/s", ratesOf(outcome));
  emit(key + ".kib", "KiB", {perConnection});
  emit(key + ".threads", "threads", {static_cast<double>(peakThreads)});
  for (int fd : outs) closeFd(fd);
  for (int fd : ins) closeFd(fd);
  closeFd(poller);
  closeFd(listener);
}

// These objects are constructed before main runs and tie each case name to its function.
const Register kOneway("oneway-raw", oneway);
const Register kRoundTrip("rtt-raw", roundTrip);
const Register kFile("file-raw", fileCopy);
const Register kMemory("file-rawmem", memoryCopy);
const Register kFanOut("rr-raw", fanOut);
const Register kSenders("senders-raw", manySenders);

}  // namespace
}  // namespace Bench
