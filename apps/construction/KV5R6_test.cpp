/*
 * Runs the program at KV5R6_PATH and compares its whole output and its exit status with the
 * expected trace of object lifetimes.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/RunProgram.h"

namespace {

// Every construction has its destruction, and the guard's line break comes last.
TEST(KV5R6, PrintsTheTraceOfTheCompoundObject) {
  const TestSupport::ProgramRun run = TestSupport::runProgram(KV5R6_PATH);
  // Destruction runs backwards through main: first the U, then the moved-to D with its C. Next
  // comes the moved-from D, whose part has no C line, and last the original D with its C.
  EXPECT_EQ(run.output,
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
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
