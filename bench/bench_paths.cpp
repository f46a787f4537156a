// The whole chain per block on each implementation, side by side in one run: the scalar chain
// (the reference) and the vector paths this CPU runs, for four cases:
//   neutral     LR and RFS off, no loss;
//   lr_rfs      LR and RFS on, a loss sloping from 0 dB (100 Hz) to 48 dB (8 kHz);
//   changing    LR and RFS on, every channel's loss changes at every block (sloping losses,
//               one block as above, the next 1 dB higher); the designs come back, so they are
//               remembered;
//   fresh       LR and RFS on, every channel's loss changes at every block to a value it has
//               not had for 58 blocks: every block designs every channel anew.
// One benchmark per case runs every path; counters per path: <path>_rt = seconds of audio per
// CPU second, <path>_x = speed over the scalar chain (same case, same run, CPU time of both).
// Settings are handed in (no control file), the log is off. Run pinned (taskset).
//
// BM_Threads/<case>: one processor on the fastest path sharing each block among 1, 2 and 4
// threads, side by side in the same way. Counters per thread count: t<T>_rt = seconds of audio
// per wall second, t<T>_x = wall-clock speed over one thread, t<T>_cpu_rt = seconds of audio per
// CPU second of all its threads (the workers' spinning between blocks included).
// BM_CrewHandOff/<members>: the cost of handing a crew a block of empty pieces and waiting for
// them, with the workers awake (as in a render).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "processor/ProcCrew.h"
#include "processor/Processor.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"

namespace {

enum class Case { neutral, lrRfs, changing, fresh };

constexpr std::size_t kInputBlocks = 16;

Settings CaseSettings(Case c, std::size_t block) {
  Settings s;
  if (c == Case::neutral) {
    return s;
  }
  s.LR = 1;
  s.RFS = 1;
  for (std::size_t i = 0; i < s.HL.size(); ++i) {
    std::size_t hl = 2 * i;
    if (c == Case::changing) {
      hl += block % 2;
    } else if (c == Case::fresh) {
      hl = (hl + block) % 58;
    }
    s.HL[i] = static_cast<std::int32_t>(hl);
  }
  return s;
}

// CPU time of this thread: on a shared machine, time spent waiting for the CPU is not ours.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A working directory of its own, with unit gain tables (the gains then change nothing).
struct BenchDir {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path path;
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dunmorel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    std::filesystem::current_path(path);
    WriteUnitGainTables();
  }
  ~BenchDir() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(path);
  }
};

// A processor on one path, fed its own copy of the same blocks and settings.
struct PathRun {
  SimdPath path = SimdPath::scalar;
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  std::size_t block = 0;
  std::vector<double> roundSeconds;
};

double Fastest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Each iteration is one round: every path in turn processes the same kBlocksPerRound blocks.
// Rounds interleave the paths finely, so a busy spell of the machine falls on all of them; the
// fastest round of each path (the one least disturbed by other work) gives its figures.
void RunCase(benchmark::State& state, Case c) {
  constexpr std::size_t kBlocksPerRound = 4;
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  std::vector<PathRun> runs;
  for (SimdPath p : {SimdPath::scalar, SimdPath::baseline, SimdPath::avx2}) {
    if (!SimdPathAvailable(p)) {
      continue;
    }
    PathRun& r = runs.emplace_back();
    r.path = p;
    r.proc->readControlFile = false;
    r.proc->writeOutputLog = false;
    ProcInitiate(*r.proc);
    r.proc->simd = p;
  }
  const std::vector<std::int16_t> input = GaussianNoise16(kInputBlocks * kBlockSamples, 2000.0, 1);
  std::vector<std::int16_t> block(kBlockSamples);
  for (auto _ : state) {
    for (PathRun& r : runs) {
      const double start = ThreadCpuSeconds();
      for (std::size_t k = 0; k < kBlocksPerRound; ++k, ++r.block) {
        const auto from =
            input.begin() + static_cast<std::ptrdiff_t>((r.block % kInputBlocks) * kBlockSamples);
        std::copy(from, from + kBlockSamples, block.begin());
        ProcProcessWith(*r.proc, CaseSettings(c, r.block), block);
        benchmark::DoNotOptimize(block.data());
      }
      r.roundSeconds.push_back(ThreadCpuSeconds() - start);
    }
  }
  const double audioSeconds = kBlocksPerRound * kBlockSamples / kSampleRate;
  const double scalar = Fastest(runs.front().roundSeconds);
  for (PathRun& r : runs) {
    const std::string name(SimdPathName(r.path));
    const double fastest = Fastest(r.roundSeconds);
    state.counters[name + "_rt"] = audioSeconds / fastest;
    if (r.path != SimdPath::scalar) {
      state.counters[name + "_x"] = scalar / fastest;
    }
    ProcDestroy(*r.proc);
  }
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ThreadRun {
  std::size_t threads = 1;
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  std::size_t block = 0;
  std::vector<double> wallSeconds;
  std::vector<double> cpuSeconds;
};

void RunThreads(benchmark::State& state, Case c) {
  constexpr std::size_t kBlocksPerRound = 8;
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  std::vector<ThreadRun> runs;
  for (std::size_t t : {1, 2, 4}) {
    ThreadRun& r = runs.emplace_back();
    r.threads = t;
    r.proc->readControlFile = false;
    r.proc->writeOutputLog = false;
    r.proc->threads = t;
    ProcInitiate(*r.proc);
    r.proc->simd = SimdPathBest();
  }
  const std::vector<std::int16_t> input = GaussianNoise16(kInputBlocks * kBlockSamples, 2000.0, 1);
  std::vector<std::int16_t> block(kBlockSamples);
  for (auto _ : state) {
    for (ThreadRun& r : runs) {
      const double wall = WallSeconds();
      const double cpu = ThreadCpuSeconds() + ProcFastChainWorkerCpuSeconds(*r.proc->fastChain);
      for (std::size_t k = 0; k < kBlocksPerRound; ++k, ++r.block) {
        const auto from =
            input.begin() + static_cast<std::ptrdiff_t>((r.block % kInputBlocks) * kBlockSamples);
        std::copy(from, from + kBlockSamples, block.begin());
        ProcProcessWith(*r.proc, CaseSettings(c, r.block), block);
        benchmark::DoNotOptimize(block.data());
      }
      r.wallSeconds.push_back(WallSeconds() - wall);
      r.cpuSeconds.push_back(ThreadCpuSeconds() + ProcFastChainWorkerCpuSeconds(*r.proc->fastChain) -
                             cpu);
    }
  }
  const double audioSeconds = kBlocksPerRound * kBlockSamples / kSampleRate;
  const double one = Fastest(runs.front().wallSeconds);
  for (ThreadRun& r : runs) {
    const std::string name = "t" + std::to_string(r.threads);
    const double wall = Fastest(r.wallSeconds);
    state.counters[name + "_rt"] = audioSeconds / wall;
    state.counters[name + "_cpu_rt"] = audioSeconds / Fastest(r.cpuSeconds);
    if (r.threads != 1) {
      state.counters[name + "_x"] = one / wall;
    }
    ProcDestroy(*r.proc);
  }
  state.SetLabel(std::string(SimdPathName(SimdPathBest())));
}

// A block's hand-off with nothing to do: post, one empty piece per member taken from a counter,
// wait for all to be done.
struct HandOff {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::size_t pieces = 0;
};

void HandOffJob(void* context, std::size_t) {
  HandOff& h = *static_cast<HandOff*>(context);
  while (h.next.fetch_add(1, std::memory_order_acquire) < h.pieces) {
    h.done.fetch_add(1, std::memory_order_release);
  }
}

void BM_CrewHandOff(benchmark::State& state) {
  ProcCrew crew;
  ProcCrewStart(crew, static_cast<std::size_t>(state.range(0)) - 1);
  HandOff h;
  h.pieces = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    h.done.store(0, std::memory_order_relaxed);
    h.next.store(0, std::memory_order_release);
    ProcCrewPost(crew, HandOffJob, &h);
    HandOffJob(&h, 0);
    ProcCrewAwait([&] { return h.done.load(std::memory_order_acquire) == h.pieces; });
  }
  ProcCrewStop(crew);
}
BENCHMARK(BM_CrewHandOff)->Arg(2)->Arg(4)->UseRealTime();

const bool kRegistered = [] {
  const std::pair<Case, const char*> cases[] = {
      {Case::neutral, "neutral"}, {Case::lrRfs, "lr_rfs"}, {Case::changing, "changing"}, {Case::fresh, "fresh"}};
  for (const auto& [c, name] : cases) {
    benchmark::RegisterBenchmark((std::string("BM_Chain/") + name).c_str(), RunCase, c)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [c, name] : {cases[0], cases[1]}) {
    benchmark::RegisterBenchmark((std::string("BM_Threads/") + name).c_str(), RunThreads, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
