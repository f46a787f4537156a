// The fast compensation of a group of channels against HPACfiltering on each, bit for bit: with
// the designs' coefficients (every section's b2 and a2 the same double, which the vector code
// then multiplies once) and with one channel's b2 changed in its signal-path designs (by one
// unit in the last place) or in its level filter (halved: the level filter only chooses the
// integer level, so it takes a change that moves levels), where both products are needed and
// sharing would show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "compensation/HPAC.h"
#include "compensation/HPACfast.h"
#include "support/Signals.h"

namespace {

constexpr std::size_t kN = 2048;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gain-matrix entries that vary with the level (and by perRow with the row), so that a wrong row
// shows in the output.
std::unique_ptr<GainMatrix> LevelledGains(double perRow) {
  auto matrix = std::make_unique<GainMatrix>();
  for (std::size_t r = 0; r < static_cast<std::size_t>(kNumHLRows); ++r) {
    for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
      (*matrix)[r][L] = 1.0 + 0.01 * static_cast<double>(L) + perRow * static_cast<double>(r);
    }
  }
  return matrix;
}

// One block of signals sig and level sources lev (one per channel, all of the same length)
// through the fast group on `fast` and through HPACfiltering on `scalar`, channel by channel:
// where the first output differs in its bits, or nothing when none does.
std::string GroupAgainstScalar(SimdPath path, std::vector<HPAC>& scalar, std::vector<HPAC>& fast,
                               std::vector<HPACfastChannel>& channels, HPACfastWorkspace& ws,
                               const std::vector<std::vector<double>>& sig,
                               const std::vector<std::vector<double>>& lev) {
  const std::size_t count = sig.size();
  const std::size_t n = sig[0].size();
  std::vector<std::vector<double>> out(count, std::vector<double>(n, 0.0));
  std::vector<HPACfastLane> lanes(count);
  for (std::size_t i = 0; i < count; ++i) {
    lanes[i] = HPACfastLane{&fast[i], &channels[i], sig[i].data(), out[i].data(), 1,
                            lev[i].data(), 1};
  }
  HPACfastKernelsFor(path).filteringGroup(lanes.data(), count, ws, n, 1, 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<double> expected = sig[i];
    HPACfiltering(scalar[i], expected, lev[i], 1, 1);
    for (std::size_t k = 0; k < n; ++k) {
      if (!SameBits(out[i][k], expected[k])) {
        return std::string(SimdPathName(path)) + " channel " + std::to_string(i) + " sample " +
               std::to_string(k) + ": " + std::to_string(out[i][k]) + " against " +
               std::to_string(expected[k]);
      }
    }
  }
  return {};
}

enum class Squares { equal, signalPathMoved, levelFilterMoved };

struct FastCase {
  SimdPath path;
  Squares squares;
};

class HPACfastGroup : public testing::TestWithParam<FastCase> {};

TEST_P(HPACfastGroup, EveryChannelIsHPACfiltering) {
  const FastCase c = GetParam();
  if (!SimdPathAvailable(c.path)) {
    GTEST_SKIP() << "this CPU does not run " << SimdPathName(c.path);
  }
  CTS = 1.0 / 32000.0;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  // Entries that vary with the level, so that a wrong row shows in the output.
  auto matrix = std::make_unique<GainMatrix>();
  for (std::size_t r = 0; r < static_cast<std::size_t>(kNumHLRows); ++r) {
    for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
      (*matrix)[r][L] = 1.0 + 0.01 * static_cast<double>(L) + 0.001 * static_cast<double>(r);
    }
  }
  // Five channels of different decimation: the vector lanes take the next channel as one ends.
  constexpr double kFp[][2] = {{300.0, 340.0}, {900.0, 1000.0}, {2000.0, 2200.0},
                               {4000.0, 4400.0}, {6500.0, 7100.0}};
  constexpr std::size_t kChannels = std::size(kFp);
  std::vector<HPAC> scalar(kChannels);
  std::vector<HPAC> fast(kChannels);
  std::vector<HPACfastChannel> channels(kChannels);
  for (std::size_t i = 0; i < kChannels; ++i) {
    HPAC& h = scalar[i];
    HPACinitiate(h, *matrix, kFp[i][0], kFp[i][1]);
    HPACsetHL(h, 20 + 5 * static_cast<std::int32_t>(i), 30, 1);
    for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
      for (std::size_t k = 1; k < 8; k += 2) {
        ASSERT_TRUE(SameBits(h.numTable[8 * L + k], h.denTable[8 * L + k])) << "level " << L;
      }
    }
    if (i == 2 && c.squares == Squares::signalPathMoved) {
      for (std::size_t L = 0; L < static_cast<std::size_t>(kNumLevels); ++L) {
        h.numTable[8 * L + 3] = std::nextafter(h.numTable[8 * L + 3], 2.0);
      }
      HPACtablesChanged(h);
    }
    if (i == 2 && c.squares == Squares::levelFilterMoved) {
      h.numLev[3] = 0.5 * h.numLev[3];
    }
    fast[i] = h;
    HPACfastChannelInitiate(channels[i]);
  }
  HPACfastWorkspace ws;
  HPACfastInitiate(ws, kN);
  const HPACfastKernels& kernels = HPACfastKernelsFor(c.path);
  for (unsigned block = 0; block < 3; ++block) {
    std::vector<std::vector<double>> sig(kChannels);
    std::vector<std::vector<double>> lev(kChannels);
    std::vector<std::vector<double>> out(kChannels, std::vector<double>(kN, 0.0));
    std::vector<HPACfastLane> lanes(kChannels);
    for (std::size_t i = 0; i < kChannels; ++i) {
      sig[i] = UniformNoise(kN, 3000.0, 10 * block + static_cast<unsigned>(i));
      lev[i] = UniformNoise(kN, 1.0, 100 + 10 * block + static_cast<unsigned>(i));
      // A level source from near silence to loud within the block: many levels' rows are used.
      for (std::size_t t = 0; t < kN; ++t) {
        lev[i][t] *= std::pow(10.0, 4.5 * static_cast<double>(t) / static_cast<double>(kN));
      }
      lanes[i] = HPACfastLane{&fast[i], &channels[i], sig[i].data(), out[i].data(), 1,
                              lev[i].data(), 1};
    }
    kernels.filteringGroup(lanes.data(), kChannels, ws, kN, 1, 1);
    for (std::size_t i = 0; i < kChannels; ++i) {
      std::vector<double> expected = sig[i];
      HPACfiltering(scalar[i], expected, lev[i], 1, 1);
      for (std::size_t t = 0; t < kN; ++t) {
        ASSERT_TRUE(SameBits(out[i][t], expected[t]))
            << "block " << block << " channel " << i << " sample " << t << ": " << out[i][t]
            << " against " << expected[t];
      }
    }
  }
  for (std::size_t i = 0; i < kChannels; ++i) {
    HPACdestroy(scalar[i]);
    HPACdestroy(fast[i]);
  }
}

// Peaks that put the level's log10 argument on a threshold, where the vector paths must compute
// the argument itself (and log10) to find the level: with a silent level source the first peak
// only decays, level1 = level1 decay from sample to sample, so a starting peak chosen for it
// lands, some samples in, within a relative 1e-9 of the threshold. One threshold per channel, in
// a group of five whose lanes end at different samples; the signal path then shows the row used.
TEST(HPACfastGroupOnThresholds, EveryChannelIsHPACfiltering) {
  CTS = 1.0 / 32000.0;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  const auto matrix = LevelledGains(0.0);
  constexpr double kFp[][2] = {{300.0, 340.0}, {900.0, 1000.0}, {2000.0, 2200.0},
                               {4000.0, 4400.0}, {6500.0, 7100.0}};
  constexpr std::size_t kChannels = std::size(kFp);
  const HPAClevelThresholds& t = HPAClevelThresholdsGet();
  for (SimdPath path : {SimdPath::baseline, SimdPath::avx2}) {
    if (!SimdPathAvailable(path)) {
      continue;
    }
    for (int below : {0, 1}) {  // the argument just at or above the threshold, then just below
      std::vector<HPAC> scalar(kChannels);
      std::vector<HPAC> fast(kChannels);
      std::vector<HPACfastChannel> channels(kChannels);
      std::vector<std::vector<double>> sig(kChannels);
      std::vector<std::vector<double>> lev(kChannels, std::vector<double>(kN, 0.0));
      for (std::size_t i = 0; i < kChannels; ++i) {
        HPAC& h = scalar[i];
        HPACinitiate(h, *matrix, kFp[i][0], kFp[i][1]);
        HPACsetHL(h, 20, 20, 1);
        const std::size_t L = 30 + 15 * i;
        const int K = 9 + 2 * static_cast<int>(i);  // the processed sample on the threshold
        const double x = t.start[L] * (below != 0 ? 1.0 - 1e-13 : 1.0);
        double peak = 316.2277660168379 * std::pow((x - 1.0) / 158.11388300841895, 2.0 / 3.0);
        for (int k = 0; k < K; ++k) peak /= h.decay;
        h.level1 = peak;
        h.level2 = 0.0;
        for (int k = 0; k < K; ++k) peak *= h.decay;  // as the filtering decays it
        ASSERT_NEAR(HPAClevelArgument(peak, 0.0) / t.start[L], 1.0, 1e-9) << i;
        fast[i] = h;
        HPACfastChannelInitiate(channels[i]);
        sig[i] = UniformNoise(kN, 3000.0, 50 + static_cast<unsigned>(i));
      }
      HPACfastWorkspace ws;
      HPACfastInitiate(ws, kN);
      EXPECT_EQ(GroupAgainstScalar(path, scalar, fast, channels, ws, sig, lev), "")
          << "below " << below;
      for (std::size_t i = 0; i < kChannels; ++i) {
        HPACdestroy(scalar[i]);
        HPACdestroy(fast[i]);
      }
    }
  }
}

// Short blocks: the vector loops' segments (the steps in which the lanes keep their channels)
// are then 1, 2 or 3 steps long, shorter than or as long as the skew of their sections, so the
// pipelines fill and drain within a segment, and some channels have a single processed sample.
// Five channels of decimations 1 .. 5 (and a group of four with two equal ones) for block
// sizes 1 .. 13, three blocks each so the state carries over.
TEST(HPACfastGroupShortSegments, EveryChannelIsHPACfiltering) {
  CTS = 1.0 / 32000.0;
  const auto matrix = LevelledGains(0.0);
  constexpr double kFp[][2] = {{300.0, 340.0}, {900.0, 1000.0}, {2000.0, 2200.0},
                               {4000.0, 4400.0}, {6500.0, 7100.0}};
  const std::vector<std::vector<std::int32_t>> decimations = {{1, 2, 3, 4, 5}, {3, 1, 1, 2}};
  for (SimdPath path : {SimdPath::baseline, SimdPath::avx2}) {
    if (!SimdPathAvailable(path)) {
      continue;
    }
    for (const std::vector<std::int32_t>& dec : decimations) {
      for (std::size_t n = 1; n <= 13; ++n) {
        CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(n);
        const std::size_t channels = dec.size();
        std::vector<HPAC> scalar(channels);
        std::vector<HPAC> fast(channels);
        std::vector<HPACfastChannel> ch(channels);
        for (std::size_t i = 0; i < channels; ++i) {
          HPACinitiate(scalar[i], *matrix, kFp[i][0], kFp[i][1]);
          HPACsetHL(scalar[i], 20 + 10 * static_cast<std::int32_t>(i), 30, 1);
          scalar[i].decFactor = dec[i];
          fast[i] = scalar[i];
          HPACfastChannelInitiate(ch[i]);
        }
        HPACfastWorkspace ws;
        HPACfastInitiate(ws, n);
        for (unsigned block = 0; block < 3; ++block) {
          std::vector<std::vector<double>> sig(channels);
          std::vector<std::vector<double>> lev(channels);
          for (std::size_t i = 0; i < channels; ++i) {
            const auto seed = static_cast<unsigned>(100 * n + 10 * block + i);
            sig[i] = UniformNoise(n, 3000.0, seed);
            lev[i] = UniformNoise(n, 10.0 * std::pow(10.0, static_cast<double>(block)), seed + 7);
          }
          ASSERT_EQ(GroupAgainstScalar(path, scalar, fast, ch, ws, sig, lev), "")
              << "n " << n << " block " << block;
        }
        for (std::size_t i = 0; i < channels; ++i) {
          HPACdestroy(scalar[i]);
          HPACdestroy(fast[i]);
        }
      }
    }
  }
}

// Blocks of a few samples: the channels' counts of processed samples then differ by 0 .. 4, so
// the vector loops run segments of 1 .. 5 steps with 2 .. 4 lanes busy, which fill and drain
// the skewed stages without ever running a full iteration, and the state goes from block to
// block through the lanes' records at every segment's end. The blocks follow one another on the
// same records, short ones between longer ones.
TEST(HPACfastGroupShortBlocks, EveryChannelIsHPACfiltering) {
  constexpr std::size_t kBlocks[] = {1, 2, 3, 4, 5, 6, 7, 9, 12, 17, 40, 3, 1, 130, 2, 5};
  constexpr std::size_t kLongest = 130;
  CTS = 1.0 / 32000.0;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  const auto matrix = LevelledGains(0.001);
  // Decimation factors from 1 to several: counts of processed samples that differ a little.
  constexpr double kFp[][2] = {{1500.0, 1650.0}, {2500.0, 2750.0}, {4000.0, 4400.0},
                               {6500.0, 7100.0}, {12000.0, 13000.0}};
  constexpr std::size_t kChannels = std::size(kFp);
  for (SimdPath path : {SimdPath::baseline, SimdPath::avx2}) {
    if (!SimdPathAvailable(path)) {
      continue;
    }
    std::vector<HPAC> scalar(kChannels);
    std::vector<HPAC> fast(kChannels);
    std::vector<HPACfastChannel> channels(kChannels);
    for (std::size_t i = 0; i < kChannels; ++i) {
      HPACinitiate(scalar[i], *matrix, kFp[i][0], kFp[i][1]);
      HPACsetHL(scalar[i], 10 + 10 * static_cast<std::int32_t>(i), 30, 1);
      fast[i] = scalar[i];
      HPACfastChannelInitiate(channels[i]);
    }
    HPACfastWorkspace ws;
    HPACfastInitiate(ws, kLongest);
    unsigned seed = 0;
    for (std::size_t b = 0; b < std::size(kBlocks); ++b) {
      const std::size_t n = kBlocks[b];
      std::vector<std::vector<double>> sig(kChannels);
      std::vector<std::vector<double>> lev(kChannels);
      for (std::size_t i = 0; i < kChannels; ++i) {
        sig[i] = UniformNoise(n, 3000.0, ++seed);
        lev[i] = UniformNoise(n, 1.0 + 300.0 * static_cast<double>(b % 4), ++seed);
      }
      ASSERT_EQ(GroupAgainstScalar(path, scalar, fast, channels, ws, sig, lev), "")
          << "block " << b << " (" << n << " samples)";
    }
    for (std::size_t i = 0; i < kChannels; ++i) {
      HPACdestroy(scalar[i]);
      HPACdestroy(fast[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EqualAndUnequalSquares, HPACfastGroup,
    testing::Values(FastCase{SimdPath::baseline, Squares::equal},
                    FastCase{SimdPath::baseline, Squares::signalPathMoved},
                    FastCase{SimdPath::baseline, Squares::levelFilterMoved},
                    FastCase{SimdPath::avx2, Squares::equal},
                    FastCase{SimdPath::avx2, Squares::signalPathMoved},
                    FastCase{SimdPath::avx2, Squares::levelFilterMoved}));

}  // namespace
