// Run loop of a thread: the place where output queues hand finished buffers back to the
// program. Callbacks run only inside RunLoopRunInMode, on the thread that calls it, never on an
// audio thread; so the processor always runs on one thread and needs no lock.
//
// A source (an output queue) registers itself with the loop. Another thread that has work for
// the source calls RunLoopSignal; the loop then asks every source to perform its pending work on
// the loop's thread. Nothing here allocates after a source is added.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

struct RunLoopSource {
  // Performs the source's pending work on the loop thread; returns true when it did any.
  bool (*perform)(void* context) = nullptr;
  void* context = nullptr;
};

struct RunLoop {
  std::mutex mutex;
  std::condition_variable wake;
  bool signalled = false;
  std::vector<RunLoopSource> sources;
  // When true, RunLoopRunInMode returns as soon as no source has work left, instead of waiting
  // for its full time: unpaced test runs with the in-memory sink.
  bool returnWhenIdle = false;
};

// The run loop of the calling thread (one per thread, created on first use).
RunLoop& RunLoopGetCurrent();

// Runs the loop for `seconds` of wall-clock time (or until idle, see returnWhenIdle), performing
// the sources' work on the calling thread whenever they have some.
void RunLoopRunInMode(RunLoop& loop, double seconds);

// Adds / removes a source. Call from the loop's own thread, not while the loop runs.
void RunLoopAddSource(RunLoop& loop, RunLoopSource source);
void RunLoopRemoveSource(RunLoop& loop, void* context);

// Wakes the loop because a source has work. Safe from any thread; holds the loop's lock only to
// set a flag.
void RunLoopSignal(RunLoop& loop);
