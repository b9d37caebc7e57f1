#pragma once

#include <sys/mman.h>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace Utilities {

// Bytes in pages of their own, mapped for this buffer alone: pages are taken as they are first
// written, and what the buffer gives up goes back to the system at once instead of staying in
// a thread's heap.
// For large buffers that come and go, such as a connection's read buffer.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PageBuffer() { release(); }

  char* data() { return data_; }
  size_t size() const { return size_; }

  // Keeps the first min(size, n) bytes; the others are unspecified. Throws std::bad_alloc when the
  // system has no room, leaving the buffer as it was.
  void resize(size_t n) {
    if (n == size_) return;
    if (n == 0) return release();
    const size_t mapped = roundUp(n);
    if (data_ != nullptr && mapped == roundUp(size_)) {
      size_ = n;
      return;
    }
    // A new mapping and a copy, rather than mremap, which race detectors do not follow.
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr) std::memcpy(p, data_, n < size_ ? n : size_);
    release();
    data_ = static_cast<char*>(p);
    size_ = n;
  }

 private:
  static size_t roundUp(size_t n) {
    constexpr size_t page = 4096;
    return (n + page - 1) / page * page;
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, roundUp(size_));
    data_ = nullptr;
    size_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace Utilities
