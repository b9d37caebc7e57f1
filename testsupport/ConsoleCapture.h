#pragma once

// Test helper: collects what is written to std::cout while it lives. Several threads may
// write at once (the buffer takes a lock), so it also serves the threaded layers.

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace TestSupport {

class ConsoleCapture {
 public:
  ConsoleCapture() : saved_(std::cout.rdbuf(&buffer_)) {}
  ~ConsoleCapture() { std::cout.rdbuf(saved_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything written so far.
  std::string text() { return buffer_.text(false); }
  // Everything written since the last take.
  std::string take() { return buffer_.text(true); }

 private:
  class LockedBuffer : public std::streambuf {
   public:
    std::string text(bool clear) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string result = text_;
      if (clear) text_.clear();
      return result;
    }

   protected:
    int overflow(int c) override {
      std::lock_guard<std::mutex> lock(mutex_);
      if (c != traits_type::eof()) text_ += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }

   private:
    std::mutex mutex_;
    std::string text_;
  };

  LockedBuffer buffer_;
  std::streambuf* saved_;
};

}  // namespace TestSupport
