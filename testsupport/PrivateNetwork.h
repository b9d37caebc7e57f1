#pragma once

// Test helper for programs that listen on fixed ports: runs them where those ports are nobody
// else's, so that two runs of the suite on one machine cannot meet there.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/MachineLock.h"
#include "testsupport/RunProgram.h"

namespace TestSupport {

namespace PrivateNetworkDetail {

// One loopback connection, accepted: the namespace's loopback really carries traffic.
inline bool loopbackWorks() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(at);
  bool works = listener >= 0 && client >= 0 &&
               ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
               ::listen(listener, 1) == 0 &&
               ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0 &&
               ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
  const int accepted = works ? ::accept(listener, nullptr, nullptr) : -1;
  works = works && accepted >= 0;
  for (int fd : {listener, client, accepted}) {
    if (fd >= 0) ::close(fd);
  }
  return works;
}

inline bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline void writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  writeAll(fd, text.data(), text.size());
  ::close(fd);
}

inline int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace PrivateNetworkDetail

// Gives the calling process a network namespace of its own, with only its loopback, brought
// up: as root directly, otherwise inside a user namespace of its own. The caller must be
// single-threaded (a freshly forked child). False when the machine allows neither.
inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Ourselves as root of the new user namespace, as `unshare -r` maps it.
    PrivateNetworkDetail::writeFile("/proc/self/setgroups", "deny");
    PrivateNetworkDetail::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    PrivateNetworkDetail::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  ::close(s);
  return up;
}

// Whether enterPrivateNetwork works here, and the loopback in it; found out once, in a child.
// MSGPASS_TEST_SHARED_NETWORK=1 in the environment says no, to try what happens without.
inline bool privateNetworkAvailable() {
  static const bool available = [] {
    const char* shared = std::getenv("MSGPASS_TEST_SHARED_NETWORK");
    if (shared != nullptr && std::string(shared) == "1") return false;
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(enterPrivateNetwork() && PrivateNetworkDetail::loopbackWorks() ? 0 : 1);
    }
    if (child < 0) return false;
    const int status = PrivateNetworkDetail::waitFor(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

// Calls `runs` in a child process with a private network (see enterPrivateNetwork) and gives
// back the runs it reports. Call only from a single-threaded test process; fails the test, with
// no runs, when the child could not report.
inline std::vector<ProgramRun> inPrivateNetwork(
    const std::function<std::vector<ProgramRun>()>& runs) {
  using namespace PrivateNetworkDetail;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    if (!enterPrivateNetwork()) ::_exit(2);
    // Each run: its exit status, its output's length, its output.
    for (const ProgramRun& run : runs()) {
      const std::int32_t status = run.exitStatus;
      const std::uint64_t length = run.output.size();
      if (!writeAll(pipeEnds[1], &status, sizeof status) ||
          !writeAll(pipeEnds[1], &length, sizeof length) ||
          !writeAll(pipeEnds[1], run.output.data(), run.output.size())) {
        ::_exit(3);
      }
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::vector<ProgramRun> reported;
  if (child > 0) {
    for (;;) {
      std::int32_t status = 0;
      std::uint64_t length = 0;
      if (!readAll(pipeEnds[0], &status, sizeof status)) break;  // the child is done
      ProgramRun run;
      run.exitStatus = status;
      run.output.resize(readAll(pipeEnds[0], &length, sizeof length) ? length : 0);
      if (!readAll(pipeEnds[0], run.output.data(), run.output.size())) break;
      reported.push_back(std::move(run));
    }
  }
  ::close(pipeEnds[0]);
  const int status = child > 0 ? waitFor(child) : -1;
  EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child in a private network failed: " << status;
  return reported;
}

// Gives `runs` fixed ports that are nobody else's: a private network where the machine allows
// one, otherwise the machine-wide lock `lockName`, which other runs of the suite take too.
inline std::vector<ProgramRun> isolatedRuns(const std::string& lockName,
                                            const std::function<std::vector<ProgramRun>()>& runs) {
  if (privateNetworkAvailable()) return inPrivateNetwork(runs);
  const MachineLock lock(lockName);
  return runs();
}

}  // namespace TestSupport
