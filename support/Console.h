#pragma once

#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "support/Export.h"

namespace Utilities {

// Where a component's console lines go: standard output unless its owner says otherwise, or
// nowhere. Lines from several threads are written whole, one at a time, so any stream will do;
// the stream must outlive the lines written to it (detach it before destroying it).
// Any thread may call any member. `write` waits on the stream, and while it does, other
// callers of this Console wait for it; the stream's failures stay in the stream's state.
class MSGPASS_API Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Null turns the lines off. Any thread, at any time; a line being written finishes first.
  void attach(std::ostream* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ = out;
  }
  void write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_ != nullptr) *out_ << text;
  }
  // For lines that cost something to build.
  bool on() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_ != nullptr;
  }

  // What components share until an owner gives them one of their own.
  static std::shared_ptr<Console> standard() {
    static const std::shared_ptr<Console> console = std::make_shared<Console>();
    return console;
  }

 private:
  std::mutex mutex_;
  std::ostream* out_ = &std::cout;
};

}  // namespace Utilities
