#include "support/Processor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

namespace Processor = Utilities::Processor;

// Where a thread runs after a move is the kernel's to change again at any time, so these tests
// hold to what it cannot change under them: whether a move was made, and the set of
// processors the thread ends with.
namespace {

std::vector<int> allowedProcessors() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

cpu_set_t setOf(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

void allow(const cpu_set_t& set) {
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

bool hasSet(const cpu_set_t& expected) {
  cpu_set_t now;
  if (::sched_getaffinity(0, sizeof now, &now) != 0) return false;
  return CPU_EQUAL(&now, &expected) != 0;
}

// Moved from `a`, with `a` and `b` allowed: the thread is put on `a` first. The kernel may
// move it between that and the call, which then finds its waker elsewhere and moves nothing;
// such a try is made again.
bool movedFromFirstOfTwo(int a, int b) {
  for (int tries = 0; tries < 100; ++tries) {
    allow(setOf({a}));
    allow(setOf({a, b}));
    if (Processor::stepOffIfWokenHere(a)) return true;
  }
  return false;
}

}  // namespace

TEST(Processor, AnOwnThreadWokenWhereItsWakerRunsMovesOnceAndKeepsItsSet) {
  const std::vector<int> cpus = allowedProcessors();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  const int a = cpus[0];
  const int b = cpus[1];
  std::thread([&] {
    Processor::markOwnThread();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(movedFromFirstOfTwo(a, b));
    EXPECT_TRUE(hasSet(setOf({a, b}))) << "the set of processors was not given back";
    // Again, wherever it now runs: moves are rationed. Looked at only while the gap cannot
    // have passed since the move, which a busy machine may delay.
    const bool again = Processor::stepOffIfWokenHere(Processor::current());
    if (std::chrono::steady_clock::now() - began < Processor::StepGap) {
      EXPECT_FALSE(again);
    }
    EXPECT_TRUE(hasSet(setOf({a, b})));
  }).join();
}

// Each case puts a thread of its own on processor `a` and allows it `a` and, where it has more
// than one, the next one too, except where the waker is named elsewhere: there it may use `a`
// alone, so it cannot run where its waker ran.
TEST(Processor, NoMoveForAUsersThreadAWakerElsewhereOrNoProcessorToGoTo) {
  const std::vector<int> cpus = allowedProcessors();
  ASSERT_FALSE(cpus.empty());
  const int a = cpus[0];
  const int next = cpus.size() > 1 ? cpus[1] : a;
  struct Case {
    const char* what;
    bool own;
    int waker;
    bool alone;  // allowed `a` only
  };
  const Case cases[] = {
      {"a user's thread, woken from its processor", false, a, false},
      {"own, woken from another processor", true, next == a ? a + 1 : next, true},
      {"own, waker unknown", true, -1, false},
      {"own, woken from its processor, the only one it may use", true, a, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread([&] {
      const cpu_set_t allowed = c.alone ? setOf({a}) : setOf({a, next});
      allow(setOf({a}));
      allow(allowed);
      if (c.own) Processor::markOwnThread();
      EXPECT_FALSE(Processor::stepOffIfWokenHere(c.waker));
      EXPECT_TRUE(hasSet(allowed));
    }).join();
  }
}

TEST(Processor, TheLatestHandOffIsWhereItsThreadRan) {
  const std::vector<int> cpus = allowedProcessors();
  ASSERT_FALSE(cpus.empty());
  std::thread([&] {
    allow(setOf({cpus[0]}));
    Processor::noteHandOff();
    EXPECT_EQ(Processor::lastHandOff(), cpus[0]);
  }).join();
}
