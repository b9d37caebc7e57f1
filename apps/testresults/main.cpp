/*
 * Builds four sample records, adds them to a container and prints them under a title. The test of
 * this program compares its output exactly, so the texts and their order are fixed by it.
 */
#include <iostream>
#include <string>

#include "apps/testresults/DateTime.h"
#include "apps/testresults/TestResults.h"
#include "support/StringHelpers.h"

namespace {

Velmora::TestResult<std::string> makeResult(const std::string& name, const std::string& author,
                                            const std::string& log) {
  Velmora::TestResult<std::string> tr;
  tr.testName.set(name);
  tr.author.set(author);
  // Taken when the record is made; showResult does not print it.
  tr.timeStamp.set(DateTime().now());
  tr.result.set(true);
  tr.log.set(log);
  return tr;
}

}  // namespace

int main() {
  Utilities::title("KV5R3 - Test Results Container", std::cout, '=');
  TestResults trs;
  Velmora::TestResult<std::string> tr1 =
      makeResult("tr1", "Quorvin", "a stunningly short test log");
  // The container keeps a copy, so tr1 itself is not needed afterwards.
  trs.add(tr1);
  Velmora::TestResult<std::string> tr2 = makeResult("tr2", "Tambrel", "another short test log");
  trs.add(tr2);
  Velmora::TestResult<std::string> tr3 =
      makeResult("tr3", "Oskerd", "a still quite short test log");
  trs.add(tr3);
  Velmora::TestResult<std::string> tr4 =
      makeResult("tr4", "Zindle", "a somewhat longer, but still quite petite, test log");
  trs.add(tr4);
  showResults(trs);
  return 0;
}
