#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sockets/SocketListener.h"
#include "testsupport/MachineLock.h"
#include "testsupport/PrivateNetwork.h"
#include "testsupport/RunProgram.h"

namespace {

struct ReadmeProgram {
  const char* path;
  const char* expectedOutput;  // a file: what the README shows the program printing
  bool hasExpectedOutput;
  int receivingPort;  // the fixed port of its receiving side; 0: none
};

const ReadmeProgram kPrograms[] = {
#include "ReadmePrograms.inc"
};

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's programs listen on fixed ports, as a newcomer's would.
std::vector<TestSupport::ProgramRun> isolated(
    const std::function<std::vector<TestSupport::ProgramRun>()>& runs) {
  return TestSupport::isolatedRuns("msgpass-readme.lock", runs);
}

TEST(Readme, EveryProgramRunsAndPrintsWhatTheReadmeShows) {
  const auto runs = isolated([] {
    std::vector<TestSupport::ProgramRun> done;
    for (const ReadmeProgram& program : kPrograms) {
      done.push_back(TestSupport::runProgram(program.path, " 2>&1"));
    }
    return done;
  });
  ASSERT_EQ(runs.size(), std::size(kPrograms));
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].exitStatus, 0) << kPrograms[i].path << ":\n" << runs[i].output;
    if (kPrograms[i].hasExpectedOutput) {
      EXPECT_EQ(runs[i].output, contents(kPrograms[i].expectedOutput)) << kPrograms[i].path;
    }
  }
}

// A program that cannot listen says so and ends, instead of waiting for a message that
// cannot come.
TEST(Readme, ProgramsEndWhenTheirPortIsTaken) {
  struct Ignore {
    void operator()(Sockets::Socket) {}
  };
  for (const ReadmeProgram& program : kPrograms) {
    if (program.receivingPort == 0) continue;
    const auto runs = isolated([&program] {
      Ignore ignore;
      Sockets::SocketListener squatter(program.receivingPort);
      if (!squatter.start(ignore)) return std::vector<TestSupport::ProgramRun>{};
      return std::vector<TestSupport::ProgramRun>{TestSupport::runProgram(program.path, " 2>&1")};
    });
    ASSERT_EQ(runs.size(), 1u) << "the squatter could not listen on " << program.receivingPort;
    EXPECT_EQ(runs[0].exitStatus, 1) << program.path << ":\n" << runs[0].output;
  }
}

}  // namespace
