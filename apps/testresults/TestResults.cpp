/*
 * Stores test records in a vector and prints them as blocks of text; showResults walks the
 * container and hands each record to showResult.
 */
#include "apps/testresults/TestResults.h"

#include <iostream>

void TestResults::add(const Velmora::TestResult<std::string>& tr) {
  // May reallocate, which invalidates iterators obtained earlier.
  results_.push_back(tr);
}

TestResults::Results::iterator TestResults::begin() {
  return results_.begin();
}
TestResults::Results::iterator TestResults::end() {
  return results_.end();
}
TestResults::Results::const_iterator TestResults::begin() const {
  return results_.begin();
}
TestResults::Results::const_iterator TestResults::end() const {
  return results_.end();
}

void showResult(const Velmora::TestResult<std::string>& tr) {
  std::cout << "\n  Test:   \"" << tr.testName.get() << "\"";
  std::cout << "\n  Author: \"" << tr.author.get() << "\"";
  std::cout << "\n  Result: \"" << (tr.result.get() ? "true" : "false") << "\"";
  std::cout << "\n  Log:    \"" << tr.log.get() << "\"";
  // With the newline that opens the next record, this leaves one empty line between two blocks.
  std::cout << "\n";
}

void showResults(TestResults& trs) {
  for (auto it = trs.begin(); it != trs.end(); ++it) {
    Velmora::TestResult<std::string> tr = *it;
    showResult(tr);
  }
}
