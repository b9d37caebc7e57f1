#pragma once

// Starting this program again as a child process in another role, and ending it. startSelf
// runs /proc/self/exe with the given words as its argv, the child's descriptors 0..9 set from
// the caller's as mapped (unmapped ones among 0..2 are inherited; every other descriptor of the
// caller is close-on-exec). It returns the child's pid once the child has run exec, or -1 when
// it could not start it (fork or exec failed). The caller still owns and closes its own
// descriptors. With `dieWithParent` the child gets SIGKILL when the caller's thread that started
// it ends, and never runs if the caller was gone before. reapChild and writeAll retry on EINTR.
// Between fork and exec the child makes only calls that are safe in a threaded process.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace BenchCommon {

// {descriptor in the child (0..9), descriptor of the caller}
using FdMap = std::vector<std::pair<int, int>>;

pid_t startSelf(const std::vector<std::string>& argv, const FdMap& fds, bool dieWithParent);

// Waits for the child (with `block`, until it ends); true when it had ended, with its wait
// status in `status`.
bool reapChild(pid_t pid, int& status, bool block);

// Writes all of it; false when the descriptor takes no more (a child that ended).
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, const std::string& text);

}  // namespace BenchCommon
