#include "processor/ProcFastChain.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/SampleFormat.h"
#include "processor/ProcCrew.h"
#include "processor/Processor.h"

namespace {

// Filter of lane l of group g; the spare lanes of the last group repeat the top filter.
std::size_t ProcLaneFilter(std::size_t g, std::size_t l) {
  return std::min(g * kPGClanes + l, static_cast<std::size_t>(kNumFilters - 1));
}

void ProcAnalyseGroup(PGClaneGroup& analysis, Processor& proc, const PGClanesKernels& kernels,
                      std::size_t g, std::span<const double> samples, double* out) {
  std::array<const PGC*, kPGClanes> from{};
  std::array<PGC*, kPGClanes> to{};
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    const std::size_t k = ProcLaneFilter(g, l);
    from[l] = &proc.pgc[k];
    to[l] = g * kPGClanes + l < kNumFilters ? &proc.pgc[k] : nullptr;
  }
  PGClanesLoad(analysis, from);
  kernels.filtering(analysis, samples.data(), samples.size(), out);
  PGClanesStore(analysis, to);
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

// Channel i's compensation designs for `settings`, from the channel's remembered designs where
// they hold; `forced`: all of them anew.
HPAC& ProcDesignChannel(ProcFastChain& chain, Processor& proc, const Settings& settings,
                        bool forced, std::size_t i) {
  HPAC& hpac = proc.hpac[i];
  if (forced) {
    // No loss is ever -1: both coefficient sets are recomputed, with the losses in force and the
    // widths RFS now gives, as in the scalar chain.
    hpac.HL = -1;
    hpac.HLlev = -1;
  }
  HPACsetHLcached(hpac, chain.designs[i], settings.HL[i],
                  SettingsLevelLoss(settings, static_cast<int>(i)), settings.RFS);
  return hpac;
}

// Designs the compensation of channels first .. first + count - 1, one by one in increasing
// order as in the scalar chain, then filters them together: the channel in lane l of its group
// reads lane l of `current` and writes lane l of `compensated`; with count > kPGClanes the
// channels beyond are the next group's (joined), read from `next` and written to
// `compensatedLast`. A channel's level source is the next filter up. The channels write only
// their processed samples, so the others must be 0.
void ProcCompensateGroup(ProcFastChain& chain, Processor& proc, const HPACfastKernels& compensation,
                         HPACfastWorkspace& work, const Settings& settings, bool forced,
                         std::size_t first, std::size_t count, const double* current,
                         const double* next, double* compensated, double* compensatedLast,
                         std::size_t n) {
  std::array<HPACfastLane, kHPACfastMaxLanes> group{};
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t i = first + c;
    HPAC& hpac = ProcDesignChannel(chain, proc, settings, forced, i);
    const bool own = c < kPGClanes;
    const std::size_t l = own ? c : c - kPGClanes;
    const double* signal = own ? current : next;
    double* out = own ? compensated : compensatedLast;
    const double* level = l + 1 < kPGClanes ? signal + l + 1 : next;
    group[c] = HPACfastLane{&hpac, &chain.channels[i], signal + l, out + l, kPGClanes, level,
                            kPGClanes};
  }
  compensation.filteringGroup(group.data(), count, work, n, settings.LR, settings.RFS);
}

// Loads the synthesis of channels first .. first + lanes - 1 into `group` and returns where each
// lane's look-back is read and refilled (in place). Spare lanes resynthesise a copy of the
// group's first channel, copied into their lanes of `compensated`; their look-backs go to
// `spareTails` and their outputs are neither added nor kept.
PGClaneTails ProcLoadSynthesis(Processor& proc, PGClaneGroup& group, std::size_t first,
                               std::size_t lanes, double* compensated, std::size_t n,
                               double* spareTails) {
  const std::size_t half = n / 2;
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
  PGClaneTails tails;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    tails.from[l] = filters[l]->tail.data();
    tails.to[l] = l < lanes ? proc.pgc[first + l].tail.data() : spareTails + l * half;
  }
  PGClanesLoad(group, filters);
  return tails;
}

// acc[m] = (acc[m] + a[kPGClanes m]) + b[kPGClanes m] for m < n: two channels' outputs joining
// the sum in order, two samples a step where SSE2 is there (the same two additions per sample).
void ProcAddTwoLanes(double* acc, const double* a, const double* b, std::size_t n) {
  std::size_t m = 0;
#if defined(__SSE2__)
  for (; m + 2 <= n; m += 2) {
    const __m128d x = _mm_loadh_pd(_mm_load_sd(a + kPGClanes * m), a + kPGClanes * (m + 1));
    const __m128d y = _mm_loadh_pd(_mm_load_sd(b + kPGClanes * m), b + kPGClanes * (m + 1));
    _mm_storeu_pd(acc + m, _mm_add_pd(_mm_add_pd(_mm_loadu_pd(acc + m), x), y));
  }
#endif
  for (; m < n; ++m) {
    acc[m] = acc[m] + a[kPGClanes * m] + b[kPGClanes * m];
  }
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
  double* compensatedHigh = chain.compensatedLast.data();
  double* mixedIn = chain.mixedIn.data();
  double* mixedAnalysed = chain.mixedAnalysed.data();
  double* mixedSynthesised = chain.mixedSynthesised.data();
  constexpr std::size_t G = kFullGroups;
  constexpr std::size_t x = kPGClanes * (G - 1) - 1;
  constexpr std::size_t top = kPGClanes * G;  // the first of the two top filters
  ProcAnalyseGroup(chain.analysis, proc, kernels, 0, input, current);
  for (std::size_t g = 0; g < G; ++g) {
    if (g + 1 < G) {
      ProcAnalyseGroup(chain.analysis, proc, kernels, g + 1, input, next);
    }
    // The compensation's lanes: channel, signal, level source, output. Designs first, in
    // increasing channel order, as in the scalar chain.
    std::array<HPACfastLane, kHPACfastMaxLanes> group{};
    std::size_t count = 0;
    auto lane = [&](std::size_t i, const double* signal, const double* level, double* out) {
      HPAC& hpac = ProcDesignChannel(chain, proc, settings, forced, i);
      group[count++] = HPACfastLane{&hpac, &chain.channels[i], signal, out, kPGClanes, level,
                                    kPGClanes};
    };
    const std::size_t first = g * kPGClanes;
    // Each group's compensated signal has a buffer of its own (the last group shares the one
    // before it, whose channel x + 1 it compensates), always written by the same channels at
    // the same samples: the others stay 0 without clearing.
    double* compensated = chain.compensatedGroups[std::min(g, G - 2)].data();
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
    } else if (g + 2 == G) {
      // The two top filters' analysis with channel x's synthesis; the synthesis of the channels
      // below x waits for x + 1's compensation.
      std::array<const PGC*, kPGClanes> from = {&proc.pgc[top], &proc.pgc[top + 1], &proc.pgc[x],
                                                &proc.pgc[x]};
      PGClanesLoad(chain.analysis, from);
      kernels.mixedFiltering(chain.analysis, input.data(), mixedIn, proc.pgc[x].tail.data(), n,
                             mixedAnalysed, mixedSynthesised);
      PGClanesStore(chain.analysis, {&proc.pgc[top], &proc.pgc[top + 1], nullptr, nullptr});
      // mixedIn is not cleared: only channel x writes it, at the same samples in every block
      // (its decimation never changes; a channel that cannot be used writes 0 there), so the
      // other samples stay 0.
    } else {
      // Channels below x, then x, then x + 1; then x + 2 .. 4 G.
      const std::array<std::size_t, kPGClanes> low = {x - 3, x - 2, x - 1, x + 1};
      synthesise(low, compensated, kPGClanes - 1);
      ProcAddTwoLanes(acc, mixedSynthesised + 2, synthesised + kPGClanes - 1, n);
      const std::array<std::size_t, kPGClanes> high = {x + 2, x + 3, x + 4, x + 5};
      // The same four channels write compensatedHigh in every block, at the same samples, so
      // it needs no clearing either.
      synthesise(high, compensatedHigh, kPGClanes);
    }
    std::swap(current, next);
  }
}

// The chain on several threads. Every filter's analysis depends only on the block's input, a
// channel's compensation on the analysis of its own filter and the next one up (its level
// source), and its synthesis on its compensation and on the state its own filter's analysis
// left. So a block is a set of pieces of work: the analysis of each group of four filters, and
// per group of four channels their compensation and synthesis, once the two analysis groups it
// reads are done. The members of a crew take the pieces in a fixed order, the synthesis
// outputs are kept per group, and after all are done the caller adds them into the
// accumulator in channel order from +0.0: the same additions in the same order as the chain on
// one thread, so the same accumulator bit for bit.
//
// The layout is the plain one of seven groups (the shared pass of the top filters with a
// channel's synthesis saves a pass on one thread, but would make that channel's synthesis wait
// for the last analysis on several): the last group's single channel is compensated with the
// group before it, and resynthesised as a piece of its own once that compensation is done.
constexpr std::size_t kGroups = kProcLaneGroups;
constexpr std::size_t kLastFirstChannel = (kGroups - 1) * kPGClanes;
constexpr bool kThreadedLayout =
    kGroups >= 2 && kNumChannels > kLastFirstChannel &&
    kNumChannels - kLastFirstChannel < kPGClanes && kNumFilters <= kLastFirstChannel + kPGClanes &&
    kNumChannels - kLastFirstChannel + kPGClanes <= kHPACfastMaxLanes;

// Pieces: t < kGroups analyses group t, kGroups + g compensates and resynthesises group g.
constexpr std::size_t kPieces = 2 * kGroups;

// The order the pieces are taken in. Every piece waits only for pieces before it in this order,
// so the earliest unfinished piece never waits and the crew always progresses. The analysis goes
// from the top down so that the heaviest compensation (the high channels, decimated least) can
// start first; the last group's synthesis, which waits for that compensation, comes last.
constexpr std::array<std::size_t, kPieces> kPieceOrder = [] {
  std::array<std::size_t, kPieces> order{};
  std::size_t k = 0;
  for (std::size_t g = kGroups; g-- > 0;) {
    order[k++] = g;
  }
  order[k++] = kGroups + kGroups - 2;
  for (std::size_t g = kGroups - 2; g-- > 0;) {
    order[k++] = kGroups + g;
  }
  order[k++] = kGroups + kGroups - 1;
  return order;
}();

struct alignas(64) ProcThreadMember {
  PGClaneGroup group{};                // analysis or synthesis in progress
  // The compensated signal of the group in hand, 0 between the processed samples: compensated
  // and resynthesised by the same member, so one buffer per member, kept in its cache.
  std::vector<double> compensated;
  HPACfastWorkspace compensation;
  std::vector<double> spareTails;      // the last group's spare synthesis lanes' look-back
};

}  // namespace

struct ProcFastThreads {
  std::array<std::vector<double>, kGroups> analysed;      // per analysis group, n x 4
  // The last group's compensated signal (compensated with the group before it, perhaps by
  // another member than the one that resynthesises it); 0 between the processed samples.
  std::vector<double> compensatedLast;
  std::array<std::vector<double>, kGroups> synthesised;   // per synthesis group, its output
  std::vector<ProcThreadMember> members;
  // The block number at which each analysis group, and the last group's compensation, was done.
  std::array<std::atomic<std::uint32_t>, kGroups> analysedAt{};
  std::atomic<std::uint32_t> lastCompensatedAt{0};
  std::atomic<std::size_t> nextPiece{0};
  std::atomic<std::size_t> piecesDone{0};
  std::uint32_t stamp = 0;  // the block in hand, never 0
  // The block in hand.
  ProcFastChain* chain = nullptr;
  Processor* proc = nullptr;
  const Settings* settings = nullptr;
  const PGClanesKernels* kernels = nullptr;
  const HPACfastKernels* compensation = nullptr;
  const double* input = nullptr;
  std::size_t n = 0;
  bool forced = false;
  // Last, so that it is destroyed first: the workers stop before the buffers they use go.
  ProcCrew crew;
};

void ProcFastThreadsDeleter::operator()(ProcFastThreads* t) const noexcept { delete t; }

namespace {

// Waits for a piece of this block another member is running: a few microseconds at most,
// unless that member's thread was preempted, when this one gives way.
void AwaitPiece(const std::atomic<std::uint32_t>& doneAt, std::uint32_t stamp) {
  ProcCrewAwait([&] { return doneAt.load(std::memory_order_acquire) == stamp; });
}

void ThreadedAnalysis(ProcFastThreads& t, ProcThreadMember& m, std::size_t g) {
  ProcAnalyseGroup(m.group, *t.proc, *t.kernels, g, std::span(t.input, t.n), t.analysed[g].data());
  t.analysedAt[g].store(t.stamp, std::memory_order_release);
}

// Compensation (but for the last group, compensated with the group before it) and synthesis of
// group g, its output kept in synthesised[g].
void ThreadedSynthesis(ProcFastThreads& t, ProcThreadMember& m, std::size_t g) {
  Processor& proc = *t.proc;
  const Settings& settings = *t.settings;
  const std::size_t n = t.n;
  const std::size_t first = g * kPGClanes;
  const std::size_t lanes = std::min(kPGClanes, static_cast<std::size_t>(kNumChannels) - first);
  const bool last = g + 1 == kGroups;
  double* compensated = last ? t.compensatedLast.data() : m.compensated.data();
  if (last) {
    AwaitPiece(t.lastCompensatedAt, t.stamp);
  } else {
    AwaitPiece(t.analysedAt[g], t.stamp);
    AwaitPiece(t.analysedAt[g + 1], t.stamp);
    const bool joined = g + 2 == kGroups;
    const double* current = t.analysed[g].data();
    const double* next = t.analysed[g + 1].data();
    const std::size_t count = joined ? kNumChannels - first : lanes;
    // Channels may be designed on different threads in any order: each one's designs depend on
    // its own records only.
    ProcCompensateGroup(*t.chain, proc, *t.compensation, m.compensation, settings, t.forced,
                        first, count, current, next, compensated, t.compensatedLast.data(), n);
    if (joined) {
      t.lastCompensatedAt.store(t.stamp, std::memory_order_release);
    }
  }
  const PGClaneTails tails =
      ProcLoadSynthesis(proc, m.group, first, lanes, compensated, n, m.spareTails.data());
  t.kernels->synthFiltering(m.group, compensated, tails, n, t.synthesised[g].data(), nullptr, 0);
  ProcClearCompensated(proc, first, lanes, compensated, n);
}

// A member's share: pieces taken from the counter until none is left. A worker may come in late,
// even into the next block; the piece it takes is then one of that block (the acquire on the
// counter makes that block's fields visible), or none.
void ThreadedJob(void* context, std::size_t member) {
  ProcFastThreads& t = *static_cast<ProcFastThreads*>(context);
  ProcThreadMember& m = t.members[member];
  for (;;) {
    const std::size_t k = t.nextPiece.fetch_add(1, std::memory_order_acquire);
    if (k >= kPieces) {
      return;
    }
    const std::size_t piece = kPieceOrder[k];
    if (piece < kGroups) {
      ThreadedAnalysis(t, m, piece);
    } else {
      ThreadedSynthesis(t, m, piece - kGroups);
    }
    t.piecesDone.fetch_add(1, std::memory_order_release);
  }
}

void ProcRunThreaded(ProcFastThreads& t, ProcFastChain& chain, Processor& proc, const PGClanesKernels& kernels,
                     const HPACfastKernels& compensation, const Settings& settings,
                     std::span<const double> input, bool forced) {
  t.chain = &chain;
  t.proc = &proc;
  t.settings = &settings;
  t.kernels = &kernels;
  t.compensation = &compensation;
  t.input = input.data();
  t.n = input.size();
  t.forced = forced;
  t.stamp = t.stamp + 1 == 0 ? 1 : t.stamp + 1;
  t.piecesDone.store(0, std::memory_order_relaxed);
  // Every piece of the last block is done, so no member runs one: the counter opens this block.
  t.nextPiece.store(0, std::memory_order_release);
  ProcCrewPost(t.crew, ThreadedJob, &t);
  ThreadedJob(&t, 0);
  // The pieces other members took: begun, so they end soon (the barrier of the block).
  ProcCrewAwait([&] { return t.piecesDone.load(std::memory_order_acquire) == kPieces; });
  // The sum, in channel order from the accumulator's +0.0, on this thread.
  double* acc = proc.accumulator.data();
  for (std::size_t g = 0; g < kGroups; ++g) {
    const std::size_t lanes =
        std::min(kPGClanes, static_cast<std::size_t>(kNumChannels) - g * kPGClanes);
    kernels.addOutputs(t.synthesised[g].data(), acc, t.n, lanes);
  }
}

}  // namespace

void ProcFastChainInitiate(ProcFastChain& chain, std::size_t n) {
  chain.blockSamples = n;
  chain.current.assign(n * kPGClanes, 0.0);
  chain.next.assign(n * kPGClanes, 0.0);
  // Only the buffers of the layout in use: each one zeroed here is a page fault per 4 KB at
  // start, a few microseconds each.
  if constexpr (kMixedPass) {
    // Groups 0 .. G - 2 have one each (the last group shares the one before it).
    for (std::size_t g = 0; g + 1 < kFullGroups; ++g) {
      chain.compensatedGroups[g].assign(n * kPGClanes, 0.0);
    }
    chain.mixedIn.assign(n * kPGClanes, 0.0);
    chain.mixedAnalysed.assign(n * kPGClanes, 0.0);
    chain.mixedSynthesised.assign(n * kPGClanes, 0.0);
  } else {
    chain.compensated.assign(n * kPGClanes, 0.0);
    chain.spareTails.assign(n / 2 * kPGClanes, 0.0);
  }
  chain.compensatedLast.assign(n * kPGClanes, 0.0);
  chain.input.assign(n, 0.0);
  chain.synthesised.assign(n * kPGClanes, 0.0);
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
  SampleWidenBlock(samples.data(), chain.input.data(), n);
  const std::span<const double> input(chain.input);
  if (chain.threads != nullptr) {
    ProcRunThreaded(*chain.threads, chain, proc, kernels, compensation, settings, input, forced);
    return true;
  }
  if constexpr (kMixedPass) {
    ProcRunMixed(chain, proc, kernels, compensation, settings, input, forced);
    return true;
  }
  ProcAnalyseGroup(chain.analysis, proc, kernels, 0, input, current);
  constexpr std::size_t kLastFirst = (kProcLaneGroups - 1) * kPGClanes;
  // The last group's channels join the compensation of the group before it when their level
  // sources (the next filters up) lie in the last group too and the lanes suffice.
  constexpr bool kLastJoins = kProcLaneGroups >= 2 && kNumChannels - kLastFirst < kPGClanes &&
                              kNumFilters <= kLastFirst + kPGClanes &&
                              kNumChannels - kLastFirst + kPGClanes <= kHPACfastMaxLanes;
  for (std::size_t g = 0; g < kProcLaneGroups; ++g) {
    const bool hasNext = g + 1 < kProcLaneGroups;
    if (hasNext) {
      ProcAnalyseGroup(chain.analysis, proc, kernels, g + 1, input, next);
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
      const std::size_t count = joined ? kNumChannels - first : lanes;
      ProcCompensateGroup(chain, proc, compensation, chain.compensation, settings, forced, first,
                          count, current, next, compensated, chain.compensatedLast.data(), n);
    }

    const PGClaneTails tails = ProcLoadSynthesis(proc, chain.synthesis, first, lanes, compensated,
                                                 n, chain.spareTails.data());
    kernels.synthFiltering(chain.synthesis, compensated, tails, n, chain.synthesised.data(), acc,
                           lanes);
    ProcClearCompensated(proc, first, lanes, compensated, n);
    std::swap(current, next);
  }
  return true;
}

std::size_t ProcFastChainStartThreads(ProcFastChain& chain, std::size_t threads) {
  chain.threads.reset();
  const std::size_t members = std::min(threads, kPieces);
  if (!kThreadedLayout || members <= 1 || chain.blockSamples == 0) {
    return 1;
  }
  const std::size_t n = chain.blockSamples;
  std::unique_ptr<ProcFastThreads, ProcFastThreadsDeleter> t(new ProcFastThreads);
  for (std::size_t g = 0; g < kGroups; ++g) {
    t->analysed[g].assign(n * kPGClanes, 0.0);
    t->synthesised[g].assign(n * kPGClanes, 0.0);
  }
  t->compensatedLast.assign(n * kPGClanes, 0.0);
  t->members.resize(members);
  for (ProcThreadMember& m : t->members) {
    HPACfastInitiate(m.compensation, n);
    m.compensated.assign(n * kPGClanes, 0.0);
    m.spareTails.assign(n / 2 * kPGClanes, 0.0);
  }
  ProcCrewStart(t->crew, members - 1);
  chain.threads = std::move(t);
  return members;
}

void ProcFastChainStopThreads(ProcFastChain& chain) { chain.threads.reset(); }

double ProcFastChainWorkerCpuSeconds(const ProcFastChain& chain) {
  return chain.threads != nullptr ? ProcCrewWorkerCpuSeconds(chain.threads->crew) : 0.0;
}
