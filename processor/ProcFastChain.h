// The channel chain on the vector kernels: the same block, the same accumulator, bit for bit,
// as ProcRunChain's scalar chain.
//
// The 26 gammachirp filters run as 7 groups of four lanes (the last group's spare lanes repeat
// the top filter, so they do the same work on normal numbers and never slow down on denormals).
// The groups go through a pipeline: analysis of group g + 1, then compensation of the channels
// of group g (whose top channel takes its level from the first lane of group g + 1), then the
// synthesis of group g. Only two groups of analysis output are alive at once, which keeps the
// working set in the second-level cache. The last group holds a single channel (25 = 6 x 4 + 1)
// whose signal and level source both lie in the last group's analysis, so it is compensated
// with the group before it: alone, its compensation would run on scalar steps only.
//
// That last group would keep three of four lanes idle in the synthesis and two in the analysis.
// So for this bank (4 G + 2 filters, 4 G + 1 channels) the two top filters are analysed instead
// in one pass with the synthesis of channel 4 (G - 1) - 1, whose compensation needs only the
// filters below them; the remaining 24 channels fill six synthesis groups, and that channel's
// output is added between its neighbours'. Six analysis groups, six synthesis groups and the
// shared pass (3n/2 steps) replace seven of each.
//
// The synthesis starts from a copy of the state the analysis left (where the scalar chain saves
// and reloads), and adds its lanes into the accumulator in channel order, so every sum is
// formed exactly as in the scalar chain: from +0.0, channel 0 first.
//
// The PGC and HPAC records of the processor remain the state of the bank: each block loads
// from them and stores back into them, so either chain can run any block. The fast chain does
// not fill the PGC records' `out` arrays (its signals live in its own interleaved buffers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/Settings.h"
#include "common/SimdPath.h"
#include "compensation/HPACdesignCache.h"
#include "compensation/HPACfast.h"
#include "gammachirp/PGClanes.h"

struct Processor;

// The buffers and worker threads of the chain on several threads (ProcFastChain.cpp).
struct ProcFastThreads;
struct ProcFastThreadsDeleter {
  void operator()(ProcFastThreads* t) const noexcept;
};

// Threads a processor may use for one block. The block has 14 pieces of work (7 analysis groups,
// 7 compensation-and-synthesis groups), so more could never be busy at once.
inline constexpr std::size_t kProcMaxThreads = 14;

inline constexpr std::size_t kProcLaneGroups = (kNumFilters + kPGClanes - 1) / kPGClanes;  // 7

struct ProcFastChain {
  std::size_t blockSamples = 0;
  PGClaneGroup analysis{};            // the group being analysed
  PGClaneGroup synthesis{};           // the group being resynthesised
  std::vector<double> input;          // the block's samples as doubles
  std::vector<double> current;        // analysis output of group g, then its compensated signal
  std::vector<double> next;           // analysis output of group g + 1
  std::vector<double> compensated;    // the compensated signal of group g (without the shared
                                      // pass; else compensatedGroups[g]); 0 between the
                                      // processed samples (all 0 between groups)
  // The shared pass's layout: the compensated signal of each group but the last, in a buffer of
  // its own (0 between the processed samples).
  std::array<std::vector<double>, kProcLaneGroups> compensatedGroups;
  std::vector<double> compensatedLast;  // that of the last group, compensated with the one
                                        // before it
  std::vector<double> spareTails;     // where the spare lanes' synthesis leaves its look-back
  std::vector<double> synthesised;    // the synthesis output of group g, interleaved
  std::vector<double> mixedIn;           // the compensated signal of the channel resynthesised
                                         // with the two top filters (lane 2)
  std::vector<double> mixedAnalysed;     // the two top filters' analysis (lanes 0 and 1)
  std::vector<double> mixedSynthesised;  // the synthesis output of the channel resynthesised
                                         // with them (lane 2)
  HPACfastWorkspace compensation;
  std::array<HPACfastChannel, kNumChannels> channels{};
  std::array<HPACdesignCache, kNumChannels> designs{};  // remembered designs per channel
  // Null: the chain runs on the calling thread alone. Else the crew that shares each block.
  std::unique_ptr<ProcFastThreads, ProcFastThreadsDeleter> threads;
};

// Sizes the buffers for blocks of n samples. Allocates.
void ProcFastChainInitiate(ProcFastChain& chain, std::size_t n);

// Shares every later block of the vector paths among `threads` threads, the caller's included
// (threads - 1 workers started here, parked between blocks); the accumulator stays the same bit
// for bit. 1 (or 0) stops any workers and runs blocks on the caller alone. Needs the chain
// initiated. Returns the threads that will share a block (at most kProcMaxThreads). Allocates
// and starts threads (std::system_error propagates).
std::size_t ProcFastChainStartThreads(ProcFastChain& chain, std::size_t threads);

// Stops and joins the workers; blocks run on the caller alone again.
void ProcFastChainStopThreads(ProcFastChain& chain);

// CPU seconds the workers have used since they started (0 without), for benchmarks.
double ProcFastChainWorkerCpuSeconds(const ProcFastChain& chain);

// The chain of one block (see ProcRunChain) with the kernels of `path` (a vector path this CPU
// runs) and `settings` (losses already confined to 0..57). Returns false, having done nothing, when the processor's
// records or the chain's buffers do not fit the block (the scalar chain then runs it).
bool ProcFastChainRun(ProcFastChain& chain, Processor& proc, SimdPath path,
                      const Settings& settings, std::span<const std::int16_t> samples,
                      bool forced);
