// Worker threads that help one processor through its blocks: started once, parked between
// blocks, handed each block's job without allocating.
//
// A block of a long file is about half a millisecond of work; waking a sleeping thread costs a
// system call and often tens of microseconds on a busy machine. So a worker that finished spins
// for a while (about the gap between two blocks of a render) watching for the next job, and only
// then sleeps on a futex (std::atomic wait). The caller does the same while it waits for the
// workers to finish. Nothing here runs per sample: one hand-off and one join per block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

struct ProcCrew {
  // The job of a block: run once by every member, the caller as member 0, worker w as member w.
  using Job = void (*)(void* context, std::size_t member);

  std::vector<std::thread> workers;
  Job job = nullptr;
  void* context = nullptr;
  std::atomic<std::uint32_t> generation{0};  // bumped for each job (and to stop)
  std::atomic<std::uint32_t> busy{0};        // workers still running the current job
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

// Runs job(context, m) for every member m, the caller's share on the calling thread, and returns
// when all have returned. Every write a member made before returning is visible to the caller
// afterwards, and every write the caller made before the call is visible to the members.
void ProcCrewRun(ProcCrew& crew, ProcCrew::Job job, void* context);

// CPU seconds the workers have used since they started (their spinning included), for
// benchmarks; 0 without workers.
double ProcCrewWorkerCpuSeconds(const ProcCrew& crew);

// Stops and joins the workers (nothing when none run). Called by the destructor too.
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
