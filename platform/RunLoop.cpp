// Run loop: a condition variable that other threads poke, and a list of sources whose pending
// work is performed on the thread that runs the loop.
#include "platform/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Longer than any run anyone asks for, short enough that now() + it cannot overflow the clock.
constexpr double kMaxRunSeconds = 1.0e7;

// Asks every source once; true when any of them did work. Indexing (not iterators) keeps this
// defined even if a callback removes a source of another queue while the loop runs.
bool performSources(RunLoop& loop) {
  bool didWork = false;
  for (std::size_t i = 0; i < loop.sources.size(); ++i) {
    const RunLoopSource source = loop.sources[i];
    if (source.perform != nullptr && source.perform(source.context)) {
      didWork = true;
    }
  }
  return didWork;
}

}  // namespace

RunLoop& RunLoopGetCurrent() {
  thread_local RunLoop loop;
  return loop;
}

void RunLoopRunInMode(RunLoop& loop, double seconds) {
  using Clock = std::chrono::steady_clock;
  // NaN and negative times run one pass, like a zero time.
  const double clamped = (seconds > 0.0) ? std::min(seconds, kMaxRunSeconds) : 0.0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));

  for (;;) {
    {
      // Cleared before the sources are asked: a signal that arrives while they run is kept and
      // ends the wait below at once, so no work is left waiting for the deadline.
      std::lock_guard<std::mutex> lock(loop.mutex);
      loop.signalled = false;
    }
    const bool didWork = performSources(loop);
    if (Clock::now() >= deadline) {
      return;
    }
    if (didWork) {
      continue;
    }
    if (loop.returnWhenIdle) {
      return;
    }
    std::unique_lock<std::mutex> lock(loop.mutex);
    if (!loop.wake.wait_until(lock, deadline, [&loop] { return loop.signalled; })) {
      return;  // the time is up and nobody had work
    }
  }
}

void RunLoopAddSource(RunLoop& loop, RunLoopSource source) {
  std::lock_guard<std::mutex> lock(loop.mutex);
  loop.sources.push_back(source);
}

void RunLoopRemoveSource(RunLoop& loop, void* context) {
  std::lock_guard<std::mutex> lock(loop.mutex);
  std::erase_if(loop.sources, [context](const RunLoopSource& s) { return s.context == context; });
}

void RunLoopSignal(RunLoop& loop) {
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.signalled = true;
  }
  loop.wake.notify_all();
}
