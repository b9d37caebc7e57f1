/*
 * Scans a status file line by line for three labelled figures. The other overloads only choose the
 * path, and a file that cannot be opened leaves the zeros in place.
 */
#include "bench/common/ProcMemory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace BenchCommon {

ProcMemory memoryOf(const std::string& statusPath) {
  ProcMemory m;
  std::ifstream in(statusPath);
  const auto field = [](const std::string& line, const char* name, size_t& to) {
    const size_t length = std::strlen(name);
    // For "VmRSS:    5120 kB", strtoull starts after the label, skips the blanks and stops at the
    // unit, giving 5120.
    if (line.compare(0, length, name) == 0) to = std::strtoull(line.c_str() + length, nullptr, 10);
  };
  for (std::string line; std::getline(in, line);) {
    field(line, "VmRSS:", m.rssKiB);
    field(line, "VmHWM:", m.hwmKiB);
    field(line, "VmPeak:", m.vmPeakKiB);
  }
  return m;
}

ProcMemory memoryOf(pid_t pid) {
  return memoryOf(statusPathOf(pid));
}

ProcMemory ownMemory() {
  return memoryOf("/proc/self/status");
}

std::string statusPathOf(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/status";
}

}  // namespace BenchCommon
