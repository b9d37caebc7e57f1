// Loopback measurements of the message layer: round trip, one-way message rate and file
// transfer. Run: build/bench/comm_bench (configure with -DMSGPASS_BUILD_BENCHMARKS=ON).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "comm/Comm.h"
#include "sockets/Socket.h"

namespace {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;

// Configured ports whose TCP ports lie below the ephemeral range.
Endpoint at(size_t tcpPort) {
  return Endpoint("localhost", Sockets::servicePort(tcpPort));
}

// One iteration is a full ping and pong, driven from a single thread. Each getMessage waits for
// the message just posted, so nothing overlaps. Message takes the destination first, then the
// sender.
void RoundTrip(benchmark::State& state) {
  Comm a(at(21001), "a");
  Comm b(at(21002), "b");
  a.start();
  b.start();
  Message ping(at(21002), at(21001));
  ping.command("ping");
  Message pong(at(21001), at(21002));
  pong.command("pong");
  for (auto _ : state) {
    a.postMessage(ping);
    b.getMessage();
    b.postMessage(pong);
    a.getMessage();
  }
  a.stop();
  b.stop();
}
// Wall time is used because the work is spread over other threads, which the calling thread's CPU
// time would miss.
BENCHMARK(RoundTrip)->UseRealTime();

// Posts a batch of 1000 and then takes all of it, so messages can overlap on their way. An
// iteration is therefore a batch, and the totals are multiplied by kBatch.
void OneWayMessages(benchmark::State& state) {
  Comm a(at(21003), "a");
  Comm b(at(21004), "b");
  a.start();
  b.start();
  Message m(at(21004), at(21003));
  m.command("data");
  m.attribute("payload", std::string(static_cast<size_t>(state.range(0)), 'x'));
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) a.postMessage(m);
    for (int i = 0; i < kBatch; ++i) b.getMessage();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Bytes are counted from the whole message text, attributes included, not from the payload
  // alone.
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(m.toString().size()));
  a.stop();
  b.stop();
}
BENCHMARK(OneWayMessages)->Arg(16)->Arg(1024)->UseRealTime();

void FileTransfer(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps runs going on at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  Comm a(at(21005), "a");
  Comm b(at(21006), "b");
  // Both paths are shared by the whole process, so setting them through `a` serves `b` as well.
  // They are set before start, which clears left part files from the save directory.
  a.setSendFilePath((root / "send").string());
  a.setSaveFilePath((root / "save").string());
  const size_t size = static_cast<size_t>(state.range(0));
  // setSendFilePath has already created this directory. The temporary stream closes at the end of
  // the statement, so the file is complete before the first transfer.
  std::ofstream(root / "send" / "f.bin", std::ios::binary) << std::string(size, 'z');
  a.start();
  b.start();
  Message m(at(21006), at(21005));
  m.file("f.bin");
  for (auto _ : state) {
    a.postMessage(m);
    b.getMessage();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  a.stop();
  b.stop();
  fs::remove_all(root);
}
BENCHMARK(FileTransfer)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
