#include <gtest/gtest.h>

#include <string>

#include "sockets/SocketListener.h"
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

TEST(KV5R8, TranscriptTwiceInARow) {
  // The second run binds the same ports at once, over the first run's closed connections.
  for (int round = 0; round < 2; ++round) {
    const TestSupport::ProgramRun r = TestSupport::runProgram(KV5R8_PATH);
    EXPECT_EQ(r.output, kTranscript) << "round " << round;
    EXPECT_EQ(r.exitStatus, 0) << "round " << round;
  }
}

struct Ignore {
  void operator()(Sockets::Socket) {}
};

TEST(KV5R8, SinkPortTakenEndsWithAnErrorInsteadOfWaiting) {
  Ignore ignore;
  Sockets::SocketListener squatter(8082);
  ASSERT_TRUE(squatter.start(ignore));
  const auto r = TestSupport::runProgram(KV5R8_PATH, " 2>&1 >/dev/null");  // standard error only
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, "KV5R8: cannot listen on localhost:8082; is the port in use?\n");
}

}  // namespace
