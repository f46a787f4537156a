// Compensation filtering restructured for speed, with results identical to HPACfiltering.
//
// HPACfiltering does everything for one processed sample before the next: level filter,
// decaying peaks, a log10 for the level, recruitment, signal path. Here each of these runs as
// its own pass over the block's processed samples, so that the independent work of
// neighbouring samples overlaps, and the level comes from a table of thresholds instead of a
// log10 (see HPAClevelThresholds). Each pass does per sample exactly the arithmetic
// HPACfiltering does, in the same order.
//
// Signals may be strided (the four-lane gammachirp kernels interleave four channels).
// Nothing here allocates except HPACfastInitiate.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compensation/HPAC.h"

// Where the integer level of a table row begins: level L (1..120) holds from the smallest
// argument x of the level's log10 with trunc(20 log10 x) >= L on. Found once by bisection with
// the same log10 the level estimate calls. Near a threshold (within a relative 1e-12, far more
// than the error of log10) the level is computed with log10 itself, so the integer level is the
// same as HPAClevelDb's whatever the last bits of log10 do there.
struct HPAClevelThresholds {
  std::array<double, kNumLevels + 1> start{};  // start[L] for L = 1..120; -inf, +inf at the ends
  std::array<double, kNumLevels> safeLow{};    // start[L] raised by the guard band
  std::array<double, kNumLevels> safeHigh{};   // start[L + 1] lowered by the guard band
};

// The thresholds, computed on first use (thread-safe).
const HPAClevelThresholds& HPAClevelThresholdsGet();

// The integer level (0..120) of the argument x of the level's log10, as HPAClevelDb gives it:
// 0 for an argument that is not a number. `guess` is where the search starts (the previous
// sample's level is a good one).
std::int32_t HPAClevelOfArgument(const HPAClevelThresholds& t, double x, std::int32_t guess);

// The level's log10 argument from the two decaying peaks: what HPACestimateLevel takes the
// log10 of.
inline double HPAClevelArgument(double level1, double level2) {
  constexpr double kLevelRef = 316.2277660168379;       // 10^(50/20)
  constexpr double kHalfLevelRef = 158.11388300841895;  // kLevelRef / 2
  const double a = level1 / kLevelRef;
  return kHalfLevelRef * a * std::sqrt(a) + std::sqrt(level2 / kLevelRef) * kHalfLevelRef + 1.0;
}

// Working arrays and cached per-channel factors of the fast compensation.
struct HPACfastWorkspace {
  std::vector<double> level1;     // per processed sample: the decaying peaks
  std::vector<double> level2;
  std::vector<std::int32_t> L;    // per processed sample: the level
};

struct HPACfastChannel {
  // Recruitment factor per level for (scaleHL, scaleLR); recomputed when those change.
  std::int32_t scaleHL = -1;
  std::int32_t scaleLR = -1;
  std::array<double, kNumLevels> scale{};
  std::int32_t lastLevel = 0;  // where the level search of the next block starts
};

// Sizes the workspace for blocks of n samples. Allocates.
void HPACfastInitiate(HPACfastWorkspace& ws, std::size_t n);

// HPACfiltering on strided signals: sig[k * sigStride] for k = 0..n-1 is replaced in place,
// lev[k * levStride] is the level source; lr and rfs are the recruitment and reduced-selectivity
// settings. ws must have been sized for at least n. Same results as HPACfiltering.
void HPACfastFiltering(HPAC& hpac, HPACfastChannel& ch, HPACfastWorkspace& ws, double* sig,
                       std::size_t sigStride, const double* lev, std::size_t levStride,
                       std::size_t n, std::int32_t lr, std::int32_t rfs);
