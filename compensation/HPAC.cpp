/*
 * Designs and runs one channel's level-dependent compensation filter. Set-up derives the decimated
 * rate before anything is designed, since both filters take their sampling period from decTs.
 * HPACsetHL then redesigns only what a changed loss touches. For each kept sample, HPACfiltering
 * turns the neighbouring channel's signal into a level, which picks the coefficient row, the gain
 * column and the recruitment factor. Delay lines and peaks carry over from one block to the next.
 */
#include "compensation/HPAC.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <numbers>

#include "gammachirp/AsymmetricSections.h"
#include "gammachirp/ComputeBw.h"

namespace {

// The last stamp handed out. The first is 1, so a record still at 0 has never been stamped.
std::atomic<std::uint64_t> gTablesStamp{0};

constexpr double kLevelRef = 316.2277660168379;          // 10^(50/20)
constexpr double kHalfLevelRef = 158.11388300841895;     // kLevelRef / 2

bool HPAChasTables(const HPAC& hpac) {
  return hpac.numTable.size() == static_cast<std::size_t>(kHPACtableSize) &&
         hpac.denTable.size() == static_cast<std::size_t>(kHPACtableSize) &&
         hpac.gainTable.size() == static_cast<std::size_t>(kNumLevels);
}

void HPACreleaseTables(HPAC& hpac) {
  // Move-assigning an empty vector frees the storage (clear() alone would keep it).
  hpac.numTable = std::vector<double>{};
  hpac.denTable = std::vector<double>{};
  hpac.gainTable = std::vector<double>{};
}

void HPACdesignLevelFilter(HPAC& hpac) {
  HPACCcomputeHPACCoeffs(hpac.numLev, hpac.denLev, hpac.gainLev, hpac.fLev, hpac.bwLev,
                         hpac.decTs);
}

// Gain-matrix row: the channel's hearing loss with reduced frequency selectivity, else row 0.
// The processor confines hearing losses to 0..57, but HL is also set directly and may hold the
// forced-redesign marker, so the row is kept inside the matrix here.
std::size_t HPACgainRow(std::int32_t hl, std::int32_t rfs) {
  if (rfs == 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::clamp(hl, std::int32_t{0}, std::int32_t{kNumHLRows - 1}));
}

}  // namespace

void HPACtablesChanged(HPAC& hpac) {
  // The atomic increment alone makes the stamp unique; relaxed order does not publish the tables'
  // contents to another thread.
  hpac.tablesStamp = gTablesStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

void HPACCcomputeHPACCoeffs(std::span<double, 8> num, std::span<double, 8> den, double& gain,
                            double f, double bw, double T) {
  gain = 1.0;
  ACFdesign(kACFcompensation, f, bw, T, num, den, gain);
}

void HPACallocateMemory(HPAC& hpac) {
  try {
    hpac.numTable.assign(static_cast<std::size_t>(kHPACtableSize), 0.0);
    hpac.denTable.assign(static_cast<std::size_t>(kHPACtableSize), 0.0);
    hpac.gainTable.assign(static_cast<std::size_t>(kNumLevels), 0.0);
    HPACtablesChanged(hpac);
  } catch (const std::bad_alloc&) {
    HPACreleaseTables(hpac);
    throw;
  }
}

void HPACinitiateBuffers(HPAC& hpac) {
  for (CyclicBuffer2& cb : hpac.lev) {
    CB2initiate(cb);
  }
  for (CyclicBuffer2& cb : hpac.sig) {
    CB2initiate(cb);
  }
}

void HPACcomputeDecFactor(HPAC& hpac) {
  // For example, fLev 1000 Hz and bwLev 150 Hz at 32 kHz give 32000 / 2600 = 12.3, so D is 12.
  hpac.bwLev = ComputeBwNormal(hpac.fLev);
  // Largest step for which half the decimated rate still reaches fLev + 2 bwLev.
  const double d = std::floor(1.0 / (2.0 * CTS * (2.0 * hpac.bwLev + hpac.fLev)));
  constexpr double kMaxFactor = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  // Compared as a double before the cast, because converting a value beyond the integer's range is
  // undefined.
  if (d >= kMaxFactor) {
    hpac.decFactor = std::numeric_limits<std::int32_t>::max();
  } else if (d >= 1.0) {
    hpac.decFactor = static_cast<std::int32_t>(d);
  } else {
    hpac.decFactor = 1;  // also when d is not a number
  }
  // With D = 12 at 32 kHz, decTs is 0.375 ms and decay 2^-0.75, about 0.595.
  hpac.decTs = hpac.decFactor * CTS;
  // The decaying peaks halve every 0.5 ms.
  hpac.decay = std::exp(std::numbers::ln2 * (hpac.decTs / -0.0005));
}

void HPACcomputeCoeffs(HPAC& hpac, std::int32_t rfs) {
  if (!HPAChasTables(hpac)) {
    return;
  }
  for (int L = 0; L < kNumLevels; ++L) {
    // The centre climbs with level: 0.466 fp at 0 dB, 1.011 fp at 50 dB, 1.774 fp at 120 dB.
    const double f = (L * 0.0109 + 0.466) * hpac.fp;
    const double bw = ComputeBw(rfs, hpac.HL, f);
    const std::size_t base = static_cast<std::size_t>(kHPACcoeffsPerDesign * L);
    HPACCcomputeHPACCoeffs(std::span<double, 8>(hpac.numTable.data() + base, 8),
                           std::span<double, 8>(hpac.denTable.data() + base, 8),
                           hpac.gainTable[static_cast<std::size_t>(L)], f, bw, hpac.decTs);
  }
  HPACtablesChanged(hpac);
}

void HPACinitiateUndesigned(HPAC& hpac, const GainMatrix& gainMatrix, double fpOwn,
                            double fpNext) {
  hpac.fp = fpOwn;
  hpac.fLev = 1.08 * fpNext;
  hpac.gainMatrix = &gainMatrix;
  hpac.HL = -1;
  hpac.HLlev = -1;
  hpac.level1 = 0.0;
  hpac.level2 = 0.0;
  HPACallocateMemory(hpac);
  HPACinitiateBuffers(hpac);
  HPACcomputeDecFactor(hpac);
}

void HPACinitiate(HPAC& hpac, const GainMatrix& gainMatrix, double fpOwn, double fpNext) {
  HPACinitiateUndesigned(hpac, gainMatrix, fpOwn, fpNext);
  hpac.HL = 0;
  hpac.HLlev = 0;
  HPACdesignLevelFilter(hpac);
  HPACcomputeCoeffs(hpac, 0);  // HL 0: the normal widths whatever RFS is
}

void HPACsetHL(HPAC& hpac, std::int32_t hl, std::int32_t hlLev, std::int32_t rfs) {
  // rfs is not stored, so switching it alone redesigns nothing: the losses passed must differ from
  // the stored ones, which the marker -1 ensures.
  if (hpac.HL != hl) {
    hpac.HL = hl;
    HPACcomputeCoeffs(hpac, rfs);
  }
  if (hpac.HLlev != hlLev) {
    hpac.HLlev = hlLev;
    // Only the bandwidth follows the loss. D and decTs stay as worked out from the normal width,
    // so the signal-path designs keep their sampling period.
    hpac.bwLev = ComputeBw(rfs, hlLev, hpac.fLev);
    HPACdesignLevelFilter(hpac);
  }
}

double HPACestimateLevel(double level1, double level2) {
  // a * sqrt(a) is a^1.5. Both peaks at kLevelRef give 158.1 + 158.1 + 1 = 317.2, about 50.03 dB;
  // both at 0 give 1, which is 0 dB.
  const double a = level1 / kLevelRef;
  return 20.0 * std::log10(kHalfLevelRef * a * std::sqrt(a) +
                           std::sqrt(level2 / kLevelRef) * kHalfLevelRef + 1.0);
}

std::int32_t HPAClevelDb(double level1, double level2) {
  const double lvl = HPACestimateLevel(level1, level2);
  // Negated so that not a number, which fails every ordered comparison, is caught here and never
  // reaches the cast.
  if (!(lvl >= 0.0)) {
    return 0;  // not a number: the peaks were negative or not numbers
  }
  if (lvl >= static_cast<double>(kNumLevels - 1)) {
    return kNumLevels - 1;
  }
  return static_cast<std::int32_t>(lvl);
}

// For example, L = 60 and HL = 40 map to 20 * 90 / 50 = 36 dB, a factor of 36 / 60 = 0.6. At L =
// HL the factor is 0, and at 89 dB it is 0.99, close to the 1 that follows.
double HPACrecruitmentScale(std::int32_t L, std::int32_t HL, std::int32_t lr) {
  if (lr == 0 || HL <= 0) {
    return 1.0;
  }
  if (L < HL) {
    return 0.0;
  }
  if (L > 89) {
    return 1.0;
  }
  // Here 1 <= HL <= L <= 89, so neither divisor is 0.
  return (static_cast<double>(L - HL) * 90.0 / static_cast<double>(90 - HL)) /
         static_cast<double>(L);
}

void HPACfiltering(HPAC& hpac, std::span<double> sig, std::span<const double> lev, std::int32_t lr,
                   std::int32_t rfs) {
  if (!HPAChasTables(hpac) || hpac.gainMatrix == nullptr) {
    std::fill(sig.begin(), sig.end(), 0.0);
    return;
  }
  const std::size_t count = std::min(sig.size(), lev.size());
  // A step of 0 would keep the loop below from ever ending.
  const std::size_t step = static_cast<std::size_t>(std::max(hpac.decFactor, std::int32_t{1}));
  const double D = static_cast<double>(step);
  // The row holds for the whole call; only the column moves with the level.
  const std::array<double, kNumLevels>& gains = (*hpac.gainMatrix)[HPACgainRow(hpac.HL, rfs)];
  const double* numTable = hpac.numTable.data();
  const double* denTable = hpac.denTable.data();
  const double* gainTable = hpac.gainTable.data();
  double scale = 1.0;

  // Counting restarts with each block, so the spacing is uneven where D does not divide the
  // length: with 2048 samples and D = 12 the last kept sample is 2040, only 8 before the next
  // block's first.
  for (std::size_t n = 0; n < count; n += step) {
    // Level estimation from the next channel up.
    const double x = lev[n];
    double yLev = x;
    for (std::size_t k = 0; k < static_cast<std::size_t>(kHPACsections); ++k) {
      yLev = CB2section(hpac.lev[k], yLev, hpac.numLev[2 * k], hpac.numLev[2 * k + 1],
                        hpac.denLev[2 * k], hpac.denLev[2 * k + 1]);
    }
    yLev = yLev * hpac.gainLev;
    // A peak rises at once and falls by decay. std::max keeps its first argument when the
    // comparison is false, so an x that is not a number just lets level1 decay.
    hpac.level1 = std::max(hpac.level1 * hpac.decay, std::max(x, 0.0));
    hpac.level2 = std::max(hpac.level2 * hpac.decay, std::max(yLev, 0.0));
    const std::int32_t L = HPAClevelDb(hpac.level1, hpac.level2);
    scale = HPACrecruitmentScale(L, hpac.HL, lr);

    // Signal path through the design of level L.
    const std::size_t base = static_cast<std::size_t>(kHPACcoeffsPerDesign * L);
    // One set of delay lines serves the designs of all levels: a level change swaps the
    // coefficients and keeps the state.
    double y = sig[n];
    for (std::size_t k = 0; k < static_cast<std::size_t>(kHPACsections); ++k) {
      y = CB2section(hpac.sig[k], y, numTable[base + 2 * k], numTable[base + 2 * k + 1],
                     denTable[base + 2 * k], denTable[base + 2 * k + 1]);
    }
    const std::size_t li = static_cast<std::size_t>(L);
    // D makes up for the D - 1 zeros that follow, since keeping every D-th sample leaves the
    // original band at 1/D of its amplitude.
    sig[n] = y * gainTable[li] * D * gains[li] * scale;

    const std::size_t end = std::min(n + step, count);
    for (std::size_t m = n + 1; m < end; ++m) {
      sig[m] = 0.0;
    }
  }
  for (std::size_t m = count; m < sig.size(); ++m) {
    sig[m] = 0.0;
  }
}

void HPACdestroy(HPAC& hpac) {
  HPACreleaseTables(hpac);
  // Renewed here too, so that a copy made from the released tables no longer matches the record.
  HPACtablesChanged(hpac);
}
