#pragma once

// A process's memory as the kernel reports it in /proc/<pid>/status, in KiB: resident (VmRSS),
// peak resident (VmHWM) and peak address space (VmPeak, what RLIMIT_AS bounds). A process that
// has ended, or a field the kernel does not give, reads as 0, so a caller can tell "gone" from a
// figure. Each call reads the file afresh; any thread may call.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace BenchCommon {

struct ProcMemory {
  size_t rssKiB = 0;
  size_t hwmKiB = 0;
  size_t vmPeakKiB = 0;
};

ProcMemory memoryOf(const std::string& statusPath);
ProcMemory memoryOf(pid_t pid);
ProcMemory ownMemory();

std::string statusPathOf(pid_t pid);

}  // namespace BenchCommon
