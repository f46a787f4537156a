// Compensation filter: cost of filtering one block in channels with a large, a middling and no
// decimation, and of one full signal-path redesign (121 designs) after a hearing-loss change.
// BM_HPACfastGroups/<path>: the fast compensation of 24 channels in six groups of four, their
// signals interleaved four by four as the gammachirp lanes give them, on one vector path: the
// kernels alone, without the rest of the chain around them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "compensation/HPAC.h"
#include "compensation/HPACfast.h"
#include "support/Signals.h"

namespace {

// Peak frequencies of the gammachirp filters k and k + 1 for channel k (ERB-number spacing from
// 100 Hz to 8000 Hz, peak below the centre by 5.3576 / 4 bandwidths).
double PeakFrequency(int k) {
  auto E = [](double f) { return 21.4 * std::log10(0.00437 * f + 1.0); };
  const double emin = E(100.0);
  const double step = (E(8000.0) - emin) / 24.0;
  const double fc = (std::pow(10.0, (k * step + emin) / 21.4) - 1.0) / 0.00437;
  return fc + (-5.3576) * (24.7 * (1.0 + 0.00437 * fc)) * 0.25;
}

std::vector<double> Noise(unsigned seed) {
  return UniformNoise(static_cast<std::size_t>(kBlockSamples), 8000.0, seed);
}

GainMatrix& Ones() {
  static GainMatrix m = [] {
    GainMatrix g;
    for (auto& row : g) {
      row.fill(1.0);
    }
    return g;
  }();
  return m;
}

// One block of HPACfiltering in channel state.range(0), with recruitment and RFS on. The copy of
// the input block into the working buffer (filtering works in place) is inside the timing; it
// is a small part of it (16 KiB).
void BM_HPACfiltering(benchmark::State& state) {
  CTS = 1.0 / kSampleRate;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  const int channel = static_cast<int>(state.range(0));
  HPAC hpac;
  HPACinitiate(hpac, Ones(), PeakFrequency(channel), PeakFrequency(channel + 1));
  HPACsetHL(hpac, 20, 20, 1);
  const std::vector<double> input = Noise(1);
  const std::vector<double> lev = Noise(2);
  std::vector<double> sig(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), sig.begin());
    HPACfiltering(hpac, sig, lev, 1, 1);
    benchmark::DoNotOptimize(sig.data());
    benchmark::ClobberMemory();
  }
  state.counters["D"] = hpac.decFactor;
  state.SetItemsProcessed(state.iterations() * kBlockSamples);
  HPACdestroy(hpac);
}
BENCHMARK(BM_HPACfiltering)->Arg(0)->Arg(12)->Arg(23);

// One full signal-path redesign: HPACsetHL with a new HL and RFS on, alternating between two
// losses so that every call redesigns.
void BM_HPACsignalRedesign(benchmark::State& state) {
  CTS = 1.0 / kSampleRate;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  HPAC hpac;
  HPACinitiate(hpac, Ones(), PeakFrequency(12), PeakFrequency(13));
  std::int32_t hl = 30;
  for (auto _ : state) {
    hl = hl == 30 ? 31 : 30;
    HPACsetHL(hpac, hl, 0, 1);
    benchmark::DoNotOptimize(hpac.gainTable.data());
    benchmark::ClobberMemory();
  }
  HPACdestroy(hpac);
}
BENCHMARK(BM_HPACsignalRedesign);

void BM_HPACfastGroups(benchmark::State& state) {
  const auto path = static_cast<SimdPath>(state.range(0));
  if (!SimdPathAvailable(path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  CTS = 1.0 / kSampleRate;
  CNUMSAMPLESINBUFFER = kBlockSamples;
  constexpr std::size_t kLanes = 4;
  constexpr std::size_t kGroups = 6;
  constexpr auto n = static_cast<std::size_t>(kBlockSamples);
  std::vector<HPAC> hpac(kLanes * kGroups);
  std::vector<HPACfastChannel> channels(hpac.size());
  for (std::size_t i = 0; i < hpac.size(); ++i) {
    const int k = static_cast<int>(i);
    HPACinitiate(hpac[i], Ones(), PeakFrequency(k), PeakFrequency(k + 1));
    HPACsetHL(hpac[i], 2 * k, 2 * k, 1);  // a loss sloping up with frequency
    HPACfastChannelInitiate(channels[i]);
  }
  // Per group, four interleaved signals and level sources: noise whose level sweeps 70 dB
  // within the block, so that the levels (and the rows read) keep changing.
  std::vector<std::vector<double>> sig(kGroups, std::vector<double>(kLanes * n));
  std::vector<std::vector<double>> lev(kGroups, std::vector<double>(kLanes * n));
  std::vector<std::vector<double>> out(kGroups, std::vector<double>(kLanes * n, 0.0));
  for (std::size_t g = 0; g < kGroups; ++g) {
    const std::vector<double> a = Noise(static_cast<unsigned>(10 + g));
    const std::vector<double> b = Noise(static_cast<unsigned>(20 + g));
    for (std::size_t t = 0; t < kLanes * n; ++t) {
      const double sweep = std::pow(10.0, -3.5 * static_cast<double>(t % n) / static_cast<double>(n));
      sig[g][t] = a[t % n] * sweep;
      lev[g][t] = b[(t + 7 * g) % n] * sweep;
    }
  }
  HPACfastWorkspace ws;
  HPACfastInitiate(ws, n);
  const HPACfastKernels& kernels = HPACfastKernelsFor(path);
  for (auto _ : state) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      HPACfastLane lanes[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) {
        lanes[l] = HPACfastLane{&hpac[kLanes * g + l], &channels[kLanes * g + l],
                                sig[g].data() + l, out[g].data() + l, kLanes,
                                lev[g].data() + l, kLanes};
      }
      kernels.filteringGroup(lanes, kLanes, ws, n, 1, 1);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(SimdPathName(path)));
  state.SetItemsProcessed(state.iterations() * kBlockSamples);
  for (HPAC& h : hpac) {
    HPACdestroy(h);
  }
}
BENCHMARK(BM_HPACfastGroups)
    ->Arg(static_cast<int>(SimdPath::baseline))
    ->Arg(static_cast<int>(SimdPath::avx2));

}  // namespace
