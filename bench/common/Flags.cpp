/*
 * Moves one index through argv and converts words to numbers. The index marks the last word read
 * and starts at the program name, so every read begins one past it.
 */
#include "bench/common/Flags.h"

#include <cstdlib>
#include <exception>
#include <utility>

namespace BenchCommon {

FlagReader::FlagReader(int argc, char** argv, Missing missing)
    : argc_(argc), argv_(argv), missing_(std::move(missing)) {}

bool FlagReader::next() {
  if (at_ + 1 >= argc_) return false;
  flag_ = argv_[++at_];
  return true;
}

std::string FlagReader::value() {
  if (!hasValue()) {
    missing_(flag_);
    std::abort();  // `missing` was to end the process
  }
  return argv_[++at_];
}

std::vector<std::string> FlagReader::rest() {
  std::vector<std::string> words(argv_ + at_ + 1, argv_ + argc_);
  at_ = argc_;
  return words;
}

std::optional<uint64_t> wholeNumber(const std::string& text) {
  size_t used = 0;
  try {
    const unsigned long long n = std::stoull(text, &used);
    // "12x" stops after 2 of 3 characters and is refused. The sign needs its own check because
    // stoull accepts a minus and wraps the value. Empty or overflowing text throws before front()
    // is reached.
    if (used == text.size() && text.front() != '-') return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<double> decimalNumber(const std::string& text) {
  size_t used = 0;
  try {
    const double d = std::stod(text, &used);
    if (used == text.size()) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace BenchCommon
