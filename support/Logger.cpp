/*
 * Passes texts through one queue to a writer thread, which alone puts them on the stream. The stop
 * text takes the same path, so whatever was queued ahead of it is written first. `flush` compares
 * the producers' count with the writer's; a restart resets neither, so they stay comparable.
 */
#include "support/Logger.h"

namespace Utilities {

namespace {
const std::string kStopText = "quit";
}

Logger::~Logger() {
  stop("");
  std::lock_guard<std::mutex> lock(control_);
  // A writer ended by a plain write("quit") has finished but was never joined.
  if (writer_.joinable()) writer_.join();
}

void Logger::attach(std::ostream* out) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  out_ = out;
}

void Logger::start() {
  std::lock_guard<std::mutex> lock(control_);
  if (running_.load()) return;
  // Assigning to a joinable std::thread terminates the process, so a writer that ended on its own
  // "quit" is joined first.
  if (writer_.joinable()) writer_.join();
  running_.store(true);
  writer_ = std::thread([this] { writerLoop(); });
}

void Logger::write(const std::string& text) {
  if (!running_.load()) return;
  queue_.enQ(text);
  // Counted once queued, so a failed enQ leaves no text for flush to wait for.
  queued_.fetch_add(1);
}

void Logger::title(const std::string& text, char underline) {
  write("\n  " + text + "\n " + std::string(text.size() + 2, underline));
}

void Logger::flush() {
  if (!running_.load()) return;
  const uint64_t target = queued_.load();
  std::unique_lock<std::mutex> lock(streamMutex_);
  // The writer may take a text before its producer has counted it, so `taken_` can run ahead of
  // the target.
  progress_.wait(lock, [&] { return taken_ >= target || !running_.load(); });
  if (out_ != nullptr) out_->flush();
}

void Logger::stop(const std::string& text) {
  std::lock_guard<std::mutex> lock(control_);
  if (!running_.load()) return;
  if (!text.empty()) write(text);
  write(kStopText);
  if (writer_.joinable()) writer_.join();
}

void Logger::writerLoop() {
  for (;;) {
    std::string text = queue_.deQ();
    std::lock_guard<std::mutex> lock(streamMutex_);
    ++taken_;
    if (text == kStopText) {
      // Cleared under the lock `flush` waits with, so the change cannot fall between its check and
      // its sleep.
      running_.store(false);
      progress_.notify_all();
      return;
    }
    if (out_ != nullptr) *out_ << text;
    progress_.notify_all();
  }
}

Logger& DebugLog::logger() {
  static Logger instance;
  return instance;
}

}  // namespace Utilities
