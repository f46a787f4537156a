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
                      std::size_t g, std::span<const std::int16_t> samples, double* out) {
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

}  // namespace

void ProcFastChainInitiate(ProcFastChain& chain, std::size_t n) {
  chain.blockSamples = n;
  chain.current.assign(n * kPGClanes, 0.0);
  chain.next.assign(n * kPGClanes, 0.0);
  chain.compensated.assign(n * kPGClanes, 0.0);
  chain.spareTails.assign(n / 2 * kPGClanes, 0.0);
  chain.synthesised.assign(n * kPGClanes, 0.0);
  HPACfastInitiate(chain.compensation, n);
  chain.channels.fill(HPACfastChannel{});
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
  double* compensated = chain.compensated.data();
  double* current = chain.current.data();
  double* next = chain.next.data();
  double* acc = proc.accumulator.data();

  ProcAnalyseGroup(chain, proc, kernels, 0, samples, current);
  for (std::size_t g = 0; g < kProcLaneGroups; ++g) {
    const bool hasNext = g + 1 < kProcLaneGroups;
    if (hasNext) {
      ProcAnalyseGroup(chain, proc, kernels, g + 1, samples, next);
    }
    const std::size_t first = g * kPGClanes;
    const std::size_t lanes = std::min(kPGClanes, static_cast<std::size_t>(kNumChannels) - first);

    // Compensation. The designs first, channel by channel in increasing order as in the scalar
    // chain; then the group's channels are filtered together. They write only their processed
    // samples, so the others must be 0.
    std::fill(chain.compensated.begin(), chain.compensated.end(), 0.0);
    std::array<HPACfastLane, kPGClanes> group{};
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t i = first + l;
      HPAC& hpac = proc.hpac[i];
      const std::int32_t hl = settings.HL[i];
      const std::int32_t hlLev = SettingsLevelLoss(settings, static_cast<int>(i));
      if (forced) {
        // No loss is ever -1: both coefficient sets are recomputed, with the losses in force and
        // the widths RFS now gives, as in the scalar chain.
        hpac.HL = -1;
        hpac.HLlev = -1;
      }
      HPACsetHLcached(hpac, chain.designs[i], hl, hlLev, settings.RFS);
      group[l] = HPACfastLane{&hpac, &chain.channels[i], current + l, compensated + l, kPGClanes,
                              l + 1 < kPGClanes ? current + l + 1 : next, kPGClanes};
    }
    compensation.filteringGroup(group.data(), lanes, chain.compensation, n, settings.LR,
                                settings.RFS);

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
    std::swap(current, next);
  }
  return true;
}
