#include "support/PageBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Utilities::PageBuffer;

// Resizing keeps the bytes that fit, across page boundaries both ways.
TEST(PageBuffer, ResizingKeepsWhatFits) {
  PageBuffer b;
  EXPECT_EQ(b.data(), nullptr);
  // 70,000 is above the 65,536 limit and so is mapped; 5000 copies back to the heap, and 1 shrinks
  // in place.
  for (const size_t n : {size_t{10}, size_t{4096}, size_t{70'000}, size_t{5000}, size_t{1}}) {
    const size_t before = b.size();
    std::string kept(b.data(), before < n ? before : n);
    b.resize(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(std::string(b.data(), kept.size()), kept) << n;
    for (size_t i = 0; i < n; ++i) b.data()[i] = static_cast<char>('a' + i % 26);
  }
  PageBuffer moved(std::move(b));
  EXPECT_EQ(moved.data()[0], 'a');
  moved.resize(0);
  EXPECT_EQ(moved.data(), nullptr);
}

// Dropped pages read as zero and are taken again when written; the size stays.
TEST(PageBuffer, DroppedPagesReadAsZeroAndRefill) {
  for (const size_t n : {size_t{100}, size_t{4096}, size_t{70'000}}) {
    PageBuffer b;
    b.resize(n);
    std::memset(b.data(), 'x', n);
    b.dropPages();
    ASSERT_EQ(b.size(), n);
    const char expected = n < 4096 ? 'x' : '\0';  // a heap buffer keeps its bytes
    EXPECT_EQ(b.data()[0], expected) << n;
    EXPECT_EQ(b.data()[n - 1], expected) << n;
    b.data()[n - 1] = 'y';
    EXPECT_EQ(b.data()[n - 1], 'y');
  }
}

// One-page buffers are pooled: one given back serves the next, and holds what it is given.
TEST(PageBuffer, OnePageBuffersComeBackForTheNext) {
  char* first = nullptr;
  {
    PageBuffer b;
    b.resize(4096);
    first = b.data();
    std::memset(b.data(), 'p', 4096);
    b.resize(70'000);  // moved out of the page, which goes back
    EXPECT_EQ(b.data()[4095], 'p');
  }
  PageBuffer again;
  again.resize(4096);
  EXPECT_EQ(again.data(), first);
  again.data()[0] = 'q';
  PageBuffer other;
  other.resize(4096);
  EXPECT_NE(other.data(), again.data());
}
