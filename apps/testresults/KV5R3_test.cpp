/*
 * Runs the program at KV5R3_PATH and compares its whole output and its exit status with fixed
 * values. The text can be fixed although each record carries the current time, because the report
 * leaves the time stamp out.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/RunProgram.h"

namespace {

TEST(KV5R3, PrintsTheReportOfItsFourRecords) {
  const TestSupport::ProgramRun run = TestSupport::runProgram(KV5R3_PATH);
  // The heading comes from Utilities::title and each block from showResult; a change to either
  // layout has to be repeated here.
  EXPECT_EQ(run.output,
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
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
