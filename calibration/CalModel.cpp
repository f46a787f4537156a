/*
 * Turns one input signal into a small matrix from which its output power can be computed for any
 * gain tables, and also runs the real output path for comparison. Both routes set up a processor
 * through the same bank set-up, then work block by block and force a filter redesign at most in
 * the first block. The model route first filters all channels, splitting each compensated signal
 * from its levels, then synthesises each level's share separately and accumulates products of
 * those shares. Signal and levels of the previous block are carried along, because synthesis
 * overlaps two blocks.
 */
#include "calibration/CalModel.h"

#include <algorithm>
#include <cmath>

#include "compensation/HPAC.h"
#include "engine/Engine.h"
#include "gammachirp/PGC.h"
#include "platform/OutputQueue.h"

namespace {

// The comparison in TableOf is inclusive: a channel centred at exactly 500 Hz uses gainLarge. Bank
// set-up and entry numbering both ask TableOf, so they cannot disagree.
constexpr double kSmallTableBelowHz = 500.0;

// The part of a compensation filter that changes from sample to sample.
struct HPACrunState {
  double level1;
  double level2;
  std::array<CyclicBuffer2, 4> lev;
  std::array<CyclicBuffer2, 4> sig;
};

// Taken after HPACsetHL, so that both filtering runs of a block start from whatever state the
// design step leaves.
HPACrunState Save(const HPAC& h) { return {h.level1, h.level2, h.lev, h.sig}; }
void Restore(HPAC& h, const HPACrunState& s) {
  h.level1 = s.level1;
  h.level2 = s.level2;
  h.lev = s.lev;
  h.sig = s.sig;
}

// Every row gets the same values, so the gain found at a level does not depend on which row the
// hearing loss selects.
GainMatrix Filled(double (*f)(int level)) {
  GainMatrix m;
  for (auto& row : m) {
    for (int L = 0; L < kNumLevels; ++L) row[static_cast<std::size_t>(L)] = f(L);
  }
  return m;
}

const GainMatrix& UnitMatrix() {
  static const GainMatrix m = Filled([](int) { return 1.0; });
  return m;
}
const GainMatrix& ProbeMatrix() {
  static const GainMatrix m = Filled([](int L) { return std::ldexp(1.0, L); });
  return m;
}

int TableOf(const Processor& proc, std::size_t channel) {
  return proc.fc[channel] >= kSmallTableBelowHz ? 1 : 0;
}

}  // namespace

Settings CalSettings(std::int32_t rfs, std::int32_t hl) {
  Settings s;
  s.RFS = rfs;
  s.HL.fill(hl);
  return s;
}

// The order matters: centre frequencies feed PGCinitiate, and each compensation filter needs the
// fp of its own gammachirp filter and of the next one up, so all of those come first. The filters
// are handed proc's copies of the matrices, not the caller's.
void CalBankInitiate(Processor& proc, const GainMatrix& small, const GainMatrix& large) {
  ProcComputeFc(proc, 100.0, 8000.0);
  ProcAllocateMemory(proc);
  *proc.gainSmall = small;
  *proc.gainLarge = large;
  for (std::size_t k = 0; k < kNumFilters; ++k) PGCinitiate(proc.pgc[k], proc.fc[k]);
  for (std::size_t i = 0; i < kNumChannels; ++i) {
    const GainMatrix& m = TableOf(proc, i) == 1 ? *proc.gainLarge : *proc.gainSmall;
    HPACinitiate(proc.hpac[i], m, proc.pgc[i].fp, proc.pgc[i + 1].fp);
  }
}

std::vector<std::int16_t> CalDeviceOutput(const CalSignal& signal, const GainMatrix& small,
                                          const GainMatrix& large, const Settings& settings) {
  auto proc = std::make_unique<Processor>();
  CalBankInitiate(*proc, small, large);
  // As from a processor started with neutral settings.
  bool forced = SettingsForceRedesign(Settings{}, settings);
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  // Starts as zeros; samples after the last whole block are not processed and stay zero.
  std::vector<std::int16_t> out(signal.samples.size());
  for (std::size_t b = 0; b + n <= signal.samples.size(); b += n) {
    std::fill(proc->accumulator.begin(), proc->accumulator.end(), 0.0);
    ProcRunChain(*proc, settings, std::span(signal.samples).subspan(b, n), forced);
    forced = false;
    for (std::size_t i = 0; i < n; ++i) {
      out[b + i] = OutputQueueScaleSample(ProcOutputSample(proc->accumulator[i]), kEnginePlayVolume);
    }
  }
  ProcDestroy(*proc);
  return out;
}

CalResponse CalModelResponse(const CalSignal& signal, const Settings& settings) {
  auto proc = std::make_unique<Processor>();
  CalBankInitiate(*proc, UnitMatrix(), UnitMatrix());
  bool forced = SettingsForceRedesign(Settings{}, settings);
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  const std::size_t half = n / 2;

  CalResponse r;
  std::vector<double> gram(static_cast<std::size_t>(kCalGram) * kCalGram, 0.0);
  std::vector<std::uint8_t> used(kCalEntries, 0);
  r.count = signal.count;
  double inPower = 0.0;
  for (std::size_t i = signal.first; i < signal.first + signal.count; ++i) {
    inPower += static_cast<double>(signal.samples[i]) * signal.samples[i];
  }
  // The window must hold at least one sample and lie inside the signal, since count is the divisor
  // here and in the level.
  r.inputPower = inPower / static_cast<double>(signal.count);

  // Per channel: the unit-gain compensated signal of the previous block and its levels (the
  // synthesis reads the second half of it again).
  std::vector<std::vector<double>> prevSig(kNumChannels, std::vector<double>(n, 0.0));
  // -1 means no level. Zero would not do as the initial value, because level 0 is a real table
  // entry.
  std::vector<std::vector<std::int16_t>> prevLevel(kNumChannels, std::vector<std::int16_t>(n, -1));
  std::vector<double> unit(n);
  std::vector<std::vector<double>> unitAll(kNumChannels, std::vector<double>(n));
  std::vector<std::vector<std::int16_t>> levelAll(kNumChannels, std::vector<std::int16_t>(n));
  std::array<bool, kNumChannels> prevStrong{};
  std::vector<std::int16_t> level(n);
  std::vector<double> masked(n);
  const std::vector<double> zeros(n, 0.0);
  // Output of this block per Gram slot: slot 0 the ring-out, slot 1 + j entry j.
  std::vector<std::vector<double>> basis(kCalGram);
  std::vector<std::uint8_t> active(kCalGram, 0);
  PGC scratch;
  PGCinitiate(scratch, 1000.0);  // only for its arrays; overwritten by copies

  for (std::size_t b = 0; b + n <= signal.samples.size(); b += n) {
    const auto samples = std::span(signal.samples).subspan(b, n);
    std::fill(active.begin(), active.end(), 0);
    // A slot is cleared only at its first use in a block: channels that share a table and level
    // share the slot, and their outputs have to add up.
    auto slot = [&](int s) -> std::vector<double>& {
      auto& v = basis[static_cast<std::size_t>(s)];
      if (active[static_cast<std::size_t>(s)] == 0) {
        v.assign(n, 0.0);
        active[static_cast<std::size_t>(s)] = 1;
      }
      return v;
    };
    // The analysis and compensation of every channel first, to know the strongest.
    std::array<double, kNumChannels> energy{};
    for (std::size_t i = 0; i < kNumChannels; ++i) {
      PGC& own = proc->pgc[i];
      PGC& next = proc->pgc[i + 1];
      HPAC& hpac = proc->hpac[i];
      // Each gammachirp filter must run once per block. Channel i filters its upper neighbour,
      // which is channel i + 1's own filter, so only channel 0 filters its own. Channels go
      // upwards because the probe run below overwrites own.out, which channel i - 1 has by then
      // finished reading.
      if (i == 0) PGCfiltering(own, samples);
      PGCfiltering(next, samples);
      if (forced) {
        hpac.HL = -1;  // no loss is -1: both designs are made for the settings
        hpac.HLlev = -1;
      }
      HPACsetHL(hpac, settings.HL[i], SettingsLevelLoss(settings, static_cast<int>(i)), settings.RFS);

      const HPACrunState state = Save(hpac);
      std::copy(own.out.begin(), own.out.end(), unit.begin());
      hpac.gainMatrix = &UnitMatrix();
      HPACfiltering(hpac, unit, next.out, settings.LR, settings.RFS);
      Restore(hpac, state);
      hpac.gainMatrix = &ProbeMatrix();
      HPACfiltering(hpac, own.out, next.out, settings.LR, settings.RFS);
      for (std::size_t m = 0; m < n; ++m) {
        // Example: a unit-gain sample of 3.0 has exponent 1; at level 40 the probe run gives 3 *
        // 2^40 with exponent 41, and 41 - 1 = 40. A zero sample has no usable exponent and
        // contributes nothing at any gain, so it gets -1.
        level[m] = unit[m] == 0.0 ? std::int16_t{-1}
                                  : static_cast<std::int16_t>(std::ilogb(own.out[m]) - std::ilogb(unit[m]));
        energy[i] += unit[m] * unit[m];
      }
      unitAll[i].swap(unit);
      levelAll[i].swap(level);
    }
    forced = false;
    // Blocks whose output lies before the window need no synthesis: the next block's reads
    // only their compensated signal (prevSig), which is kept below.
    const bool measured = b + n > signal.first && b < signal.first + signal.count;
    const double strongest = *std::max_element(energy.begin(), energy.end());
    for (std::size_t i = 0; i < kNumChannels; ++i) {
      PGC& own = proc->pgc[i];
      unit.swap(unitAll[i]);
      level.swap(levelAll[i]);
      // In a silent block strongest is 0 and every channel counts as strong, as 0 >= 0.
      const bool strong = energy[i] >= 1e-7 * strongest;
      // A channel that has just become weak is still synthesised for one block, because the second
      // half of its previous, strong block is yet to be read.
      const bool skip = !measured || (!strong && !prevStrong[i]);
      prevStrong[i] = strong;
      if (skip) {
        prevSig[i].swap(unit);
        prevLevel[i].swap(level);
        continue;
      }

      // Ring-out of the analysis state: the synthesis of silence.
      scratch = own;
      std::fill(scratch.tail.begin(), scratch.tail.end(), 0.0);
      PGCsynthFiltering(scratch, zeros, slot(0));

      const int table = TableOf(*proc, i);
      std::array<std::uint8_t, kNumLevels> levels{};
      for (std::size_t m = 0; m < n; ++m) {
        if (level[m] >= 0) levels[static_cast<std::size_t>(level[m])] = 1;
        if (m >= half && prevLevel[i][m] >= 0) levels[static_cast<std::size_t>(prevLevel[i][m])] = 1;
      }
      for (int L = 0; L < kNumLevels; ++L) {
        if (levels[static_cast<std::size_t>(L)] == 0) continue;
        const int entry = table * kNumLevels + L;
        used[static_cast<std::size_t>(entry)] = 1;
        scratch = own;
        PGCinitiateBuffers(scratch);  // linear part only: no state, same oscillator phase
        // The tail holds the previous block's second half backwards: with n = 8, tail[0] is sample
        // 7 and tail[3] is sample 4. Samples at other levels become zero, so each one is counted
        // under its own entry.
        for (std::size_t j = 0; j < half; ++j) {
          const std::size_t m = n - 1 - j;
          scratch.tail[j] = prevLevel[i][m] == L ? prevSig[i][m] : 0.0;
        }
        for (std::size_t m = 0; m < n; ++m) masked[m] = level[m] == L ? unit[m] : 0.0;
        PGCsynthFiltering(scratch, masked, slot(1 + entry));
      }
      prevSig[i].swap(unit);
      prevLevel[i].swap(level);
    }

    // Gram contributions of the samples of this block inside the window.
    const std::size_t lo = std::max(b, signal.first);
    const std::size_t hi = std::min(b + n, signal.first + signal.count);
    if (lo >= hi) continue;
    std::vector<int> slots;
    for (int s = 0; s < kCalGram; ++s) {
      if (active[static_cast<std::size_t>(s)] != 0) slots.push_back(s);
    }
    for (std::size_t p = 0; p < slots.size(); ++p) {
      const auto& x = basis[static_cast<std::size_t>(slots[p])];
      // The matrix is symmetric, so each pair is summed once and mirrored; the diagonal must not
      // be added twice.
      for (std::size_t q = p; q < slots.size(); ++q) {
        const auto& y = basis[static_cast<std::size_t>(slots[q])];
        double s = 0.0;
        for (std::size_t m = lo - b; m < hi - b; ++m) s += x[m] * y[m];
        const auto a = static_cast<std::size_t>(slots[p]);
        const auto c = static_cast<std::size_t>(slots[q]);
        gram[a * kCalGram + c] += s;
        if (a != c) gram[c * kCalGram + a] += s;
      }
    }
  }
  PGCdestroy(scratch);
  ProcDestroy(*proc);

  // Drops unused rows and columns. With entries 60 and 181 used, slots is {0, 61, 182} and the
  // result is 3 x 3, its element (1, 2) coming from row 61, column 182.
  std::vector<std::size_t> slots{0};
  for (int j = 0; j < kCalEntries; ++j) {
    if (used[static_cast<std::size_t>(j)] != 0) {
      r.entries.push_back(j);
      slots.push_back(static_cast<std::size_t>(j) + 1);
    }
  }
  const std::size_t k = slots.size();
  r.gram.resize(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t c = 0; c < k; ++c) r.gram[a * k + c] = gram[slots[a] * kCalGram + slots[c]];
  }
  return r;
}

// g is indexed by full entry number and holds linear gains, not dB; the leading 1 in v stands for
// the ring-out, which no gain scales. An all-zero output gives minus infinity.
double CalModelLevelDb(const CalResponse& r, std::span<const double> g) {
  const std::size_t k = r.entries.size() + 1;
  std::vector<double> v(k);
  v[0] = 1.0;
  for (std::size_t a = 1; a < k; ++a) v[a] = g[static_cast<std::size_t>(r.entries[a - 1])];
  double q = 0.0;
  for (std::size_t a = 0; a < k; ++a) {
    double row = 0.0;
    for (std::size_t c = 0; c < k; ++c) row += r.gram[a * k + c] * v[c];
    q += v[a] * row;
  }
  const double volume = static_cast<double>(kEnginePlayVolume);
  return 10.0 * std::log10(volume * volume * q / static_cast<double>(r.count));
}
