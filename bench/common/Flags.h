#pragma once

// Walks a program's command line flag by flag, for the benchmark, soak and attack programs.
// FlagReader hands out each flag in turn and the words that follow it; what a flag means, and
// every error text, stay with the program: the reader only calls the program's `missing` back
// when a flag's value is absent, and that call must end the process. wholeNumber and
// decimalNumber accept a text only when all of it is the number. One thread, one reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace BenchCommon {

class FlagReader {
 public:
  using Missing = std::function<void(const std::string& flag)>;

  FlagReader(int argc, char** argv, Missing missing);

  // Moves to the next flag; false after the last word.
  bool next();
  const std::string& flag() const { return flag_; }
  // Whether a word follows the last one read.
  bool hasValue() const { return at_ + 1 < argc_; }
  // The word after the last one read (a flag may take several).
  std::string value();
  // Every word after the last one read; the walk ends with them.
  std::vector<std::string> rest();

 private:
  int argc_;
  char** argv_;
  Missing missing_;
  int at_ = 0;
  std::string flag_;
};

// Decimal digits (as std::stoull reads them), not negative, and nothing after them.
std::optional<uint64_t> wholeNumber(const std::string& text);
// A number as std::stod reads it, with nothing after it.
std::optional<double> decimalNumber(const std::string& text);

}  // namespace BenchCommon
