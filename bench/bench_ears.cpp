// Two ears per block: the stereo block through EarsProcessBlock, the ears one after the other
// and on two threads, against one ear's ProcProcess on a mono block, all with recruitment and
// widened filters on (each ear its own loss). Timed in wall-clock time, since the two-thread
// case works on two cores: "rt_factor" is seconds of (stereo or mono) audio per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "engine/Ears.h"
#include "processor/Processor.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"

namespace {

std::string ControlText(int hl) {
  std::string t = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 25; ++i) t += "ch = " + std::to_string(hl) + "\n";
  return t;
}

void WriteFile(const char* path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

struct BenchDir {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path path;
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dunmorel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    std::filesystem::current_path(path);
    WriteUnitGainTables();
    WriteFile("control.csv", ControlText(30));
    WriteFile("control.left.csv", ControlText(20));
    WriteFile("control.right.csv", ControlText(40));
  }
  ~BenchDir() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(path);
  }
};

void Rate(benchmark::State& state) {
  state.counters["rt_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockSamples / kSampleRate, benchmark::Counter::kIsRate);
}

void BM_OneEar(benchmark::State& state) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  auto proc = std::make_unique<Processor>();
  proc->writeOutputLog = false;
  ProcInitiate(*proc);
  const std::vector<std::int16_t> input = GaussianNoise16(kBlockSamples, 2000.0, 1);
  std::vector<std::int16_t> block(input);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), block.begin());
    ProcProcess(*proc, block);
    benchmark::DoNotOptimize(block.data());
  }
  Rate(state);
  ProcDestroy(*proc);
}

void BM_TwoEars(benchmark::State& state) {
  BenchDir dir;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  Ears ears;
  ears.writeOutputLog = false;
  ears.parallel = state.range(0) != 0;
  EarsInitiate(ears);
  if (ears.parallel && !ears.worker) {
    state.SkipWithError("one core: no second thread");
  }
  const std::vector<std::int16_t> input = GaussianNoise16(2 * kBlockSamples, 2000.0, 2);
  std::vector<std::int16_t> block(input);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), block.begin());
    EarsProcessBlock(&ears, block);
    benchmark::DoNotOptimize(block.data());
  }
  Rate(state);
  EarsDestroy(ears);
}

BENCHMARK(BM_OneEar)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoEars)->Arg(0)->Arg(1)->ArgName("threads2")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
