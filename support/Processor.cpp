#include "support/Processor.h"

#include <sched.h>

#include <atomic>
#include <chrono>

namespace Utilities::Processor {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool own = false;
alignas(64) std::atomic<int> handOff{-1};
thread_local Clock::time_point lastStep{};

bool stepOff(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return false;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (::sched_setaffinity(0, sizeof others, &others) != 0) return false;
  // Giving the set back does not move the thread again: it stays where the kernel put it.
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

}  // namespace

int current() {
  return ::sched_getcpu();
}

void noteHandOff() {
  const int cpu = current();
  // Unchanged most of the time: looked at first, so the line stays shared with the readers.
  if (handOff.load(std::memory_order_relaxed) != cpu) handOff.store(cpu, std::memory_order_relaxed);
}

int lastHandOff() {
  return handOff.load(std::memory_order_relaxed);
}

void markOwnThread() {
  own = true;
}

bool stepOffIfWokenHere(int waker) {
  if (!own || waker < 0) return false;
  const int cpu = current();
  if (cpu != waker) return false;
  const Clock::time_point now = Clock::now();
  if (now - lastStep < StepGap) return false;
  lastStep = now;
  return stepOff(cpu);
}

}  // namespace Utilities::Processor
