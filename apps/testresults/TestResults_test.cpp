/*
 * Checks the text that showResult and showResults write to std::cout. The fixture captures the
 * stream, record builds the input and report builds the expected block, so each test compares
 * complete output rather than parts of it.
 */
#include "apps/testresults/TestResults.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/ConsoleCapture.h"

namespace {

using Record = Velmora::TestResult<std::string>;

// Collects what is written to std::cout while the test runs.
class CoutCapture : public ::testing::Test {
 protected:
  // What was written since the last call.
  std::string output() { return console_.take(); }

 private:
  TestSupport::ConsoleCapture console_;
};

Record record(const std::string& name, const std::string& author, bool passed,
              const std::string& log) {
  Record tr;
  tr.testName.set(name);
  tr.author.set(author);
  // A fixed text that report does not contain, so a time stamp that slipped into the output would
  // fail the comparison.
  tr.timeStamp.set("Tue Mar 05 14:07:09 2019");
  tr.result.set(passed);
  tr.log.set(log);
  return tr;
}

// Takes the result as text, so the expected "true" or "false" does not depend on the conversion
// under test.
std::string report(const std::string& name, const std::string& author, const std::string& result,
                   const std::string& log) {
  return "\n  Test:   \"" + name + "\"\n  Author: \"" + author + "\"\n  Result: \"" + result +
         "\"\n  Log:    \"" + log + "\"\n";
}

using ShowResult = CoutCapture;

TEST_F(ShowResult, WritesValuesAsHeldWithoutTheTimeStamp) {
  // Besides plain values, the cases cover a record that was never filled in, and quotes, a
  // newline, a tab and a backslash that have to come out unescaped.
  struct Case {
    Record tr;
    std::string expected;
  } cases[] = {
      {record("t", "me", true, "ok"), report("t", "me", "true", "ok")},
      {record("t", "me", false, "ok"), report("t", "me", "false", "ok")},
      {record("", "", false, ""), report("", "", "false", "")},
      {Record(), report("", "", "false", "")},
      {record("say \"hi\"", "a\nb", true, "tab\there\\"),
       report("say \"hi\"", "a\nb", "true", "tab\there\\")},
  };
  for (const auto& c : cases) {
    showResult(c.tr);
    EXPECT_EQ(output(), c.expected) << "test name: " << c.tr.testName.get();
  }
}

using ShowResults = CoutCapture;

TEST_F(ShowResults, EmptyContainerWritesNothing) {
  TestResults trs;
  showResults(trs);
  EXPECT_EQ(output(), "");
}

TEST_F(ShowResults, ReportsCopiesInTheOrderAdded) {
  TestResults trs;
  Record first = record("first", "A", true, "1");
  Record second = record("second", "B", false, "2");
  trs.add(first);
  trs.add(second);
  // The same record is added twice and expected twice: the container does not merge duplicates.
  trs.add(first);
  // add stored copies: later changes to the records do not reach the report.
  first.testName.set("changed");
  second.result.set(true);
  showResults(trs);
  EXPECT_EQ(output(), report("first", "A", "true", "1") + report("second", "B", "false", "2") +
                          report("first", "A", "true", "1"));
}

}  // namespace
