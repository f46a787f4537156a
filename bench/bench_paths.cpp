// The whole chain per block on each implementation, side by side in one run: the scalar chain
// (the reference) and the vector paths this CPU runs, for four cases:
//   neutral     LR and RFS off, no loss;
//   lr_rfs      LR and RFS on, a loss sloping from 0 dB (100 Hz) to 48 dB (8 kHz);
//   changing    LR and RFS on, every channel's loss changes at every block (sloping losses,
//               one block as above, the next 1 dB higher); the designs come back, so they are
//               remembered;
//   fresh       LR and RFS on, every channel's loss changes at every block to a value it has
//               not had for 58 blocks: every block designs every channel anew.
// Counters: rt_factor = seconds of audio per CPU second, x_scalar = speed over the scalar chain
// of the same case in the same run (CPU time of both). Settings are handed in (no control file),
// the log is off. Run pinned (taskset) on an otherwise quiet CPU.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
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

std::map<Case, double>& ScalarSecondsPerBlock() {
  static std::map<Case, double> m;
  return m;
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

void RunPath(benchmark::State& state, Case c, SimdPath path) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  auto proc = std::make_unique<Processor>();
  proc->readControlFile = false;
  proc->writeOutputLog = false;
  ProcInitiate(*proc);
  proc->simd = path;
  const std::vector<std::int16_t> input = GaussianNoise16(kInputBlocks * kBlockSamples, 2000.0, 1);
  std::vector<std::int16_t> block(kBlockSamples);
  std::size_t b = 0;
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    const auto from = input.begin() + static_cast<std::ptrdiff_t>((b % kInputBlocks) * kBlockSamples);
    std::copy(from, from + kBlockSamples, block.begin());
    ProcProcessWith(*proc, CaseSettings(c, b), block);
    benchmark::DoNotOptimize(block.data());
    ++b;
  }
  const double seconds = (ThreadCpuSeconds() - start) /
                         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (path == SimdPath::scalar) {
    ScalarSecondsPerBlock()[c] = seconds;
  }
  state.counters["rt_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockSamples / kSampleRate, benchmark::Counter::kIsRate);
  if (const auto it = ScalarSecondsPerBlock().find(c); it != ScalarSecondsPerBlock().end()) {
    state.counters["x_scalar"] = it->second / seconds;
  }
  state.SetLabel(std::string(SimdPathName(path)));
  ProcDestroy(*proc);
}

const bool kRegistered = [] {
  const std::pair<Case, const char*> cases[] = {
      {Case::neutral, "neutral"}, {Case::lrRfs, "lr_rfs"}, {Case::changing, "changing"}, {Case::fresh, "fresh"}};
  for (const auto& [c, name] : cases) {
    for (SimdPath p : {SimdPath::scalar, SimdPath::baseline, SimdPath::avx2}) {
      if (!SimdPathAvailable(p)) {
        continue;
      }
      const std::string id = std::string("BM_Chain/") + name + "/" + std::string(SimdPathName(p));
      benchmark::RegisterBenchmark(id.c_str(), RunPath, c, p)->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
