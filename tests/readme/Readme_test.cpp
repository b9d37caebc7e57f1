/*
 * Runs the programs and the key-making commands that the README shows, and checks that they behave
 * as it says. The first two tests walk one table of programs and run each through `isolated`,
 * which keeps their fixed ports from clashing with another run of the suite. One compares exit
 * status and output, the other occupies a program's port first and expects it to give up. The last
 * test cuts a shell block out of the README, runs it in a fresh directory and uses the resulting
 * keys in handshakes between two threads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secure/Security.h"
#include "sockets/SocketListener.h"
#include "testsupport/MachineLock.h"
#include "testsupport/PrivateNetwork.h"
#include "testsupport/RunProgram.h"
#include "testsupport/TestKeys.h"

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

// A file that cannot be opened gives an empty string, so callers see a mismatch or a missing
// block, not an error.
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
  // The lambda may run in a forked child, from which only the returned runs come back; so the
  // checks wait until afterwards.
  const auto runs = isolated([] {
    std::vector<TestSupport::ProgramRun> done;
    for (const ReadmeProgram& program : kPrograms) {
      done.push_back(TestSupport::runProgram(program.path, " 2>&1"));
    }
    return done;
  });
  // Fatal, because the loop below indexes `kPrograms` and `runs` together, and a child that fails
  // reports fewer runs.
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
      // Declared before the listener, so that it outlives it.
      Ignore ignore;
      // The squatter must listen inside the same isolation as the program: in a private network, a
      // listener outside would not take the port.
      Sockets::SocketListener squatter(program.receivingPort);
      // No runs stands for a failed start, which the size check below turns into a message.
      if (!squatter.start(ignore)) return std::vector<TestSupport::ProgramRun>{};
      return std::vector<TestSupport::ProgramRun>{TestSupport::runProgram(program.path, " 2>&1")};
    });
    ASSERT_EQ(runs.size(), 1u) << "the squatter could not listen on " << program.receivingPort;
    EXPECT_EQ(runs[0].exitStatus, 1) << program.path << ":\n" << runs[0].output;
  }
}

}  // namespace

namespace {

// The key-making block of the README's security section, as a newcomer would paste it.
std::string keyCommands() {
  const std::string readme = contents(MSGPASS_README);
  const size_t marker =
      readme.find("<!-- the key-making commands: tests/readme runs this block -->");
  const size_t begin = readme.find("```sh\n", marker);
  const size_t end = readme.find("\n```\n", begin);
  if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos) {
    return "";
  }
  // The opening fence with its newline is 6 characters: with `begin` 100 and `end` 150, 44
  // characters from 106 on are taken. The newline added replaces the one matched as part of the
  // closing fence.
  return readme.substr(begin + 6, end - begin - 6) + "\n";
}

bool shakeHands(const Secure::SecurityOptions& client, const Secure::SecurityOptions& server,
                std::string& seen) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  Sockets::Socket a(fds[0]);
  Sockets::Socket b(fds[1]);
  std::string error;
  auto clientSide = Secure::Context::make(client, error);
  EXPECT_NE(clientSide, nullptr) << error;
  auto serverSide = Secure::Context::make(server, error);
  EXPECT_NE(serverSide, nullptr) << error;
  // The expectations above do not end the function, so a null context has to be stopped here.
  if (!clientSide || !serverSide) return false;
  std::string why;
  std::string clientSaw;
  bool served = false;
  // Each side needs the other's answers, so the server runs on its own thread; `served` and `seen`
  // may be read only after the join.
  std::thread other([&] {
    std::string whyNot;
    served = Secure::handshake(b, serverSide, Secure::Handshake::Role::Server, seen, whyNot);
  });
  const bool ok = Secure::handshake(a, clientSide, Secure::Handshake::Role::Client, clientSaw, why);
  other.join();
  EXPECT_TRUE(ok) << why;
  return ok && served;
}

TEST(Readme, TheKeyMakingCommandsMakeKeysThatAPairProvesItselfWith) {
  if (!Secure::available()) GTEST_SKIP() << "built without OpenSSL";
  const std::string commands = keyCommands();
  ASSERT_FALSE(commands.empty()) << "the README's key-making block is missing";
  // A writable array, since mkdtemp puts the chosen name in place of the X's.
  char name[] = "/tmp/msgpass-readme-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string dir = name;
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // shell reads it.
  std::ofstream(dir + "/make.sh") << commands;
  // With `-e` the first failing command ends the script, and its status reaches the check below.
  const TestSupport::ProgramRun run =
      TestSupport::runProgram("/bin/sh", " -c \"cd '" + dir + "' && sh -e make.sh\" 2>&1");
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  auto certificates = [&](const std::string& who) {
    return TestSupport::TestKeys::certificatesIn(dir, who);
  };
  auto keys = [&](const std::string& who) {
    Secure::SecurityOptions o;
    o.mode = Secure::SecurityOptions::Mode::PreSharedKeys;
    o.pskFile = dir + "/" + who + ".psk";
    return o;
  };
  // Holds the client's name as the server saw it. The two expected values differ, so one left from
  // the first handshake cannot satisfy the second check.
  std::string seen;
  EXPECT_TRUE(shakeHands(certificates("alice"), certificates("bob"), seen));
  EXPECT_EQ(seen, "CN=alice");
  EXPECT_TRUE(shakeHands(keys("alice"), keys("bob"), seen));
  EXPECT_EQ(seen, "alice");
  std::filesystem::remove_all(dir);
}

}  // namespace
