#include "processor/ProcFastChain.h"

#include <algorithm>
#include <utility>

#include "processor/Processor.h"

namespace {

// Filter of lane l of group g; the spare lanes of the last group repeat the top filter.
std::size_t ProcLaneFilter(std::size_t g, std::size_t l) {
  return std::min(g * kPGClanes + l, static_cast<std::size_t>(kNumFilters - 1));
}

void ProcAnalyseGroup(ProcFastChain& chain, Processor& proc, const PGClanesKernels& kernels,
                      std::size_t g, std::span<const double> samples, double* out) {
  std::array<const PGC*, kPGClanes> from{};
  std::array<PGC*, kPGClanes> to{};
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    const std::size_t k = ProcLaneFilter(g, l);
    from[l] = &proc.pgc[k];
    to[l] = g * kPGClanes + l < kNumFilters ? &proc.pgc[k] : nullptr;
  }
  PGClanesLoad(chain.analysis, from);
  kernels.filtering(chain.analysis, samples.data(), samples.size(), out);
  PGClanesStore(chain.analysis, to);
}

// Leaves a group's compensated signal all 0 again: the whole buffer when its channels wrote much
// of it (or spare lanes hold copies), else only where they wrote (every D-th sample of each lane
// from 0): the low channels, decimated by 10 to 90, write a small fraction. Lane l held channel
// channels[l].
void ProcClearLanes(const Processor& proc, const std::array<std::size_t, kPGClanes>& channels,
                    std::size_t lanes, double* compensated, std::size_t n) {
  std::size_t written = 0;
  for (std::size_t l = 0; l < lanes; ++l) {
    const std::size_t step =
        static_cast<std::size_t>(std::max(proc.hpac[channels[l]].decFactor, std::int32_t{1}));
    written += (n + step - 1) / step;
  }
  if (lanes < kPGClanes || 2 * written > n) {
    std::fill(compensated, compensated + n * kPGClanes, 0.0);
    return;
  }
  for (std::size_t l = 0; l < lanes; ++l) {
    const std::size_t step =
        static_cast<std::size_t>(std::max(proc.hpac[channels[l]].decFactor, std::int32_t{1}));
    for (std::size_t t = 0; t < n; t += step) {
      compensated[kPGClanes * t + l] = 0.0;
    }
  }
}

void ProcClearCompensated(const Processor& proc, std::size_t first, std::size_t lanes,
                          double* compensated, std::size_t n) {
  std::array<std::size_t, kPGClanes> channels{};
  for (std::size_t l = 0; l < lanes; ++l) {
    channels[l] = first + l;
  }
  ProcClearLanes(proc, channels, lanes, compensated, n);
}

// The schedule for a bank of 4 G + 2 filters and 4 G + 1 channels (26 and 25): in groups of four
// the last analysis group would hold two filters and the last synthesis group one channel, a
// pass each with lanes to spare. Instead the two top filters are analysed in the same pass as
// the synthesis of channel x = 4 (G - 1) - 1 (the top of group G - 2): x's compensation needs
// only the filters below them. The synthesis groups G - 2 and G - 1 then hold channels
// 4 (G - 2) .. x - 1 with x + 1, and x + 2 .. 4 G; x's output joins the sum between x - 1 and
// x + 1, so the sum is still formed in channel order.
constexpr std::size_t kFullGroups = kNumFilters / kPGClanes;
constexpr bool kMixedPass = kNumFilters % kPGClanes == 2 && kNumChannels + 1 == kNumFilters &&
                            kPGClanes == 4 && kFullGroups >= 2 && kPGClanes + 1 <= kHPACfastMaxLanes;

void ProcRunMixed(ProcFastChain& chain, Processor& proc, const PGClanesKernels& kernels,
                  const HPACfastKernels& compensation, const Settings& settings,
                  std::span<const double> input, bool forced) {
  const std::size_t n = input.size();
  double* current = chain.current.data();
  double* next = chain.next.data();
  double* acc = proc.accumulator.data();
  double* compensated = chain.compensated.data();
  double* compensatedHigh = chain.compensatedLast.data();
  double* mixedIn = chain.mixedIn.data();
  double* mixedAnalysed = chain.mixedAnalysed.data();
  double* mixedSynthesised = chain.mixedSynthesised.data();
  constexpr std::size_t G = kFullGroups;
  constexpr std::size_t x = kPGClanes * (G - 1) - 1;
  constexpr std::size_t top = kPGClanes * G;  // the first of the two top filters
  ProcAnalyseGroup(chain, proc, kernels, 0, input, current);
  for (std::size_t g = 0; g < G; ++g) {
    if (g + 1 < G) {
      ProcAnalyseGroup(chain, proc, kernels, g + 1, input, next);
    }
    // The compensation's lanes: channel, signal, level source, output. Designs first, in
    // increasing channel order, as in the scalar chain.
    std::array<HPACfastLane, kHPACfastMaxLanes> group{};
    std::size_t count = 0;
    auto lane = [&](std::size_t i, const double* signal, const double* level, double* out) {
      HPAC& hpac = proc.hpac[i];
      if (forced) {
        // No loss is ever -1: both coefficient sets are recomputed, as in the scalar chain.
        hpac.HL = -1;
        hpac.HLlev = -1;
      }
      HPACsetHLcached(hpac, chain.designs[i], settings.HL[i],
                      SettingsLevelLoss(settings, static_cast<int>(i)), settings.RFS);
      group[count++] = HPACfastLane{&hpac, &chain.channels[i], signal, out, kPGClanes, level,
                                    kPGClanes};
    };
    const std::size_t first = g * kPGClanes;
    if (g + 2 < G) {
      for (std::size_t c = 0; c < kPGClanes; ++c) {
        lane(first + c, current + c, c + 1 < kPGClanes ? current + c + 1 : next, compensated + c);
      }
    } else if (g + 2 == G) {
      for (std::size_t c = 0; c + 1 < kPGClanes; ++c) {
        lane(first + c, current + c, current + c + 1, compensated + c);
      }
      lane(x, current + kPGClanes - 1, next, mixedIn + 2);
    } else {
      // Channel x + 1 joins the lanes of the channels below x; x + 2 .. 4 G have their own.
      lane(x + 1, current, current + 1, compensated + kPGClanes - 1);
      for (std::size_t c = 1; c < kPGClanes; ++c) {
        lane(first + c, current + c, c + 1 < kPGClanes ? current + c + 1 : mixedAnalysed,
             compensatedHigh + c - 1);
      }
      lane(top, mixedAnalysed, mixedAnalysed + 1, compensatedHigh + kPGClanes - 1);
    }
    compensation.filteringGroup(group.data(), count, chain.compensation, n, settings.LR,
                                settings.RFS);

    double* synthesised = chain.synthesised.data();
    auto synthesise = [&](const std::array<std::size_t, kPGClanes>& channels, double* in,
                          std::size_t addLanes) {
      std::array<const PGC*, kPGClanes> filters{};
      PGClaneTails tails;
      for (std::size_t l = 0; l < kPGClanes; ++l) {
        filters[l] = &proc.pgc[channels[l]];
        tails.from[l] = proc.pgc[channels[l]].tail.data();
        tails.to[l] = proc.pgc[channels[l]].tail.data();
      }
      PGClanesLoad(chain.synthesis, filters);
      kernels.synthFiltering(chain.synthesis, in, tails, n, synthesised, acc, addLanes);
    };
    if (g + 2 < G) {
      const std::array<std::size_t, kPGClanes> channels = {first, first + 1, first + 2, first + 3};
      synthesise(channels, compensated, kPGClanes);
      ProcClearLanes(proc, channels, kPGClanes, compensated, n);
    } else if (g + 2 == G) {
      // The two top filters' analysis with channel x's synthesis; the synthesis of the channels
      // below x waits for x + 1's compensation.
      std::array<const PGC*, kPGClanes> from = {&proc.pgc[top], &proc.pgc[top + 1], &proc.pgc[x],
                                                &proc.pgc[x]};
      PGClanesLoad(chain.analysis, from);
      kernels.mixedFiltering(chain.analysis, input.data(), mixedIn, proc.pgc[x].tail.data(), n,
                             mixedAnalysed, mixedSynthesised);
      PGClanesStore(chain.analysis, {&proc.pgc[top], &proc.pgc[top + 1], nullptr, nullptr});
      const std::size_t step =
          static_cast<std::size_t>(std::max(proc.hpac[x].decFactor, std::int32_t{1}));
      for (std::size_t t = 0; t < n; t += step) {
        mixedIn[kPGClanes * t + 2] = 0.0;
      }
    } else {
      // Channels below x, then x, then x + 1; then x + 2 .. 4 G.
      const std::array<std::size_t, kPGClanes> low = {x - 3, x - 2, x - 1, x + 1};
      synthesise(low, compensated, kPGClanes - 1);
      for (std::size_t m = 0; m < n; ++m) {
        acc[m] = acc[m] + mixedSynthesised[kPGClanes * m + 2] +
                 synthesised[kPGClanes * m + kPGClanes - 1];
      }
      ProcClearLanes(proc, low, kPGClanes, compensated, n);
      const std::array<std::size_t, kPGClanes> high = {x + 2, x + 3, x + 4, x + 5};
      synthesise(high, compensatedHigh, kPGClanes);
      ProcClearLanes(proc, high, kPGClanes, compensatedHigh, n);
    }
    std::swap(current, next);
  }
}

}  // namespace

void ProcFastChainInitiate(ProcFastChain& chain, std::size_t n) {
  chain.blockSamples = n;
  chain.current.assign(n * kPGClanes, 0.0);
  chain.next.assign(n * kPGClanes, 0.0);
  chain.compensated.assign(n * kPGClanes, 0.0);
  chain.compensatedLast.assign(n * kPGClanes, 0.0);
  chain.input.assign(n, 0.0);
  chain.spareTails.assign(n / 2 * kPGClanes, 0.0);
  chain.synthesised.assign(n * kPGClanes, 0.0);
  chain.mixedIn.assign(n * kPGClanes, 0.0);
  chain.mixedAnalysed.assign(n * kPGClanes, 0.0);
  chain.mixedSynthesised.assign(n * kPGClanes, 0.0);
  HPACfastInitiate(chain.compensation, n);
  for (HPACfastChannel& ch : chain.channels) {
    HPACfastChannelInitiate(ch);
  }
  for (HPACdesignCache& cache : chain.designs) {
    HPACdesignCacheInitiate(cache);
  }
}

bool ProcFastChainRun(ProcFastChain& chain, Processor& proc, SimdPath path,
                      const Settings& settings, std::span<const std::int16_t> samples,
                      bool forced) {
  const std::size_t n = samples.size();
  const std::size_t half = n / 2;
  if (n < 8 || n % 4 != 0 || n != chain.blockSamples || proc.accumulator.size() != n) {
    return false;
  }
  for (const PGC& p : proc.pgc) {
    if (p.out.size() != n || p.tail.size() != half) {
      return false;
    }
  }
  const PGClanesKernels& kernels = PGClanesKernelsFor(path);
  const HPACfastKernels& compensation = HPACfastKernelsFor(path);
  double* current = chain.current.data();
  double* next = chain.next.data();
  double* acc = proc.accumulator.data();

  // The samples as the filters take them (exact), once for all seven groups.
  std::copy(samples.begin(), samples.end(), chain.input.begin());
  const std::span<const double> input(chain.input);
  if constexpr (kMixedPass) {
    ProcRunMixed(chain, proc, kernels, compensation, settings, input, forced);
    return true;
  }
  ProcAnalyseGroup(chain, proc, kernels, 0, input, current);
  constexpr std::size_t kLastFirst = (kProcLaneGroups - 1) * kPGClanes;
  // The last group's channels join the compensation of the group before it when their level
  // sources (the next filters up) lie in the last group too and the lanes suffice.
  constexpr bool kLastJoins = kProcLaneGroups >= 2 && kNumChannels - kLastFirst < kPGClanes &&
                              kNumFilters <= kLastFirst + kPGClanes &&
                              kNumChannels - kLastFirst + kPGClanes <= kHPACfastMaxLanes;
  for (std::size_t g = 0; g < kProcLaneGroups; ++g) {
    const bool hasNext = g + 1 < kProcLaneGroups;
    if (hasNext) {
      ProcAnalyseGroup(chain, proc, kernels, g + 1, input, next);
    }
    const std::size_t first = g * kPGClanes;
    const std::size_t lanes = std::min(kPGClanes, static_cast<std::size_t>(kNumChannels) - first);
    const bool last = g + 1 == kProcLaneGroups;
    const bool joined = kLastJoins && g + 2 == kProcLaneGroups;
    // The buffer of the group's compensated signal: 0 wherever the compensation does not write.
    double* compensated = last && kLastJoins ? chain.compensatedLast.data() : chain.compensated.data();

    // Compensation. The designs first, channel by channel in increasing order as in the scalar
    // chain; then the group's channels are filtered together. They write only their processed
    // samples, so the others must be 0.
    if (!(last && kLastJoins)) {
      std::array<HPACfastLane, kHPACfastMaxLanes> group{};
      const std::size_t count = joined ? kNumChannels - first : lanes;
      for (std::size_t c = 0; c < count; ++c) {
        const std::size_t i = first + c;
        HPAC& hpac = proc.hpac[i];
        const std::int32_t hl = settings.HL[i];
        const std::int32_t hlLev = SettingsLevelLoss(settings, static_cast<int>(i));
        if (forced) {
          // No loss is ever -1: both coefficient sets are recomputed, with the losses in force
          // and the widths RFS now gives, as in the scalar chain.
          hpac.HL = -1;
          hpac.HLlev = -1;
        }
        HPACsetHLcached(hpac, chain.designs[i], hl, hlLev, settings.RFS);
        // A channel of this group, or (joined) of the next one, whose analysis is in `next`.
        const bool own = c < kPGClanes;
        const std::size_t l = own ? c : c - kPGClanes;
        const double* signal = own ? current : next;
        double* out = own ? compensated : chain.compensatedLast.data();
        const double* level = l + 1 < kPGClanes ? signal + l + 1 : next;
        group[c] = HPACfastLane{&hpac, &chain.channels[i], signal + l, out + l, kPGClanes, level,
                                kPGClanes};
      }
      compensation.filteringGroup(group.data(), count, chain.compensation, n, settings.LR,
                                  settings.RFS);
    }

    // Spare lanes resynthesise a copy of the group's first channel; their sums are dropped.
    std::array<const PGC*, kPGClanes> filters{};
    for (std::size_t l = 0; l < kPGClanes; ++l) {
      filters[l] = &proc.pgc[l < lanes ? first + l : first];
    }
    if (lanes < kPGClanes) {
      for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t l = lanes; l < kPGClanes; ++l) {
          compensated[kPGClanes * t + l] = compensated[kPGClanes * t];
        }
      }
    }
    // Each lane's look-back in place; the spare lanes read their copy's and write to spare
    // arrays.
    PGClaneTails tails;
    for (std::size_t l = 0; l < kPGClanes; ++l) {
      tails.from[l] = filters[l]->tail.data();
      tails.to[l] = l < lanes ? proc.pgc[first + l].tail.data() : chain.spareTails.data() + l * half;
    }
    PGClanesLoad(chain.synthesis, filters);
    kernels.synthFiltering(chain.synthesis, compensated, tails, n, chain.synthesised.data(), acc,
                           lanes);
    ProcClearCompensated(proc, first, lanes, compensated, n);
    std::swap(current, next);
  }
  return true;
}
