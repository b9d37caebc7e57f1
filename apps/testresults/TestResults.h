#pragma once

#include <string>
#include <vector>

#include "apps/testresults/Property.h"

namespace Velmora {

// One test's result. T is the type of the log; the other texts are strings. Copying copies
// every property.
template <typename T>
class TestResult {
 public:
  Utilities::Property<std::string> testName;
  Utilities::Property<std::string> author;
  Utilities::Property<std::string> timeStamp;  // ctime text
  Utilities::Property<bool> result;            // true when the test passed
  Utilities::Property<T> log;
};

}  // namespace Velmora

// Owns copies of the added records, in the order they were added.
class TestResults {
 public:
  using Results = std::vector<Velmora::TestResult<std::string>>;

  void add(const Velmora::TestResult<std::string>& tr);
  Results::iterator begin();
  Results::iterator end();
  Results::const_iterator begin() const;
  Results::const_iterator end() const;

 private:
  Results results_;
};

// Writes name, author, result and log of one record to std::cout, values as held (nothing
// escaped); the time stamp is not written.
void showResult(const Velmora::TestResult<std::string>& tr);
// showResult for every record, in the order added.
void showResults(TestResults& trs);
