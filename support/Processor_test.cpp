#include "support/Processor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace Processor = Utilities::Processor;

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

// Runs `body` on a thread of its own that may use processors `a` and `b` and runs on `a`.
template <typename Body>
void onFirstOfTwo(int a, int b, Body body) {
  std::thread([&] {
    const cpu_set_t only = setOf({a});
    ASSERT_EQ(::sched_setaffinity(0, sizeof only, &only), 0);  // moves it there now
    const cpu_set_t both = setOf({a, b});
    ASSERT_EQ(::sched_setaffinity(0, sizeof both, &both), 0);  // and it stays
    body();
  }).join();
}

}  // namespace

// Each case: whether the thread is marked as the library's own, where its waker ran, and
// whether it then runs elsewhere. A second call at once never moves it: moves are rationed.
TEST(Processor, AnOwnThreadWokenWhereItsWakerRunsMovesOnceAndKeepsItsSet) {
  const std::vector<int> cpus = allowedProcessors();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  const int a = cpus[0];
  const int b = cpus[1];
  struct Case {
    const char* what;
    bool own;
    int waker;
    bool moves;
  };
  const Case cases[] = {
      {"own, woken from its processor", true, a, true},
      {"own, woken from another processor", true, b, false},
      {"own, waker unknown", true, -1, false},
      {"a user's thread", false, a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onFirstOfTwo(a, b, [&] {
      if (c.own) Processor::markOwnThread();
      ASSERT_EQ(Processor::current(), a);
      Processor::stepOffIfWokenHere(c.waker);
      EXPECT_EQ(Processor::current(), c.moves ? b : a);
      cpu_set_t now;
      ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
      const cpu_set_t both = setOf({a, b});
      EXPECT_TRUE(CPU_EQUAL(&now, &both)) << "the set of processors was not given back";
      if (c.moves) {
        Processor::stepOffIfWokenHere(b);
        EXPECT_EQ(Processor::current(), b) << "moved again at once";
      }
    });
  }
}

TEST(Processor, AThreadThatMayUseOneProcessorStaysOnIt) {
  const std::vector<int> cpus = allowedProcessors();
  ASSERT_FALSE(cpus.empty());
  std::thread([&] {
    const cpu_set_t only = setOf({cpus[0]});
    ASSERT_EQ(::sched_setaffinity(0, sizeof only, &only), 0);
    Processor::markOwnThread();
    Processor::stepOffIfWokenHere(cpus[0]);
    EXPECT_EQ(Processor::current(), cpus[0]);
    cpu_set_t now;
    ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_EQUAL(&now, &only));
  }).join();
}

TEST(Processor, TheLatestHandOffIsWhereItsThreadRan) {
  std::thread([] {
    Processor::noteHandOff();
    EXPECT_EQ(Processor::lastHandOff(), Processor::current());
  }).join();
}
