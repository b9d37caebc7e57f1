/*
 * Forks and executes the running program again, preparing argument pointers and descriptor copies
 * before the fork so that the child need not allocate. The parent then blocks on a close-on-exec
 * pipe, which ends without data when exec succeeds and carries an error number when it fails. A
 * failed child is reaped before the caller gets -1.
 */
#include "bench/common/Child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace BenchCommon {

namespace {

constexpr int kFirstFree = 10;  // the copies handed to the child lie above every target

void closeAll(const std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
}

}  // namespace

pid_t startSelf(const std::vector<std::string>& argv, const FdMap& fds, bool dieWithParent) {
  std::vector<char*> words;
  // These pointers reach into the strings of `argv`, which must stay unchanged until exec.
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  // Copies above the targets, so no dup2 in the child overwrites a source still to be used.
  std::vector<std::pair<int, int>> plan;
  std::vector<int> copies;
  for (const auto& [target, source] : fds) {
    // For a swap such as {0, 1} and {1, 0}, a direct dup2 would overwrite descriptor 0 before it
    // was used as a source. Copies numbered 10 or higher avoid that.
    const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, kFirstFree);
    if (target < 0 || target >= kFirstFree || copy < 0) {
      if (copy >= 0) ::close(copy);
      closeAll(copies);
      return -1;
    }
    copies.push_back(copy);
    plan.emplace_back(target, copy);
  }
  // Tells the caller why exec failed; closed by a successful exec.
  int failure[2];
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    closeAll(copies);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    // The parent may die before prctl takes effect, and then no signal would come. A changed
    // parent id reveals this.
    if (dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      error = ESRCH;
    }
    for (size_t i = 0; error == 0 && i < plan.size(); ++i) {
      // dup2 leaves close-on-exec off on the target, so the targets survive exec while the copies
      // are closed by it.
      if (::dup2(plan[i].second, plan[i].first) < 0) error = errno;
    }
    if (error == 0) {
      ::execv("/proc/self/exe", words.data());
      error = errno;
    }
    while (::write(failure[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(failure[1]);
  closeAll(copies);
  if (pid < 0) {
    ::close(failure[0]);
    return -1;
  }
  int error = 0;
  ssize_t n;
  // The parent has closed its own write end, or this read could never reach end of file.
  do {
    n = ::read(failure[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(failure[0]);
  if (n == 0) return pid;
  int status = 0;
  reapChild(pid, status, true);
  return -1;
}

bool reapChild(pid_t pid, int& status, bool block) {
  pid_t got;
  do {
    // With WNOHANG a child still running gives 0, which is not its pid, so the result is false.
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got == pid;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the data, so the loop continues from the first byte not yet
    // taken.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, text.data(), text.size());
}

}  // namespace BenchCommon
