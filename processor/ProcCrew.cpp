#include "processor/ProcCrew.h"

#include <pthread.h>
#include <time.h>

#include <chrono>

namespace {

// How long a worker spins for the next job before it sleeps.
constexpr std::chrono::microseconds kSpinFor{500};

// Waits until `value` differs from `old` and returns the new value: spins for kSpinFor (the
// clock read every 256 pauses, a vDSO call, no system call), then sleeps.
std::uint32_t AwaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (int i = 1;; ++i) {
    const std::uint32_t v = value.load(std::memory_order_acquire);
    if (v != old) {
      return v;
    }
    ProcCrewRelax();
    if (i % 256 == 0 && std::chrono::steady_clock::now() > until) {
      break;
    }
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
    const ProcCrew::Job job = crew->job.load(std::memory_order_relaxed);
    job(crew->context.load(std::memory_order_relaxed), member);
  }
}

}  // namespace

ProcCrew::~ProcCrew() { ProcCrewStop(*this); }

void ProcCrewStart(ProcCrew& crew, std::size_t workers) {
  ProcCrewStop(crew);
  crew.stopping.store(false, std::memory_order_relaxed);
  crew.generation.store(0, std::memory_order_relaxed);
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

void ProcCrewPost(ProcCrew& crew, ProcCrew::Job job, void* context) {
  if (crew.workers.empty()) {
    return;
  }
  crew.job.store(job, std::memory_order_relaxed);
  crew.context.store(context, std::memory_order_relaxed);
  // The release publishes the job, its context and everything the caller wrote before. The
  // notification makes no system call while no worker sleeps.
  crew.generation.fetch_add(1, std::memory_order_release);
  crew.generation.notify_all();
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
