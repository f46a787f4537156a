// Compensation filtering restructured for speed, with results identical to HPACfiltering.
//
// HPACfiltering does everything for one processed sample before the next: level filter,
// decaying peaks, a log10 for the level, recruitment, signal path. Here each of these runs as
// its own pass over the block's processed samples, so that the independent work of
// neighbouring samples overlaps, and the level comes from a table of thresholds instead of a
// log10 (see HPAClevelThresholds). Each pass does per sample exactly the arithmetic
// HPACfiltering does, in the same order, but for the level's log10 argument, which on AVX is
// estimated first and computed only where the estimate does not settle the integer level.
//
// Signals may be strided (the four-lane gammachirp kernels interleave four channels).
// Nothing here allocates except HPACfastInitiate.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/DefaultInitAllocator.h"
#include "common/SimdPath.h"
#include "compensation/HPAC.h"

// Where the integer level of a table row begins: level L (1..120) holds from the smallest
// argument x of the level's log10 with trunc(20 log10 x) >= L on. Found once by bisection with
// the same log10 the level estimate calls. Near a threshold (within a relative 1e-12, far more
// than the error of log10) the level is computed with log10 itself, so the integer level is the
// same as HPAClevelDb's whatever the last bits of log10 do there.
//
// The search: the top bits of x (exponent and four bits of mantissa) name a bucket no wider than
// a factor 17/16, less than the factor 10^(1/20) between two thresholds, so a bucket holds at
// most one threshold; the level at the bucket's start and one comparison give the level.
inline constexpr std::uint64_t kHPACbucketShift = 48;              // keeps exponent + 4 bits
inline constexpr std::uint64_t kHPACbucketFirst = 1023ULL << 4;    // the bucket of x = 1
inline constexpr std::size_t kHPACbuckets = 22 * 16;               // x from 1 to 2^22
inline constexpr double kHPACguard = 1e-12;
// What the four-at-a-time search needs of one bucket whose start has level L, in one place: the
// next threshold start[L + 1], the guard-band limits safeLow[L] and safeHigh[L + 1] (+inf past
// level 120); the two others, safeHigh[L] and safeLow[L + 1], are the next threshold times
// 1 -+ the guard, computed as the tables compute them. The last value holds, as the bits of an
// unsigned integer (only ever moved, never computed with), the byte offset of level L's row in
// a channel's narrow signal-path rows (kHPACnarrowRowSize doubles per level; a quarter more for
// the wide rows), so that four rows' addresses come out of the search with integer vector adds.
inline constexpr std::size_t kHPACbucketNext = 0;
inline constexpr std::size_t kHPACbucketSafeLow = 1;
inline constexpr std::size_t kHPACbucketSafeHighNext = 2;
inline constexpr std::size_t kHPACbucketRowOffset = 3;
using HPAClevelBucket = std::array<double, 4>;
// The level of an estimate x' of the argument (kHPACestimateBand, see the kernels'
// LevelRowsOfPeaksIn) from its top bits alone, where they settle it: the exponent and ten bits of
// mantissa name a fine bucket, a factor 2^(1/1024) wide, whose entry is the level when every x'
// in it lies inside one level's guard bands widened by kHPACestimateBand (then the argument
// itself lies inside them), else kHPACfineUnsure. Thresholds are a factor 10^(1/20) apart, so
// about one fine bucket in 160 is unsure: no more than one look-up for most samples, where the
// coarse buckets take a comparison, two guard bands and a transpose. (Nine bits, half the
// table, sent twice as many steps to the search of four, which then took 11 % of the time of
// the rows instead of 6 %.) Estimates below 1, above 2^22, negative or not numbers fall on the
// last entry, unsure.
inline constexpr std::uint64_t kHPACfineShift = 42;              // keeps exponent + 10 bits
inline constexpr std::uint64_t kHPACfineFirst = 1023ULL << 10;   // the fine bucket of x' = 1
inline constexpr std::size_t kHPACfine = 22 * 1024;              // x' from 1 to 2^22
inline constexpr std::uint8_t kHPACfineUnsure = 0x80;
struct HPAClevelThresholds {
  std::array<double, 128> start{};  // start[L] for L = 1..120; -inf at 0, +inf from 121 on
  std::array<double, kNumLevels> safeLow{};    // start[L] raised by the guard band
  std::array<double, kNumLevels> safeHigh{};   // start[L + 1] lowered by the guard band
  std::array<std::uint8_t, kHPACbuckets + 1> bucketLevel{};  // level at each bucket's start
  std::array<HPAClevelBucket, kHPACbuckets + 1> buckets{};
  std::array<std::uint8_t, kHPACfine + 1> fine{};  // level or kHPACfineUnsure per fine bucket
};

// The fine bucket of an estimate x' (see kHPACfine): one shift, one subtraction, one minimum.
inline std::size_t HPAClevelFineOf(double x) {
  const std::uint64_t d = (std::bit_cast<std::uint64_t>(x) >> kHPACfineShift) - kHPACfineFirst;
  return d < kHPACfine ? d : kHPACfine;  // below 1 d wraps around to a large number
}

// The bucket of a log10 argument x: below 1 the first, above 2^22, negative or not a number the
// last (the guard-band check sends the last two cases to log10).
inline std::size_t HPAClevelBucketOf(double x) {
  const std::uint64_t top = std::bit_cast<std::uint64_t>(x) >> kHPACbucketShift;
  return top < kHPACbucketFirst ? 0
         : top - kHPACbucketFirst < kHPACbuckets ? top - kHPACbucketFirst
                                                 : kHPACbuckets;
}

// The thresholds, computed on first use (thread-safe).
const HPAClevelThresholds& HPAClevelThresholdsGet();

// The level in dB of a log10 argument x with HPAClevelDb's rules (log10 called).
std::int32_t HPAClevelDbOfArgument(double x);

// The integer level (0..120) of the argument x of the level's log10, as HPAClevelDb gives it:
// 0 for an argument that is not a number. A search without branches over the thresholds
// (levels jump about with the signal, so branches would mispredict), then log10 itself when x
// lies in a guard band.
inline std::int32_t HPAClevelOfArgument(const HPAClevelThresholds& t, double x) {
  std::size_t L = t.bucketLevel[HPAClevelBucketOf(x)];
  L += x >= t.start[L + 1] ? 1 : 0;
  L = L < static_cast<std::size_t>(kNumLevels - 1) ? L : static_cast<std::size_t>(kNumLevels - 1);
  // Also false for an argument that is not a number.
  if (x >= t.safeLow[L] && x < t.safeHigh[L]) [[likely]] {
    return static_cast<std::int32_t>(L);
  }
  return HPAClevelDbOfArgument(x);
}

// The level's log10 argument from the two decaying peaks: what HPACestimateLevel takes the
// log10 of.
inline constexpr double kHPAClevelRef = 316.2277660168379;       // 10^(50/20)
inline constexpr double kHPAChalfLevelRef = 158.11388300841895;  // kHPAClevelRef / 2
inline double HPAClevelArgument(double level1, double level2) {
  const double a = level1 / kHPAClevelRef;
  return kHPAChalfLevelRef * a * std::sqrt(a) +
         std::sqrt(level2 / kHPAClevelRef) * kHPAChalfLevelRef + 1.0;
}

// How far (relative) an estimate of the argument must lie outside the guard bands for its level
// to be taken without the argument itself: above the estimate's error (see the kernels'
// LevelRowsOfPeaksIn), far below the factor between two thresholds.
inline constexpr double kHPACestimateBand = 0x1p-20;

// Up to this many channels are compensated together: a group of the four-lane gammachirp
// kernels, and the channels of a short last group with the group before it (their lanes are
// filled as channels end, so a few channels more cost little).
inline constexpr std::size_t kHPACfastMaxLanes = 8;

// Working arrays of the fast compensation: per channel of a group, per processed sample. Each
// call writes what it reads of them first (from the second block on they hold the block
// before's values anyway), so they are left uninitialised when allocated: sized for the most a
// group could need, most of their pages are never touched, and zeroing them cost a page fault
// for each.
struct HPACfastWorkspace {
  UninitialisedVector<double> level1;  // the decaying peaks (then, on the baseline, the argument)
  UninitialisedVector<double> level2;
  UninitialisedVector<const double*> row;  // the signal-path row (HPACfastChannel::rows) of the level
  // The same for the steps of the vector loops, four values a step (one per lane).
  UninitialisedVector<double> laneLevel1;
  UninitialisedVector<double> laneLevel2;
  UninitialisedVector<const double*> laneRow;
};

// The vector loops take at most this many steps per sample of a block: each step has at least
// two lanes with a channel, each channel at most one processed sample per sample.
inline constexpr std::size_t kHPACfastLaneSteps = kHPACfastMaxLanes / 2;

// A row of the signal path for one level: what a processed sample of that level reads, in one
// place, so that four lanes' rows go into coefficient vectors with a few loads and shuffles:
// (b1, b2, a1, a2) of section k at kHPACrowSection k, then the design's gain, the gain-matrix
// entry and the recruitment factor; one unused value pads the row to 20.
inline constexpr std::size_t kHPACrowSize = 20;
inline constexpr std::size_t kHPACrowSection = 4;
inline constexpr std::size_t kHPACrowGain = 16;
inline constexpr std::size_t kHPACrowMatrix = 17;
inline constexpr std::size_t kHPACrowScale = 18;
// The narrow row, for tables whose b2 and a2 are the same double in every section of every
// level (the designs make them so: both are the section's r^2): (b1, b2 = a2, a1) of section k
// at kHPACnarrowRowSection k, then the same three factors; one unused value pads it to 16.
// Three coefficient vectors per section instead of four, and the product b2 w2 is a2 w2,
// computed once.
inline constexpr std::size_t kHPACnarrowRowSize = 16;
inline constexpr std::size_t kHPACnarrowRowSection = 3;
inline constexpr std::size_t kHPACnarrowRowGain = 12;
inline constexpr std::size_t kHPACnarrowRowMatrix = 13;
inline constexpr std::size_t kHPACnarrowRowScale = 14;

// The signal-path rows of every level (kNumLevels rows, narrow or not; room for kNumLevels x
// kHPACrowSize), copied from a record's tables, a gain-matrix row and recruitment factors, with
// what they were copied from: the tables' stamp, the gain-matrix row and the recruitment's
// (HL, LR).
struct HPACfastRows {
  std::uint64_t stamp = 0;  // 0: nothing copied yet (stamps start at 1)
  const double* gains = nullptr;
  std::int32_t scaleHL = -1;
  std::int32_t scaleLR = -1;
  std::uint64_t lastUse = 0;
  bool narrow = false;  // rows of kHPACnarrowRowSize (the tables allowed it when copied)
  // In HPACfastChannel::storage, uninitialised until copied: every row a set holds is copied
  // in before the set is used, and most sets are never used in a short run.
  std::span<double> rows;
};

// As many sets of rows per channel as the design cache remembers designs: going back to a
// loss a channel had before then copies nothing.
inline constexpr std::size_t kHPACfastRowSets = 4;

// Per channel: the recruitment factor of every level for (scaleHL, scaleLR), recomputed when
// those change, and the signal-path rows, copied when the designs, the gain-matrix row or the
// recruitment are not those of a set kept (the least recently used set is replaced). The gain
// matrix's contents must not change while the record is in use.
struct HPACfastChannel {
  std::int32_t scaleHL = -1;
  std::int32_t scaleLR = -1;
  std::array<double, kNumLevels> scale{};
  std::uint64_t clock = 0;
  std::array<HPACfastRows, kHPACfastRowSets> sets{};
  // The sets' rows, one allocation for all of them: a heap block of its own for each set
  // touched a page more at start, each a fault. Moving the record keeps the sets' rows valid;
  // a copy would share them, so there is none.
  UninitialisedVector<double> storage;

  HPACfastChannel() = default;
  HPACfastChannel(const HPACfastChannel&) = delete;
  HPACfastChannel& operator=(const HPACfastChannel&) = delete;
  HPACfastChannel(HPACfastChannel&&) noexcept = default;
  HPACfastChannel& operator=(HPACfastChannel&&) noexcept = default;
  ~HPACfastChannel() = default;
};

// Allocates the row sets of a channel (and forgets what they held). A channel not initiated
// compensates to silence.
void HPACfastChannelInitiate(HPACfastChannel& ch);

// One channel of a group: its record, its signal sig[k * stride] (k = 0..n-1), where its
// compensated signal goes (out[k * stride], at the processed samples only: every D-th from
// k = 0; the caller has the others at 0, and they stay 0 from block to block since D never
// changes), and its level source lev[k * levStride].
struct HPACfastLane {
  HPAC* hpac = nullptr;
  HPACfastChannel* ch = nullptr;
  const double* sig = nullptr;
  double* out = nullptr;
  std::size_t stride = 1;
  const double* lev = nullptr;
  std::size_t levStride = 1;
};

// Sizes the workspace for blocks of n samples. Allocates.
void HPACfastInitiate(HPACfastWorkspace& ws, std::size_t n);

// The kernels, one set per instruction set.
struct HPACfastKernels {
  // HPACfiltering of up to kHPACfastMaxLanes channels at once, with recruitment lr and reduced
  // selectivity rfs. The values are those of HPACfiltering on each channel; the channels are
  // independent (no channel's out may be another's sig or lev). ws must have been sized for n.
  void (*filteringGroup)(HPACfastLane* lanes, std::size_t count, HPACfastWorkspace& ws,
                         std::size_t n, std::int32_t lr, std::int32_t rfs);
  // rows[j] = table + rowSize HPAClevelOfArgument(x[j]) for j < n; rowSize is kHPACrowSize or
  // kHPACnarrowRowSize.
  void (*levelRows)(const double* x, std::size_t n, const double* table, std::size_t rowSize,
                    const double** rows);
  // rows[j] = table + rowSize HPAClevelDb(level1[j], level2[j]) for j < n: the level of the
  // decaying peaks, as filteringGroup finds it.
  void (*levelRowsOfPeaks)(const double* level1, const double* level2, std::size_t n,
                           const double* table, std::size_t rowSize, const double** rows);
};

// The kernels of `path` (a vector path available on this CPU).
const HPACfastKernels& HPACfastKernelsFor(SimdPath path);

namespace hpacfast_baseline {
extern const HPACfastKernels kKernels;
}
namespace hpacfast_avx2 {
extern const HPACfastKernels kKernels;
}
