// The calibration's model of the processor: for one input signal, the output power as a
// quadratic function of the gain-table entries, and the output of the real path for checking it.
//
// Why a quadratic: with reduced frequency selectivity fixed (on or off) and no recruitment, a
// channel's level estimate depends only on the input, never on the gains, and so does the
// signal-path filter's output before it is scaled by the gain entry of the level just
// estimated. The synthesis is linear apart from the ring-out of the state the analysis left.
// The accumulator is therefore
//     acc = r + sum_j G_j b_j,
// with r the ring-out, G_j the gain of table entry j (j = table * 121 + level; table 0 =
// gainSmall, 1 = gainLarge) and b_j the synthesis of the samples of all channels of that table
// that were processed at that level with a gain of 1. The power over a window is v^T M v with
// v = (1, G) and M the Gram matrix of (r, b_0 .. b_241).
//
// Channels whose compensated signal in a block is more than 70 dB below the strongest one's are
// left out of the model (their share of the output power is below 1e-7); the correction by the
// real path covers them.
//
// The level of every processed sample is read back from the processor's own filtering: it runs
// once with unit gains and once, from the same state, with a probe matrix of powers of two
// (2^L at level L), and the exponent of the ratio is the level. Powers of two scale exactly in
// binary floating point, so the calibration uses the library's filtering and no copy of it.
//
// The model leaves out the 16-bit truncation of the output stage and the device volume; the
// real path (CalDeviceOutput) includes both, and the fit corrects its targets by the difference.
//
// Threads: every function works on records of its own; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/Globals.h"
#include "common/Settings.h"
#include "processor/Processor.h"

inline constexpr int kCalEntries = 2 * kNumLevels;  // row entries of gainSmall, then gainLarge
inline constexpr int kCalGram = kCalEntries + 1;    // the ring-out first

// One signal and the part of it that is measured.
struct CalSignal {
  std::vector<std::int16_t> samples;  // a whole number of blocks
  std::size_t first = 0;              // measured samples [first, first + count) of the output
  std::size_t count = 0;
  double weight = 1.0;                // in the fit
};

// The quadratic model of one signal, over the entries it uses.
struct CalResponse {
  std::vector<int> entries;    // the K entries used, increasing
  std::vector<double> gram;    // (K + 1) x (K + 1), row-major: the ring-out, then `entries`
  double inputPower = 0.0;     // mean square of the input over the window
  std::size_t count = 0;       // samples in the window
};

// The settings the calibration works with: no recruitment, RFS as given, the hearing loss hl
// in every channel (the gain-matrix row used when RFS is on).
Settings CalSettings(std::int32_t rfs, std::int32_t hl);

// Sets proc up as ProcInitiate does, without files: centre frequencies, the given gain
// matrices, the gammachirp and compensation filters (redesigned for the settings at the first
// block). Needs CNUMSAMPLESINBUFFER and CTS.
void CalBankInitiate(Processor& proc, const GainMatrix& small, const GainMatrix& large);

// The quadratic model of `signal` with `settings` (LR must be 0).
CalResponse CalModelResponse(const CalSignal& signal, const Settings& settings);

// What the device receives for `signal` with the given tables and settings: the processor's
// reference chain, its output stage and the playback volume, block by block, in the player's
// timing (not aligned).
std::vector<std::int16_t> CalDeviceOutput(const CalSignal& signal, const GainMatrix& small,
                                          const GainMatrix& large, const Settings& settings);

// The model's output level (dB re one unit RMS, device volume included) for the row gains g
// (kCalEntries linear gains).
double CalModelLevelDb(const CalResponse& r, std::span<const double> g);
