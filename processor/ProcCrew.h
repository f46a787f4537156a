// Worker threads that help one processor through its blocks: started once, parked between
// blocks, handed each block's job without allocating.
//
// A block of a long file is about half a millisecond of work; waking a sleeping thread costs a
// system call and often tens of microseconds on a busy machine. So a worker that finished spins
// for a while (half a millisecond, far longer than the gap between two blocks of a render)
// watching for the next job, and only then sleeps on a futex (std::atomic wait): a player, with
// a block every 64 ms, keeps its workers asleep most of the time. Nothing here runs per sample:
// one hand-off per block, and the job's own wait for its last pieces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

// The job of a block is shared by a counter of pieces that every member takes from, so the
// caller never waits for a worker that is late (still asleep, or preempted): it takes the pieces
// itself, and waits only for pieces already begun. A late worker that wakes into the next block,
// or after the work is gone, takes what is left or nothing.
struct ProcCrew {
  // The job: run by the caller as member 0, and by worker w as member w whenever it sees a new
  // job posted (a worker may miss a job, or run it after the caller has finished with it: the
  // job must cope, see above).
  using Job = void (*)(void* context, std::size_t member);

  std::vector<std::thread> workers;
  std::atomic<Job> job{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uint32_t> generation{0};  // bumped for each job posted (and to stop)
  std::atomic<bool> stopping{false};

  ProcCrew() = default;
  ProcCrew(const ProcCrew&) = delete;
  ProcCrew& operator=(const ProcCrew&) = delete;
  ~ProcCrew();
};

// Starts `workers` threads (0: none), parked until the first job. Allocates; std::system_error
// propagates when a thread cannot be started (the threads already started are stopped first).
void ProcCrewStart(ProcCrew& crew, std::size_t workers);

// Members: the caller and the workers.
inline std::size_t ProcCrewMembers(const ProcCrew& crew) { return crew.workers.size() + 1; }

// Posts job(context, .) to the workers and returns at once: a spinning worker starts within a
// fraction of a microsecond, a sleeping one after its wake-up. Everything the caller wrote before
// is visible to a worker running the job. The caller then runs its own share (member 0).
void ProcCrewPost(ProcCrew& crew, ProcCrew::Job job, void* context);

// CPU seconds the workers have used since they started (their spinning included), for
// benchmarks; 0 without workers.
double ProcCrewWorkerCpuSeconds(const ProcCrew& crew);

// Stops and joins the workers (nothing when none run); a worker in a job finishes it first.
// Called by the destructor too.
void ProcCrewStop(ProcCrew& crew);

// One short wait in a spin loop: tells the core that this thread spins (x86 pause), so that a
// sibling hyper-thread runs faster and the loop burns less power.
inline void ProcCrewRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins (with ProcCrewRelax) until done() is true, giving way to other threads after a while:
// for waits on work already running on another thread.
template <typename Done>
void ProcCrewAwait(Done done) {
  for (int spins = 0; !done(); ++spins) {
    if (spins < 4096) {
      ProcCrewRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

