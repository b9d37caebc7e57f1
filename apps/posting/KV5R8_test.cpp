#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sockets/SocketListener.h"
#include "testsupport/MachineLock.h"
#include "testsupport/PrivateNetwork.h"
#include "testsupport/RunProgram.h"

namespace {

const char* const kTranscript =
    "\n"
    "  KV5R8 - posting incoming messages\n"
    " ===================================\n"
    "  starting send thread listening on localhost:8081\n"
    "  starting recv thread listening on localhost:8082\n"
    "  received message ready\n"
    "  posting ready message\n"
    "  received message testReq\n"
    "  posting testReq message\n"
    "  received message testReq\n"
    "  posting testReq message\n"
    "  received message testReq\n"
    "  posting testReq message\n"
    "  received message end\n"
    "  received stop message\n"
    "  size of readyQ   = 1\n"
    "  size of requestQ = 3\n"
    "\n";

// The program listens on fixed ports, which another run of the suite on this machine needs too.
std::vector<TestSupport::ProgramRun> isolated(
    const std::function<std::vector<TestSupport::ProgramRun>()>& runs) {
  return TestSupport::isolatedRuns("msgpass-kv5r8.lock", runs);
}

TEST(KV5R8, TranscriptTwiceInARow) {
  // The second run binds the same ports at once, over the first run's closed connections.
  const auto runs = isolated([] {
    return std::vector<TestSupport::ProgramRun>{TestSupport::runProgram(KV5R8_PATH),
                                                TestSupport::runProgram(KV5R8_PATH)};
  });
  ASSERT_EQ(runs.size(), 2u);
  for (size_t round = 0; round < runs.size(); ++round) {
    EXPECT_EQ(runs[round].output, kTranscript) << "round " << round;
    EXPECT_EQ(runs[round].exitStatus, 0) << "round " << round;
  }
}

struct Ignore {
  void operator()(Sockets::Socket) {}
};

TEST(KV5R8, SinkPortTakenEndsWithAnErrorInsteadOfWaiting) {
  // The squatter goes where the program runs, into its network namespace if it has one.
  const auto runs = isolated([] {
    Ignore ignore;
    Sockets::SocketListener squatter(8082);
    if (!squatter.start(ignore)) return std::vector<TestSupport::ProgramRun>{};
    return std::vector<TestSupport::ProgramRun>{
        TestSupport::runProgram(KV5R8_PATH, " 2>&1 >/dev/null")};  // standard error only
  });
  ASSERT_EQ(runs.size(), 1u) << "the squatter could not listen";
  EXPECT_EQ(runs[0].exitStatus, 1);
  EXPECT_EQ(runs[0].output, "KV5R8: cannot listen on localhost:8082; is the port in use?\n");
}

}  // namespace
