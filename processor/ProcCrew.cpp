#include "processor/ProcCrew.h"

#include <pthread.h>
#include <time.h>

namespace {

// Spins before sleeping: about 50 to 100 us of pause instructions on current x86 cores, longer
// than the gap between two blocks of a render (output stage, log, reading the next block), so
// that a crew kept busy never sleeps, while a crew of an idle player goes to sleep quickly.
constexpr int kSpins = 20000;

// Waits until `value` differs from `old` and returns the new value.
std::uint32_t AwaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  for (int i = 0; i < kSpins; ++i) {
    const std::uint32_t v = value.load(std::memory_order_acquire);
    if (v != old) {
      return v;
    }
    ProcCrewRelax();
  }
  std::uint32_t v = value.load(std::memory_order_acquire);
  while (v == old) {
    value.wait(old, std::memory_order_acquire);
    v = value.load(std::memory_order_acquire);
  }
  return v;
}

void Work(ProcCrew* crew, std::size_t member) {
  std::uint32_t seen = 0;
  for (;;) {
    seen = AwaitChange(crew->generation, seen);
    if (crew->stopping.load(std::memory_order_acquire)) {
      return;
    }
    crew->job(crew->context, member);
    if (crew->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      crew->busy.notify_one();
    }
  }
}

}  // namespace

ProcCrew::~ProcCrew() { ProcCrewStop(*this); }

void ProcCrewStart(ProcCrew& crew, std::size_t workers) {
  ProcCrewStop(crew);
  crew.stopping.store(false, std::memory_order_relaxed);
  crew.generation.store(0, std::memory_order_relaxed);
  crew.busy.store(0, std::memory_order_relaxed);
  crew.workers.reserve(workers);
  try {
    for (std::size_t w = 1; w <= workers; ++w) {
      crew.workers.emplace_back(Work, &crew, w);
    }
  } catch (...) {
    ProcCrewStop(crew);
    throw;
  }
}

void ProcCrewRun(ProcCrew& crew, ProcCrew::Job job, void* context) {
  const auto workers = static_cast<std::uint32_t>(crew.workers.size());
  if (workers == 0) {
    job(context, 0);
    return;
  }
  crew.job = job;
  crew.context = context;
  crew.busy.store(workers, std::memory_order_relaxed);
  // The release publishes the job, its context and everything the caller wrote before.
  crew.generation.fetch_add(1, std::memory_order_release);
  crew.generation.notify_all();
  job(context, 0);
  std::uint32_t left = crew.busy.load(std::memory_order_acquire);
  for (int i = 0; i < kSpins && left != 0; ++i) {
    ProcCrewRelax();
    left = crew.busy.load(std::memory_order_acquire);
  }
  while (left != 0) {
    crew.busy.wait(left, std::memory_order_acquire);
    left = crew.busy.load(std::memory_order_acquire);
  }
}

void ProcCrewStop(ProcCrew& crew) {
  if (crew.workers.empty()) {
    return;
  }
  crew.stopping.store(true, std::memory_order_release);
  crew.generation.fetch_add(1, std::memory_order_release);
  crew.generation.notify_all();
  for (std::thread& t : crew.workers) {
    if (t.joinable()) {
      t.join();
    }
  }
  crew.workers.clear();
}

double ProcCrewWorkerCpuSeconds(const ProcCrew& crew) {
  double seconds = 0.0;
  for (const std::thread& t : crew.workers) {
    clockid_t clock{};
    timespec ts{};
    // A const thread gives no native handle; the handle is only read here.
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 &&
        clock_gettime(clock, &ts) == 0) {
      seconds += static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
  }
  return seconds;
}
