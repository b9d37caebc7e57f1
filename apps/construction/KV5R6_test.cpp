#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Every construction has its destruction, and the guard's line break comes last.
TEST(KV5R6, PrintsTheTraceOfTheCompoundObject) {
  const std::string command = std::string("'") + KV5R6_PATH + "'";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr) << KV5R6_PATH;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, program)) > 0) output.append(buffer, n);
  int status = pclose(program);
  EXPECT_EQ(output,
            "\n"
            "  KV5R6 - Construction of Compound Object\n"
            " =========================================\n"
            "  C void constructed\n"
            "  B void constructed\n"
            "  D void constructed\n"
            "  C copy constructed\n"
            "  B copy constructed\n"
            "  D copy constructed\n"
            "  C moved constructed\n"
            "  C destroyed\n"
            "  B moved constructed\n"
            "  D moved constructed\n"
            "  U void constructed\n"
            "  U here\n"
            "  U destroyed\n"
            "  D destroyed\n"
            "  C destroyed\n"
            "  B destroyed\n"
            "  D destroyed\n"
            "  B destroyed\n"
            "  D destroyed\n"
            "  C destroyed\n"
            "  B destroyed\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
