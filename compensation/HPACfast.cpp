/*
 * Builds the tables that turn the log10 argument of a level into an integer level without calling
 * log10, and prepares the buffers and row sets the filtering kernels work in. HPACmakeThresholds
 * finds the start of each level by bisection, then derives the guard bands, the coarse buckets and
 * the fine buckets from those starts, in that order. HPAClevelDbOfArgument is both the reference
 * for the bisection and the fallback for arguments the tables cannot settle, which keeps the two
 * in agreement.
 */
#include "compensation/HPACfast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

constexpr double kGuard = kHPACguard;

// Smallest positive double x with HPAClevelDbOfArgument(x) >= L, by bisection over the ordered
// bit patterns of positive doubles between 1 (level 0) and 1e7 (level 140).
double HPACthreshold(std::int32_t L) {
  std::uint64_t lo = std::bit_cast<std::uint64_t>(1.0);
  std::uint64_t hi = std::bit_cast<std::uint64_t>(1e7);
  // Throughout, lo has a level below L and hi one of at least L, which holds at the start for L
  // from 1 to 120. The loop ends on neighbouring doubles, so hi is the threshold.
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (HPAClevelDbOfArgument(std::bit_cast<double>(mid)) >= L) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return std::bit_cast<double>(hi);
}

HPAClevelThresholds HPACmakeThresholds() {
  HPAClevelThresholds t;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The entries from 121 on stay at +inf, so a comparison with start[L + 1] at level 120 stays in
  // the array and fails for finite x.
  t.start.fill(kInf);
  t.start[0] = -kInf;
  for (std::int32_t L = 1; L < kNumLevels; ++L) {
    t.start[static_cast<std::size_t>(L)] = HPACthreshold(L);
  }
  // Bucket 16, for example, starts at x = 2, which is 6.02 dB, so its level is 6.
  for (std::size_t b = 0; b <= kHPACbuckets; ++b) {
    const double first = std::bit_cast<double>((kHPACbucketFirst + b) << kHPACbucketShift);
    std::size_t L = 0;
    while (L + 1 < static_cast<std::size_t>(kNumLevels) && first >= t.start[L + 1]) {
      ++L;
    }
    t.bucketLevel[b] = static_cast<std::uint8_t>(L);
  }
  for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
    t.safeLow[L] = L == 0 ? -kInf : t.start[L] * (1.0 + kGuard);
    t.safeHigh[L] = L + 1 == static_cast<std::size_t>(kNumLevels) ? kInf : t.start[L + 1] * (1.0 - kGuard);
  }
  for (std::size_t b = 0; b <= kHPACbuckets; ++b) {
    const std::size_t L = t.bucketLevel[b];
    HPAClevelBucket& e = t.buckets[b];
    e[kHPACbucketNext] = t.start[L + 1];
    e[kHPACbucketSafeLow] = t.safeLow[L];
    e[kHPACbucketSafeHighNext] = L + 1 < static_cast<std::size_t>(kNumLevels) ? t.safeHigh[L + 1] : kInf;
    // For level 6 the stored bits are 6 * 16 * 8 = 768, a byte offset and not a numeric double.
    e[kHPACbucketRowOffset] = std::bit_cast<double>(
        static_cast<std::uint64_t>(L * kHPACnarrowRowSize * sizeof(double)));
  }
  // Fine bucket b holds the x' in [first, end). An x' >= fl(safeLow[L] (1 + E)) has its argument
  // x >= safeLow[L], an x' < fl(safeHigh[L] (1 - E)) has x < safeHigh[L] (see the kernels'
  // LevelRowsOfPeaksIn; the products are the ones the four-at-a-time search computes), and
  // [safeLow[L], safeHigh[L]) lies inside level L.
  constexpr double kWiden = kHPACestimateBand;
  std::size_t L = 0;
  for (std::size_t b = 0; b < kHPACfine; ++b) {
    const double first = std::bit_cast<double>((kHPACfineFirst + b) << kHPACfineShift);
    const double end = std::bit_cast<double>((kHPACfineFirst + b + 1) << kHPACfineShift);
    while (L + 1 < static_cast<std::size_t>(kNumLevels) && first >= t.start[L + 1]) {
      ++L;
    }
    // The bucket starting at 2 lies wholly inside level 6 and gets 6. Bucket 1019, from about
    // 1.9951 to 1.9961, contains the 6 dB threshold near 1.99526 and is marked unsure.
    const bool sure = first >= t.safeLow[L] * (1.0 + kWiden) && end <= t.safeHigh[L] * (1.0 - kWiden);
    t.fine[b] = sure ? static_cast<std::uint8_t>(L) : kHPACfineUnsure;
  }
  t.fine[kHPACfine] = kHPACfineUnsure;
  return t;
}

}  // namespace

const HPAClevelThresholds& HPAClevelThresholdsGet() {
  static const HPAClevelThresholds t = HPACmakeThresholds();
  return t;
}

std::int32_t HPAClevelDbOfArgument(double x) {
  const double lvl = 20.0 * std::log10(x);
  // Written as a negation so that NaN, the log10 of a negative x, also gives 0 and never reaches
  // the integer cast; x = 0 gives -inf and ends here too.
  if (!(lvl >= 0.0)) {
    return 0;
  }
  if (lvl >= static_cast<double>(kNumLevels - 1)) {
    return kNumLevels - 1;
  }
  return static_cast<std::int32_t>(lvl);
}

void HPACfastInitiate(HPACfastWorkspace& ws, std::size_t n) {
  ws.level1 = UninitialisedVector<double>(kHPACfastMaxLanes * n);
  ws.level2 = UninitialisedVector<double>(kHPACfastMaxLanes * n);
  ws.row = UninitialisedVector<const double*>(kHPACfastMaxLanes * n);
  ws.laneLevel1 = UninitialisedVector<double>(kHPACfastLaneSteps * 4 * n);
  ws.laneLevel2 = UninitialisedVector<double>(kHPACfastLaneSteps * 4 * n);
  ws.laneRow = UninitialisedVector<const double*>(kHPACfastLaneSteps * 4 * n);
}

void HPACfastChannelInitiate(HPACfastChannel& ch) {
  // Resets each stamp to 0, which no designed table carries, so rows from before cannot be taken
  // for current ones.
  ch = HPACfastChannel{};
  constexpr std::size_t kSetSize = static_cast<std::size_t>(kNumLevels) * kHPACrowSize;
  // Sized for the wide row, so a set can hold either layout.
  ch.storage.resize(kSetSize * kHPACfastRowSets);
  for (std::size_t k = 0; k < kHPACfastRowSets; ++k) {
    ch.sets[k].rows = std::span<double>(ch.storage.data() + k * kSetSize, kSetSize);
  }
}

const HPACfastKernels& HPACfastKernelsFor(SimdPath path) {
#if defined(__x86_64__) || defined(_M_X64)
  if (path == SimdPath::avx2) {
    return hpacfast_avx2::kKernels;
  }
#else
  (void)path;
#endif
  // Also the answer for avx2 where the build is not for x86-64.
  return hpacfast_baseline::kKernels;
}
