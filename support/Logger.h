#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "support/BlockingQueue.h"
#include "support/Export.h"

namespace Utilities {

// Writes texts to an attached stream on a writer thread of its own, so producers
// never wait for the stream. Texts given while the logger is not running are dropped;
// a running logger with no stream attached drops them too. The stop text "quit",
// from `stop` or from any `write`, ends the writer thread. Any thread may call any
// member; `stop` must not be called from the writer. `write` and `title` wait only for the
// queue's lock and may throw std::bad_alloc; `flush` waits for the writer, and so on the
// stream; `stop` waits for everything queued before it to be written. `start` throws
// std::system_error when no thread can be had.
// After `stop` returns the writer thread has ended and been joined.
class MSGPASS_API Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void attach(std::ostream* out);
  void start();
  void write(const std::string& text);
  void title(const std::string& text, char underline = '=');
  // Waits until every text queued before the call has been written, then flushes.
  void flush();
  void stop(const std::string& text = "");
  bool running() const { return running_.load(); }

 private:
  void writerLoop();

  std::ostream* out_ = nullptr;
  BlockingQueue<std::string> queue_;
  std::atomic<bool> running_{false};

  std::mutex control_;  // serialises start and stop, and owns the writer thread
  std::thread writer_;

  // Texts handed to the queue; producers count without taking the stream's lock.
  std::atomic<uint64_t> queued_{0};
  // Guards the stream and the writer's count, which lets `flush` wait for the writer.
  std::mutex streamMutex_;
  std::condition_variable progress_;
  uint64_t taken_ = 0;
};

// The process-wide debug log. Idle until started, so its texts are dropped by default.
class MSGPASS_API DebugLog {
 public:
  // Never throws: a line that cannot be queued (no memory) is dropped. A literal costs nothing
  // while the log is idle, so destructors and paths that must not fail can log.
  static void write(const std::string& text) noexcept {
    try {
      logger().write(text);
    } catch (...) {
    }
  }
  static void write(const char* text) noexcept {
    if (!running()) return;
    try {
      logger().write(text);
    } catch (...) {
    }
  }
  static void title(const std::string& text, char underline = '=') {
    logger().title(text, underline);
  }
  static void attach(std::ostream* out) { logger().attach(out); }
  static void start() { logger().start(); }
  static void flush() { logger().flush(); }
  static void stop(const std::string& text = "") { logger().stop(text); }
  // Lets callers skip building texts that would be dropped.
  static bool running() { return logger().running(); }

 private:
  static Logger& logger();
};

}  // namespace Utilities
