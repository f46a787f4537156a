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

// The poll of control.csv alone, as it runs before every block: the bounded read of a 27-line
// file and its parse, with the notes of a file whose every line reads differently from its
// text (told once, then only compared) or of a plain one.
void PollOnly(benchmark::State& state, const std::string& text) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  WriteFile("control.csv", text);
  auto proc = std::make_unique<Processor>();
  proc->writeOutputLog = false;
  ProcInitiate(*proc);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProcPollControl(*proc));
    ProcClearEvents(*proc);
  }
  ProcDestroy(*proc);
}

void BM_PollControlPlain(benchmark::State& state) { PollOnly(state, ControlText(1, 1, 30)); }
void BM_PollControlEveryLineNoted(benchmark::State& state) {
  std::string t = "LR = on\nRFS = 1e308\n";
  for (int i = 0; i < 25; ++i) t += "ch = 4e1\n";
  PollOnly(state, t);
}

// RFS switched on and off at every block: every channel is redesigned at every block.
void BM_ProcProcessRfsSwitchEveryBlock(benchmark::State& state) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  auto proc = std::make_unique<Processor>();
  proc->writeOutputLog = false;
  proc->readControlFile = false;
  ProcInitiate(*proc);
  const std::vector<std::int16_t> input = Noise(kBlockSamples);
  std::vector<std::int16_t> block(input);
  Settings s;
  s.LR = 1;
  s.HL.fill(30);
  for (auto _ : state) {
    s.RFS ^= 1;
    std::copy(input.begin(), input.end(), block.begin());
    ProcProcessWith(*proc, s, block);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["rt_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockSamples / kSampleRate, benchmark::Counter::kIsRate);
  ProcDestroy(*proc);
}

void BM_ProcProcessNeutral(benchmark::State& state) { RunBlocks(state, 0, 0, false); }
void BM_ProcProcessLrRfs(benchmark::State& state) { RunBlocks(state, 1, 1, false); }
void BM_ProcProcessRedesignEveryChannel(benchmark::State& state) { RunBlocks(state, 1, 1, true); }

BENCHMARK(BM_ProcProcessNeutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcProcessLrRfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcProcessRedesignEveryChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcProcessRfsSwitchEveryBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PollControlPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollControlEveryLineNoted)->Unit(benchmark::kMicrosecond);

}  // namespace
