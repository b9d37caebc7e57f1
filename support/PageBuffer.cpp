#include "support/PageBuffer.h"

#include <mutex>
#include <vector>

namespace Utilities {

namespace {

// Pages mapped in slabs and never unmapped: what the most connections at once needed.
struct PagePool {
  static constexpr size_t SlabPages = 64;
  std::mutex mutex;
  std::vector<char*> free;  // room for every page mapped, so giving one back never allocates
  size_t mapped = 0;

  static PagePool& instance() {
    static auto* pool = new PagePool();  // outlives every buffer, whatever the exit order
    return *pool;
  }
};

}  // namespace

char* PageBuffer::takePage() {
  PagePool& pool = PagePool::instance();
  const std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.free.empty()) {
    pool.free.reserve(pool.mapped + PagePool::SlabPages);
    void* slab = ::mmap(nullptr, PagePool::SlabPages * Page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) throw std::bad_alloc();
    pool.mapped += PagePool::SlabPages;
    for (size_t i = PagePool::SlabPages; i > 0; --i)
      pool.free.push_back(static_cast<char*>(slab) + (i - 1) * Page);
  }
  char* page = pool.free.back();
  pool.free.pop_back();
  return page;
}

void PageBuffer::givePage(char* page) noexcept {
  PagePool& pool = PagePool::instance();
  const std::lock_guard<std::mutex> lock(pool.mutex);
  pool.free.push_back(page);  // within the capacity reserved when it was mapped
}

}  // namespace Utilities
