#pragma once

// Test helper: a lock that every process on the machine takes by the same name, so that runs
// of the suite that need one fixed resource, such as a port, take turns.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace TestSupport {

// Holds a lock on a file in the temporary directory, so that processes that take the same
// lock, such as another run of the suite, wait until it is let go. Fails the test instead of
// waiting without end.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name,
                       std::chrono::seconds patience = std::chrono::seconds(300))
      : fd_(::open((std::filesystem::temp_directory_path() / name).c_str(),
                   O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot open the lock file " << name;
      return;
    }
    auto locked = std::async(std::launch::async, [fd = fd_] {
      int result;
      while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      return result == 0;
    });
    if (locked.wait_for(patience) != std::future_status::ready) {
      ADD_FAILURE() << "the lock " << name << " was held too long";
      std::abort();  // the waiting thread still uses the descriptor
    }
    EXPECT_TRUE(locked.get()) << name;
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }

 private:
  int fd_;
};

}  // namespace TestSupport
