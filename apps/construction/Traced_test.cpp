#include "apps/construction/Traced.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "testsupport/ConsoleCapture.h"

namespace {

// Collects what is written to std::cout while the test runs.
class Trace : public ::testing::Test {
 protected:
  // What was written since the last call.
  std::string lines() { return console_.take(); }

 private:
  TestSupport::ConsoleCapture console_;
};

TEST_F(Trace, EachConstructionWritesCThenBThenD) {
  std::optional<D> source;
  source.emplace();
  EXPECT_EQ(lines(), "\n  C void constructed\n  B void constructed\n  D void constructed");
  std::optional<D> copy;
  copy.emplace(*source);
  EXPECT_EQ(lines(), "\n  C copy constructed\n  B copy constructed\n  D copy constructed");
  std::optional<D> moved;
  moved.emplace(std::move(*copy));
  EXPECT_EQ(lines(),
            "\n  C moved constructed\n  C destroyed\n  B moved constructed\n  D moved constructed");

  // A moved-from D owns no C.
  copy.reset();
  EXPECT_EQ(lines(), "\n  D destroyed\n  B destroyed");
  moved.reset();
  EXPECT_EQ(lines(), "\n  D destroyed\n  C destroyed\n  B destroyed");
  // The copy had a C of its own: the source's is still there.
  source.reset();
  EXPECT_EQ(lines(), "\n  D destroyed\n  C destroyed\n  B destroyed");
}

TEST_F(Trace, CopyingOrMovingAMovedFromBGivesOneWithoutC) {
  std::optional<B> source;
  source.emplace();
  B moved(std::move(*source));
  lines();
  {
    B copy(*source);
    B again(std::move(*source));
    EXPECT_EQ(lines(), "\n  B copy constructed\n  B moved constructed");
  }
  EXPECT_EQ(lines(), "\n  B destroyed\n  B destroyed");
  source.reset();
  EXPECT_EQ(lines(), "\n  B destroyed");
}

TEST_F(Trace, UseOnlySaysHere) {
  U u;
  const D d;
  lines();
  d.use(u);
  d.use(u);
  EXPECT_EQ(lines(), "\n  U here\n  U here");
}

TEST_F(Trace, ExitNewlineWritesOnlyOnDestruction) {
  {
    ExitNewline guard;
    EXPECT_EQ(lines(), "");
  }
  EXPECT_EQ(lines(), "\n");
}

}  // namespace
