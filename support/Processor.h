#pragma once

#include <chrono>

#include "support/Export.h"

// Where the library's own threads run. With every processor busy, the kernel wakes a thread on
// the processor of the thread that woke it and keeps both there: a thread that feeds another
// then takes turns with it on one processor while the others run background work. An own
// thread woken where its waker runs moves once to another processor it may use; threads of the
// library's users are never moved.
namespace Utilities::Processor {

// A thread moved this recently is not moved again: the kernel may put it back, and a move costs
// two calls and a migration.
constexpr std::chrono::milliseconds StepGap{2};

// The processor the calling thread runs on now; -1 where that cannot be told.
MSGPASS_API int current();
// Marks the calling thread as one of the library's own, which stepOffIfWokenHere may move.
MSGPASS_API void markOwnThread();
// Notes, for the threads that read what the calling thread is about to write to a socket, the
// processor it writes from: the kernel wakes them there. One note for the process.
MSGPASS_API void noteHandOff();
// The processor of the process's latest noteHandOff; -1 before any.
MSGPASS_API int lastHandOff();
// For a thread just woken, with `waker`, the processor its waker ran on as it woke it: an own
// thread that runs there moves to another of the processors it may use, at most every few
// milliseconds. Its set of processors is narrowed for a moment and then given back as it was,
// after which the kernel may move it again as it would any thread. Whether it was moved.
MSGPASS_API bool stepOffIfWokenHere(int waker);

}  // namespace Utilities::Processor
