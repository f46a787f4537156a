// One gammachirp filter at 1000 Hz: the analysis of one block, and the synthesis of one block
// bracketed by save and reload as the processor runs it. Items are input samples.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "gammachirp/PGC.h"
#include "gammachirp/PGClanes.h"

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

// Four filters side by side on the vector kernels of each path (bench paths: sse2, avx2), the
// analysis and the synthesis of one block. Items are input samples per filter times four, so
// items_per_second compares with the one-filter benchmarks above.
namespace {

void PGClanesRun(benchmark::State& state, SimdPath path, bool synthesis) {
  if (!SimdPathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  const std::size_t n = 2048;
  std::array<PGC, kPGClanes> filters;
  std::array<const PGC*, kPGClanes> from{};
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    PGCinitiate(filters[l], 500.0 + 700.0 * static_cast<double>(l));
    from[l] = &filters[l];
  }
  const std::vector<std::int16_t> samples = TestBlock();
  const std::vector<double> block(samples.begin(), samples.end());
  const PGClanesKernels& kernels = PGClanesKernelsFor(path);
  PGClaneGroup group;
  PGClanesLoad(group, from);
  std::vector<double> analysed(4 * n);
  std::vector<double> out(4 * n);
  std::vector<double> acc(n, 0.0);
  std::vector<double> tails(4 * n / 2, 0.0);
  PGClaneTails t;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    t.from[l] = tails.data() + l * n / 2;
    t.to[l] = tails.data() + l * n / 2;
  }
  kernels.filtering(group, block.data(), n, analysed.data());
  for (auto _ : state) {
    if (synthesis) {
      kernels.synthFiltering(group, analysed.data(), t, n, out.data(), acc.data(), 4);
    } else {
      kernels.filtering(group, block.data(), n, analysed.data());
    }
    benchmark::DoNotOptimize(acc.data());
    benchmark::DoNotOptimize(analysed.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 4 * CNUMSAMPLESINBUFFER);
  for (PGC& p : filters) {
    PGCdestroy(p);
  }
}

void BM_PGClanesAnalysis(benchmark::State& state, SimdPath path) { PGClanesRun(state, path, false); }
void BM_PGClanesSynthesis(benchmark::State& state, SimdPath path) { PGClanesRun(state, path, true); }
BENCHMARK_CAPTURE(BM_PGClanesAnalysis, sse2, SimdPath::baseline);
BENCHMARK_CAPTURE(BM_PGClanesAnalysis, avx2, SimdPath::avx2);
BENCHMARK_CAPTURE(BM_PGClanesSynthesis, sse2, SimdPath::baseline);
BENCHMARK_CAPTURE(BM_PGClanesSynthesis, avx2, SimdPath::avx2);

}  // namespace
