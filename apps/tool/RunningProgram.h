#pragma once

// Test helper: a program started with its standard output and error on pipes of their own,
// read as they come, with every wait bounded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ToolTest {

constexpr auto kTimeout = std::chrono::seconds(20);

class RunningProgram {
 public:
  RunningProgram(const std::string& path, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    // Close-on-exec, so no other program started meanwhile holds their writing ends open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << path;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Reads until `done()` holds; false (and a test failure) when the time-out passes first or
  // both pipes have ended without it.
  template <typename Done>
  bool readUntil(Done done, const char* what) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (!done()) {
      if (outFd_ < 0 && errFd_ < 0) {
        ADD_FAILURE() << "the program ended before " << what;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return false;
      }
      pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) < 0) continue;
      readFrom(p[0], outFd_, out);
      readFrom(p[1], errFd_, err);
    }
    return true;
  }

  // Reads both pipes to their end and returns the exit status (-1 when it did not exit).
  int finish() {
    if (!readUntil([this] { return outFd_ < 0 && errFd_ < 0; }, "the program's end")) return -1;
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::string out;
  std::string err;

 private:
  static void readFrom(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// Runs a program to its end.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
inline Ran runToEnd(const std::vector<std::string>& args) {
  RunningProgram p(MSGPASS_PATH, args);
  const int status = p.finish();
  return {status, p.out, p.err};
}

}  // namespace ToolTest
