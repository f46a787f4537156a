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

#include "common/SimdPath.h"
#include "compensation/HPAC.h"

// Where the integer level of a table row begins: level L (1..120) holds from the smallest
// argument x of the level's log10 with trunc(20 log10 x) >= L on. Found once by bisection with
// the same log10 the level estimate calls. Near a threshold (within a relative 1e-12, far more
// than the error of log10) the level is computed with log10 itself, so the integer level is the
// same as HPAClevelDb's whatever the last bits of log10 do there.
struct HPAClevelThresholds {
  std::array<double, 128> start{};  // start[L] for L = 1..120; -inf at 0, +inf from 121 on
  std::array<double, kNumLevels> safeLow{};    // start[L] raised by the guard band
  std::array<double, kNumLevels> safeHigh{};   // start[L + 1] lowered by the guard band
};

// The thresholds, computed on first use (thread-safe).
const HPAClevelThresholds& HPAClevelThresholdsGet();

// The level in dB of a log10 argument x with HPAClevelDb's rules (log10 called).
std::int32_t HPAClevelDbOfArgument(double x);

// The integer level (0..120) of the argument x of the level's log10, as HPAClevelDb gives it:
// 0 for an argument that is not a number. A search without branches over the thresholds
// (levels jump about with the signal, so branches would mispredict), then log10 itself when x
// lies in a guard band.
inline std::int32_t HPAClevelOfArgument(const HPAClevelThresholds& t, double x) {
  std::size_t L = 0;
  for (std::size_t step = 64; step > 0; step /= 2) {
    L += x >= t.start[L + step] ? step : 0;
  }
  L = L < static_cast<std::size_t>(kNumLevels - 1) ? L : static_cast<std::size_t>(kNumLevels - 1);
  // Also false for an argument that is not a number.
  if (x >= t.safeLow[L] && x < t.safeHigh[L]) [[likely]] {
    return static_cast<std::int32_t>(L);
  }
  return HPAClevelDbOfArgument(x);
}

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
};

// Sizes the workspace for blocks of n samples. Allocates.
void HPACfastInitiate(HPACfastWorkspace& ws, std::size_t n);

// The kernels, one set per instruction set.
struct HPACfastKernels {
  // HPACfiltering on strided signals: sig[k * stride] for k = 0..n-1 is the channel's signal,
  // lev[k * levStride] the level source, lr and rfs the recruitment and reduced-selectivity
  // settings. The compensated signal goes to out[k * stride] at the processed samples (every
  // D-th from k = 0) only: the caller has the other samples of out at 0 (they stay 0 from block
  // to block, since D never changes). ws must have been sized for at least n. The values are
  // those of HPACfiltering.
  void (*filtering)(HPAC& hpac, HPACfastChannel& ch, HPACfastWorkspace& ws, const double* sig,
                    double* out, std::size_t stride, const double* lev, std::size_t levStride,
                    std::size_t n, std::int32_t lr, std::int32_t rfs);
};

// The kernels of `path` (a vector path available on this CPU).
const HPACfastKernels& HPACfastKernelsFor(SimdPath path);

namespace hpacfast_baseline {
extern const HPACfastKernels kKernels;
}
namespace hpacfast_avx2 {
extern const HPACfastKernels kKernels;
}
