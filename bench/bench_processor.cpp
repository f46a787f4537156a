// ProcProcess per block: neutral settings, recruitment and widened filters on, and the worst
// case, a block in which every channel's hearing loss changes (every compensation filter is
// redesigned). "rt_factor" is seconds of audio processed per second of CPU.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "processor/Processor.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"

namespace {

std::string ControlText(int lr, int rfs, int hl) {
  std::string t = "LR = " + std::to_string(lr) + "\nRFS = " + std::to_string(rfs) + "\n";
  for (int i = 0; i < 25; ++i) t += "ch = " + std::to_string(hl) + "\n";
  return t;
}

void WriteFile(const char* path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A working directory of its own, with unit gain tables.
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

std::vector<std::int16_t> Noise(std::size_t n) { return GaussianNoise16(n, 2000.0, 1); }

void RunBlocks(benchmark::State& state, int lr, int rfs, bool alternateLoss) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  WriteFile("control.csv", ControlText(lr, rfs, 30));
  auto proc = std::make_unique<Processor>();
  proc->writeOutputLog = false;  // the log's disk writes are not the processor's cost
  ProcInitiate(*proc);
  const std::vector<std::int16_t> input = Noise(kBlockSamples);
  std::vector<std::int16_t> block(input);
  int flip = 0;
  for (auto _ : state) {
    if (alternateLoss) {
      state.PauseTiming();
      WriteFile("control.csv", ControlText(lr, rfs, flip ? 30 : 31));
      flip ^= 1;
      state.ResumeTiming();
    }
    std::copy(input.begin(), input.end(), block.begin());
    ProcProcess(*proc, block);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["rt_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockSamples / kSampleRate, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * kBlockSamples);
  ProcDestroy(*proc);
}

void BM_ProcProcessNeutral(benchmark::State& state) { RunBlocks(state, 0, 0, false); }
void BM_ProcProcessLrRfs(benchmark::State& state) { RunBlocks(state, 1, 1, false); }
void BM_ProcProcessRedesignEveryChannel(benchmark::State& state) { RunBlocks(state, 1, 1, true); }

BENCHMARK(BM_ProcProcessNeutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcProcessLrRfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcProcessRedesignEveryChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
