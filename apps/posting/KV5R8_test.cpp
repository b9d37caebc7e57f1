#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

#include "sockets/SocketListener.h"

namespace {

struct Outcome {
  std::string out;
  int status = -1;
};

// Runs the built program with the given shell redirections and collects its standard output.
Outcome run(const std::string& redirect = "") {
  Outcome r;
  FILE* pipe = ::popen((std::string(KV5R8_PATH) + redirect).c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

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
    const Outcome r = run();
    EXPECT_EQ(r.out, kTranscript) << "round " << round;
    EXPECT_EQ(r.status, 0) << "round " << round;
  }
}

struct Ignore {
  void operator()(Sockets::Socket) {}
};

TEST(KV5R8, SinkPortTakenEndsWithAnErrorInsteadOfWaiting) {
  Ignore ignore;
  Sockets::SocketListener squatter(8082);
  ASSERT_TRUE(squatter.start(ignore));
  const Outcome r = run(" 2>&1 >/dev/null");  // standard error only
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "KV5R8: cannot listen on localhost:8082; is the port in use?\n");
}

}  // namespace
