// One gammachirp filter at 1000 Hz: the analysis of one block, and the synthesis of one block
// bracketed by save and reload as the processor runs it. Items are input samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/Globals.h"
#include "gammachirp/PGC.h"

namespace {

std::vector<std::int16_t> TestBlock() {
  std::vector<std::int16_t> block(static_cast<std::size_t>(CNUMSAMPLESINBUFFER));
  std::uint32_t state = 12345;
  for (auto& s : block) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
  }
  return block;
}

void BM_PGCanalysis(benchmark::State& state) {
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  PGC pgc;
  PGCinitiate(pgc, 1000.0);
  const std::vector<std::int16_t> block = TestBlock();
  for (auto _ : state) {
    PGCfiltering(pgc, block);
    benchmark::DoNotOptimize(pgc.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * CNUMSAMPLESINBUFFER);
  PGCdestroy(pgc);
}
BENCHMARK(BM_PGCanalysis);

void BM_PGCsynthesis(benchmark::State& state) {
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  PGC pgc;
  PGCinitiate(pgc, 1000.0);
  const std::vector<std::int16_t> block = TestBlock();
  PGCfiltering(pgc, block);
  std::vector<double> acc(static_cast<std::size_t>(CNUMSAMPLESINBUFFER), 0.0);
  for (auto _ : state) {
    PGCsaveBuffers(pgc);
    PGCsynthFiltering(pgc, pgc.out, acc);
    PGCreloadBuffers(pgc);
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  // One block of input per synthesis (it runs 1.5 blocks of steps over it).
  state.SetItemsProcessed(state.iterations() * CNUMSAMPLESINBUFFER);
  PGCdestroy(pgc);
}
BENCHMARK(BM_PGCsynthesis);

}  // namespace
