#include "compensation/HPACfast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

constexpr double kGuard = 1e-12;

// The level in dB of a log10 argument, with HPAClevelDb's rules.
std::int32_t HPAClevelDbOfArgument(double x) {
  const double lvl = 20.0 * std::log10(x);
  if (!(lvl >= 0.0)) {
    return 0;
  }
  if (lvl >= static_cast<double>(kNumLevels - 1)) {
    return kNumLevels - 1;
  }
  return static_cast<std::int32_t>(lvl);
}

// Smallest positive double x with HPAClevelDbOfArgument(x) >= L, by bisection over the ordered
// bit patterns of positive doubles between 1 (level 0) and 1e7 (level 140).
double HPACthreshold(std::int32_t L) {
  std::uint64_t lo = std::bit_cast<std::uint64_t>(1.0);
  std::uint64_t hi = std::bit_cast<std::uint64_t>(1e7);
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
  t.start[0] = -kInf;
  t.start[kNumLevels] = kInf;
  for (std::int32_t L = 1; L < kNumLevels; ++L) {
    t.start[static_cast<std::size_t>(L)] = HPACthreshold(L);
  }
  for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
    t.safeLow[L] = L == 0 ? -kInf : t.start[L] * (1.0 + kGuard);
    t.safeHigh[L] = L + 1 == static_cast<std::size_t>(kNumLevels) ? kInf : t.start[L + 1] * (1.0 - kGuard);
  }
  return t;
}

// Gain-matrix row as HPACfiltering chooses it.
std::size_t HPACfastGainRow(std::int32_t hl, std::int32_t rfs) {
  if (rfs == 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::clamp(hl, std::int32_t{0}, std::int32_t{kNumHLRows - 1}));
}

// Delay-line values in the order a section reads them: w[n-1], then w[n-2].
double& CB2back(CyclicBuffer2& cb, int k) {
  return (cb.readCursor == 0) == (k == 0) ? cb.value0 : cb.value1;
}

}  // namespace

const HPAClevelThresholds& HPAClevelThresholdsGet() {
  static const HPAClevelThresholds t = HPACmakeThresholds();
  return t;
}

std::int32_t HPAClevelOfArgument(const HPAClevelThresholds& t, double x, std::int32_t guess) {
  std::size_t L = static_cast<std::size_t>(std::clamp(guess, std::int32_t{0}, std::int32_t{kNumLevels - 1}));
  while (L + 1 < static_cast<std::size_t>(kNumLevels) && x >= t.start[L + 1]) {
    ++L;
  }
  while (x < t.start[L]) {
    --L;
  }
  // Also false for an argument that is not a number.
  if (x >= t.safeLow[L] && x < t.safeHigh[L]) {
    return static_cast<std::int32_t>(L);
  }
  return HPAClevelDbOfArgument(x);
}

void HPACfastInitiate(HPACfastWorkspace& ws, std::size_t n) {
  ws.level1.assign(n, 0.0);
  ws.level2.assign(n, 0.0);
  ws.L.assign(n, 0);
}

void HPACfastFiltering(HPAC& hpac, HPACfastChannel& ch, HPACfastWorkspace& ws, double* sig,
                       std::size_t sigStride, const double* lev, std::size_t levStride,
                       std::size_t n, std::int32_t lr, std::int32_t rfs) {
  const bool usable = hpac.numTable.size() == static_cast<std::size_t>(kHPACtableSize) &&
                      hpac.denTable.size() == static_cast<std::size_t>(kHPACtableSize) &&
                      hpac.gainTable.size() == static_cast<std::size_t>(kNumLevels) &&
                      hpac.gainMatrix != nullptr && ws.L.size() >= n;
  if (!usable) {
    for (std::size_t k = 0; k < n; ++k) {
      sig[k * sigStride] = 0.0;
    }
    return;
  }
  const std::size_t step = static_cast<std::size_t>(std::max(hpac.decFactor, std::int32_t{1}));
  const std::size_t count = (n + step - 1) / step;  // processed samples
  double* level1s = ws.level1.data();
  double* level2s = ws.level2.data();
  std::int32_t* levels = ws.L.data();

  // Pass 1: level-estimation filter and decaying peaks.
  {
    double w[8];
    for (int k = 0; k < 4; ++k) {
      w[2 * k] = CB2back(hpac.lev[static_cast<std::size_t>(k)], 0);
      w[2 * k + 1] = CB2back(hpac.lev[static_cast<std::size_t>(k)], 1);
    }
    double b[8];
    double a[8];
    for (std::size_t k = 0; k < 8; ++k) {
      b[k] = hpac.numLev[k];
      a[k] = hpac.denLev[k];
    }
    const double gainLev = hpac.gainLev;
    const double decay = hpac.decay;
    double level1 = hpac.level1;
    double level2 = hpac.level2;
    const std::size_t stride = step * levStride;
    for (std::size_t j = 0; j < count; ++j) {
      const double x = lev[j * stride];
      double y = x;
      for (int k = 0; k < 4; ++k) {
        const double w1 = w[2 * k];
        const double w2 = w[2 * k + 1];
        const double wn = y - a[2 * k] * w1 - a[2 * k + 1] * w2;
        y = b[2 * k] * w1 + wn + b[2 * k + 1] * w2;
        w[2 * k + 1] = w1;
        w[2 * k] = wn;
      }
      const double yLev = y * gainLev;
      // std::max(a, b) is (a < b) ? b : a, also for -0 and numbers that are not numbers.
      const double x0 = x < 0.0 ? 0.0 : x;
      const double y0 = yLev < 0.0 ? 0.0 : yLev;
      const double d1 = level1 * decay;
      const double d2 = level2 * decay;
      level1 = d1 < x0 ? x0 : d1;
      level2 = d2 < y0 ? y0 : d2;
      level1s[j] = level1;
      level2s[j] = level2;
    }
    hpac.level1 = level1;
    hpac.level2 = level2;
    for (int k = 0; k < 4; ++k) {
      CB2back(hpac.lev[static_cast<std::size_t>(k)], 0) = w[2 * k];
      CB2back(hpac.lev[static_cast<std::size_t>(k)], 1) = w[2 * k + 1];
    }
  }

  // Pass 2: the level's log10 argument (divisions and square roots, independent per sample),
  // kept in level1s.
  for (std::size_t j = 0; j < count; ++j) {
    level1s[j] = HPAClevelArgument(level1s[j], level2s[j]);
  }

  // Pass 3: integer levels.
  {
    const HPAClevelThresholds& t = HPAClevelThresholdsGet();
    std::int32_t L = ch.lastLevel;
    for (std::size_t j = 0; j < count; ++j) {
      L = HPAClevelOfArgument(t, level1s[j], L);
      levels[j] = L;
    }
    ch.lastLevel = L;
  }

  // Recruitment factors per level, kept while the loss and the setting stay.
  if (ch.scaleHL != hpac.HL || ch.scaleLR != lr) {
    for (std::int32_t L = 0; L < kNumLevels; ++L) {
      ch.scale[static_cast<std::size_t>(L)] = HPACrecruitmentScale(L, hpac.HL, lr);
    }
    ch.scaleHL = hpac.HL;
    ch.scaleLR = lr;
  }

  // Pass 4: signal path through the design of each sample's level.
  {
    double w[8];
    for (int k = 0; k < 4; ++k) {
      w[2 * k] = CB2back(hpac.sig[static_cast<std::size_t>(k)], 0);
      w[2 * k + 1] = CB2back(hpac.sig[static_cast<std::size_t>(k)], 1);
    }
    const double* numTable = hpac.numTable.data();
    const double* denTable = hpac.denTable.data();
    const double* gainTable = hpac.gainTable.data();
    const double* gains = (*hpac.gainMatrix)[HPACfastGainRow(hpac.HL, rfs)].data();
    const double* scale = ch.scale.data();
    const double D = static_cast<double>(step);
    const std::size_t stride = step * sigStride;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t li = static_cast<std::size_t>(levels[j]);
      const double* b = numTable + 8 * li;
      const double* a = denTable + 8 * li;
      double y = sig[j * stride];
      for (int k = 0; k < 4; ++k) {
        const double w1 = w[2 * k];
        const double w2 = w[2 * k + 1];
        const double wn = y - a[2 * k] * w1 - a[2 * k + 1] * w2;
        y = b[2 * k] * w1 + wn + b[2 * k + 1] * w2;
        w[2 * k + 1] = w1;
        w[2 * k] = wn;
      }
      sig[j * stride] = y * gainTable[li] * D * gains[li] * scale[li];
    }
    for (int k = 0; k < 4; ++k) {
      CB2back(hpac.sig[static_cast<std::size_t>(k)], 0) = w[2 * k];
      CB2back(hpac.sig[static_cast<std::size_t>(k)], 1) = w[2 * k + 1];
    }
  }

  // Every other sample becomes 0.
  if (step > 1) {
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t end = std::min((j + 1) * step, n);
      for (std::size_t k = j * step + 1; k < end; ++k) {
        sig[k * sigStride] = 0.0;
      }
    }
  }
}
