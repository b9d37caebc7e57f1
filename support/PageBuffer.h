#pragma once

#include <sys/mman.h>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "support/Export.h"

namespace Utilities {

// Bytes for a buffer that is mostly small but sometimes very large: from one page up they lie in
// pages mapped for this buffer alone, taken as they are first written and given back to the
// system at once when the buffer shrinks, or when `dropPages` says that its bytes are spent,
// instead of staying in a thread's heap. For large buffers that come and go, and for small ones
// that sit idle, such as a connection's read buffer.
// One thread at a time, as for any container; nothing waits but the system's allocation.
class MSGPASS_API PageBuffer {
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
    if (!mapped(n) && !mapped(size_) && data_ != nullptr && n <= size_) {
      size_ = n;  // a small buffer shrinks in place
      return;
    }
    if (mapped(n) && mapped(size_) && roundUp(n) == roundUp(size_)) {
      size_ = n;
      return;
    }
    // Less than a page comes from the heap; more is mapped. A new mapping and a copy, rather
    // than mremap, which race detectors do not follow.
    char* p = nullptr;
    if (n == Page) {
      p = takePage();
    } else if (mapped(n)) {
      void* m =
          ::mmap(nullptr, roundUp(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      p = static_cast<char*>(m);
    } else {
      p = new char[n];
    }
    if (data_ != nullptr) std::memcpy(p, data_, n < size_ ? n : size_);
    release();
    data_ = p;
    size_ = n;
  }

  // Gives the pages back to the system and keeps the buffer, whose bytes then read as zero:
  // for a buffer whose bytes are spent, as an idle connection's are. Nothing for one on the
  // heap.
  void dropPages() {
    if (data_ != nullptr && mapped(size_)) ::madvise(data_, roundUp(size_), MADV_DONTNEED);
  }

 private:
  static constexpr size_t Page = 4096;
  static constexpr size_t MappedFrom = Page;
  static bool mapped(size_t n) { return n >= MappedFrom; }
  static size_t roundUp(size_t n) {
    constexpr size_t page = 4096;
    return (n + page - 1) / page * page;
  }
  void release() {
    if (data_ != nullptr) {
      if (size_ == Page) {
        givePage(data_);
      } else if (mapped(size_)) {
        ::munmap(data_, roundUp(size_));
      } else {
        delete[] data_;
      }
    }
    data_ = nullptr;
    size_ = 0;
  }

  // Buffers of exactly one page come from a pool shared by the process: mapping and unmapping
  // one for each of thousands of connections serialises on the process's address space, when
  // they all end at once. Pages given back stay for the next buffer. Throws std::bad_alloc.
  static char* takePage();
  static void givePage(char* page) noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace Utilities
