#pragma once

// Test helper: runs a built program through the shell and collects its standard output.

#include <sys/wait.h>
#include <cstdio>
#include <string>

namespace TestSupport {

struct ProgramRun {
  std::string output;
  int exitStatus = -1;  // -1 when the program did not exit normally
};

// `redirections` is appended to the quoted program path, e.g. " 2>&1 >/dev/null".
inline ProgramRun runProgram(const std::string& path, const std::string& redirections = "") {
  ProgramRun run;
  FILE* pipe = ::popen(("'" + path + "'" + redirections).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace TestSupport
