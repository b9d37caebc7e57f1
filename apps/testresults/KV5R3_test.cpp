#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

TEST(KV5R3, PrintsTheReportOfItsFourRecords) {
  const std::string command = std::string("'") + KV5R3_PATH + "'";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr) << KV5R3_PATH;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, program)) > 0) output.append(buffer, n);
  int status = pclose(program);
  EXPECT_EQ(output,
            "\n"
            "  KV5R3 - Test Results Container\n"
            " ================================\n"
            "  Test:   \"tr1\"\n"
            "  Author: \"Quorvin\"\n"
            "  Result: \"true\"\n"
            "  Log:    \"a stunningly short test log\"\n"
            "\n"
            "  Test:   \"tr2\"\n"
            "  Author: \"Tambrel\"\n"
            "  Result: \"true\"\n"
            "  Log:    \"another short test log\"\n"
            "\n"
            "  Test:   \"tr3\"\n"
            "  Author: \"Oskerd\"\n"
            "  Result: \"true\"\n"
            "  Log:    \"a still quite short test log\"\n"
            "\n"
            "  Test:   \"tr4\"\n"
            "  Author: \"Zindle\"\n"
            "  Result: \"true\"\n"
            "  Log:    \"a somewhat longer, but still quite petite, test log\"\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
