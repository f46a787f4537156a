#include "compensation/HPAC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "common/Globals.h"
#include "gammachirp/ComputeBw.h"
#include "support/Signals.h"

namespace {

constexpr double kR = 316.2277660168379;  // 10^(50/20)
constexpr int kN = 2048;

double Erb(double f) { return 24.7 * (1.0 + 0.00437 * f); }

// Peak frequencies of the 26 gammachirp filters, worked out here from the ERB-number spacing of
// the centre frequencies and the peak offset of the passive gammachirp, independently of the
// gammachirp module.
std::array<double, 27> PeakFrequencies() {
  auto E = [](double f) { return 21.4 * std::log10(0.00437 * f + 1.0); };
  const double emin = E(100.0);
  const double step = (E(8000.0) - emin) / 24.0;
  std::array<double, 27> fp{};
  for (int k = 0; k <= 25; ++k) {
    const double fc = (std::pow(10.0, (k * step + emin) / 21.4) - 1.0) / 0.00437;
    fp[static_cast<std::size_t>(k)] = fc + (-5.3576) * Erb(fc) * 0.25;
  }
  return fp;
}

// Transfer function of a cascade of four sections (1 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 +
// a2 z^-2) on the unit circle at omega radians per sample.
std::complex<double> Cascade(const double* num, const double* den, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  const std::complex<double> z2 = z1 * z1;
  std::complex<double> h = 1.0;
  for (int k = 0; k < 4; ++k) {
    h *= (1.0 + num[2 * k] * z1 + num[2 * k + 1] * z2) / (1.0 + den[2 * k] * z1 + den[2 * k + 1] * z2);
  }
  return h;
}

// True when section k of a design has cos(phi) = 1, i.e. its numerator centre was clamped.
bool NumeratorClamped(const double* num, int k) {
  const double b1 = num[2 * k];
  const double b2 = num[2 * k + 1];
  return std::abs(b1 * b1 - 4.0 * b2) <= 1e-14 * b2;
}

std::unique_ptr<GainMatrix> FilledMatrix(double (*entry)(int row, int col)) {
  auto m = std::make_unique<GainMatrix>();
  for (int r = 0; r < kNumHLRows; ++r) {
    for (int c = 0; c < kNumLevels; ++c) {
      (*m)[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = entry(r, c);
    }
  }
  return m;
}

std::vector<double> Noise(std::size_t n, unsigned seed, double amplitude) {
  return UniformNoise(n, amplitude, seed);
}

class HpacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CTS = 1.0 / 32000.0;
    CNUMSAMPLESINBUFFER = kN;
    ones_ = FilledMatrix([](int, int) { return 1.0; });
  }

  HPAC Channel(int i, const GainMatrix& m) const {
    HPAC h;
    HPACinitiate(h, m, fp_[static_cast<std::size_t>(i)], fp_[static_cast<std::size_t>(i + 1)]);
    return h;
  }
  HPAC Channel(int i) const { return Channel(i, *ones_); }

  const std::array<double, 27> fp_ = PeakFrequencies();
  std::unique_ptr<GainMatrix> ones_;
};

// ---------------------------------------------------------------------------------------------
// Design procedure

// Literals from a one-off evaluation of the design formulas in double precision, operations in
// the written order, with the same C maths library; compared exactly, because a regrouped
// product or sum shows only in the last bits. The cases were picked so that each plausible
// regrouping (of the pole radius, the offset, the angles, h, r^4, N^2) changes at least one
// value. The second case is at a decimated rate with a widened bandwidth, where only the first
// section keeps a non-zero numerator centre.
TEST(HPACdesign, MatchesWorkedValues) {
  struct Case {
    double f, bw, T;
    std::array<double, 8> num, den;
    double gain;
  };
  const Case cases[] = {
      {1000.0, 132.639, 3.125e-05,
       {-1.8727157937756567, 0.899348176763469, -1.7993404049984851, 0.8204961984576015,
        -1.662532915528483, 0.6914406244719931, -1.4177621415082313, 0.5025123724735016},
       {-1.84517799911645, 0.899348176763469, -1.7429728454862634, 0.8204961984576015,
        -1.5519742982400868, 0.6914406244719931, -1.198507894149279, 0.5025123724735016},
       9.330155517464663},
      {300.0, 171.24509999999998, 0.0005,
       {-0.6585582453843791, 0.1117605541071488, -0.2591615699161158, 0.01679117983034644,
        -0.04425269686997058, 0.0004895752950663761, -0.0016380486693235074, 6.708008607681284e-07},
       {0.09364629537816566, 0.1117605541071488, 0.22092748850242927, 0.01679117983034644,
        0.010222699933542637, 0.0004895752950663761, 0.0010226157149175997, 6.708008607681284e-07},
       1.9691227258471857},
      {514.087, 80.19, 3.125e-05,
       {-1.9309258535213574, 0.9378772745017039, -1.8812807747028821, 0.8872642620040336,
        -1.7889163674813404, 0.8000554424606585, -1.624391275681024, 0.6596617541271561},
       {-1.9221428337142672, 0.9378772745017039, -1.862963865453887, 0.8872642620040336,
        -1.7516571041567381, 0.8000554424606585, -1.5404135048252894, 0.6596617541271561},
       11.236414180583711},
      {4916.66, 1388.4984, 6.25e-05,
       {-0.2681840299858951, 0.10849518879195265, -0.24365683143975303, 0.01588780610767984,
        -0.04202850275524012, 0.00044159876096180667, -0.0014878499418615472, 5.534243623743523e-07},
       {0.5983666867775341, 0.10849518879195265, 0.22583324135861163, 0.01588780610767984,
        -0.03023814002534935, 0.00044159876096180667, 0.001459835681156014, 5.534243623743523e-07},
       0.6804410124617106},
      {3250.914, 563.4006, 3.125e-05,
       {-1.4159649821457896, 0.6372397611587942, -1.2554625915942519, 0.43154847876594865,
        -0.9134809874176785, 0.20861187859339422, -0.4637905507366092, 0.05377541873814182},
       {-1.1164291233738826, 0.6372397611587942, -0.7346814266202598, 0.43154847876594865,
        -0.1861526192111368, 0.20861187859339422, 0.27224402311980755, 0.05377541873814182},
       6.576424591233136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    std::array<double, 8> num{};
    std::array<double, 8> den{};
    double gain = 0.0;
    HPACCcomputeHPACCoeffs(num, den, gain, c.f, c.bw, c.T);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(num[j], c.num[j]) << "num " << j;
      EXPECT_EQ(den[j], c.den[j]) << "den " << j;
    }
    EXPECT_EQ(gain, c.gain);
    // Narrow sections (poles close to the unit circle) cost the squared magnitudes a few
    // digits through cancellation.
    const double omega = 2.0 * std::numbers::pi * c.f * c.T;
    EXPECT_NEAR(std::abs(Cascade(num.data(), den.data(), omega)) * gain, 1.0, 1e-10);
  }
}

TEST_F(HpacTest, DecimationFactorsAndDecay) {
  const std::int32_t expected[kNumChannels] = {93, 68, 53, 42, 33, 27, 23, 19, 16, 13, 11, 10, 8,
                                               7,  6,  5,  4,  4,  3,  3,  2,  2,  2,  1,  1};
  for (int i = 0; i < kNumChannels; ++i) {
    SCOPED_TRACE(i);
    HPAC h = Channel(i);
    EXPECT_EQ(h.decFactor, expected[i]);
    EXPECT_EQ(h.decTs, expected[i] * CTS);
    EXPECT_DOUBLE_EQ(h.fLev, 1.08 * fp_[static_cast<std::size_t>(i + 1)]);
    EXPECT_DOUBLE_EQ(h.bwLev, Erb(h.fLev));
    // Half-life 0.5 ms.
    EXPECT_NEAR(h.decay, std::pow(0.5, h.decTs / 0.0005), 1e-15);
    EXPECT_EQ(h.HL, 0);
    EXPECT_EQ(h.HLlev, 0);
    EXPECT_EQ(h.level1, 0.0);
    EXPECT_EQ(h.level2, 0.0);
    ASSERT_EQ(h.numTable.size(), 968u);
    ASSERT_EQ(h.denTable.size(), 968u);
    ASSERT_EQ(h.gainTable.size(), 121u);
    HPACdestroy(h);
  }
  EXPECT_EQ(Channel(8).decay, 0.5);                  // D = 16: exactly one half-life
  EXPECT_EQ(Channel(23).decay, 0.9576032806985737);  // 2^(-1/16), exactly rounded
  EXPECT_EQ(Channel(24).decay, 0.9576032806985737);
  // exp(ln 2 (D T / -0.5 ms)) worked out separately; 0.5^(D T / 0.5 ms) differs in the last bit.
  const struct {
    int channel;
    double decay;
  } decays[] = {{0, 0.017793572418073302}, {1, 0.05255602595335716}, {4, 0.23940082017464345},
                {9, 0.5693943173783459},   {14, 0.7711054127039705}};
  for (const auto& d : decays) {
    EXPECT_EQ(Channel(d.channel).decay, d.decay) << "channel " << d.channel;
  }
}

// The whole set-up of two channels, from their two peak frequencies to table entries, against
// a one-off evaluation of the same formulas (normal bandwidths, HL 0). The peak frequencies are
// literals too: computed here from constants, the compiler may fold log10 and pow with
// different rounding than the run-time library.
TEST_F(HpacTest, ChannelDesignsMatchWorkedValues) {
  struct Row {
    int L;
    double num0, den2, gain;
  };
  struct Case {
    int channel;
    double fp, fpNext, fLev, bwLev, numLev0, denLev6, gainLev;
    Row rows[4];
  };
  const Case cases[] = {
      {0, 52.45947034000001, 92.84637717622448, 100.27408735032245, 35.52348471450646, -0.33004438485205845,
       6.817519716966836e-06, 0.7854170450834961,
       {{0, -0.7235387374342092, 0.11853228900078061, 2.8320700576242026},
        {60, -0.6088000394160644, 0.219629861340219, 1.6891602998632511},
        {120, -0.38560721397922987, 0.15743449815448995, 0.8820039016359071},
        {1, -0.7218798075633047, 0.12183180993671898, 2.821380524226946}}},
      {8, 593.9381024537496, 712.0684724495367, 769.0339502454997, 107.708755555549, 0.35519535139483405,
       -0.014153883701083883, 0.3444672819559158,
       {{0, -1.1442962625921282, -0.18233165765156778, 3.8743536058936114},
        {60, 0.0923868405819448, 0.6275538926066243, 0.46496750967396366},
        {120, 0.741641554224459, 0.02652808814740537, 1.5375333920343428},
        {6, -1.0253640375246367, -0.013238211467317402, 2.983636400423953}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    HPAC h;
    HPACinitiate(h, *ones_, c.fp, c.fpNext);
    EXPECT_EQ(h.fLev, c.fLev);
    EXPECT_EQ(h.bwLev, c.bwLev);
    EXPECT_EQ(h.numLev[0], c.numLev0);
    EXPECT_EQ(h.denLev[6], c.denLev6);
    EXPECT_EQ(h.gainLev, c.gainLev);
    for (const Row& r : c.rows) {
      const std::size_t L = static_cast<std::size_t>(r.L);
      EXPECT_EQ(h.numTable[8 * L], r.num0) << "L " << r.L;
      EXPECT_EQ(h.denTable[8 * L + 2], r.den2) << "L " << r.L;
      EXPECT_EQ(h.gainTable[L], r.gain) << "L " << r.L;
    }
  }
}

TEST_F(HpacTest, DecimationFactorOutsideItsRangeFallsBackToOne) {
  HPAC h;
  h.fLev = std::numeric_limits<double>::quiet_NaN();
  HPACcomputeDecFactor(h);
  EXPECT_EQ(h.decFactor, 1);
  h.fLev = -2.0e6;  // negative step
  HPACcomputeDecFactor(h);
  EXPECT_EQ(h.decFactor, 1);
  h.fLev = 1.0e6;  // far above the Nyquist frequency: floor gives 0
  HPACcomputeDecFactor(h);
  EXPECT_EQ(h.decFactor, 1);
  EXPECT_EQ(h.decTs, CTS);
}

TEST_F(HpacTest, LevelFilterHasUnitGainAtItsCentre) {
  struct Setting {
    std::int32_t rfs, hlLev;
  };
  for (const Setting s : {Setting{0, 0}, Setting{1, 40}, Setting{1, 57}}) {
    for (int i = 0; i < kNumChannels; ++i) {
      SCOPED_TRACE(testing::Message() << "channel " << i << " hlLev " << s.hlLev);
      HPAC h = Channel(i);
      HPACsetHL(h, 0, s.hlLev, s.rfs);
      EXPECT_DOUBLE_EQ(h.bwLev, ComputeBw(s.rfs, s.hlLev, h.fLev));
      const double omega = 2.0 * std::numbers::pi * h.fLev * h.decTs;
      EXPECT_NEAR(std::abs(Cascade(h.numLev.data(), h.denLev.data(), omega)) * h.gainLev, 1.0, 1e-12);
      // The fourth section's centre lies below 0 Hz and is clamped, widened or not.
      EXPECT_TRUE(NumeratorClamped(h.numLev.data(), 3));
    }
  }
}

TEST_F(HpacTest, SignalPathHasUnitGainAtEachLevelCentre) {
  for (const std::int32_t hl : {0, 40}) {
    for (const int i : {0, 5, 8, 16, 24}) {
      HPAC h = Channel(i);
      HPACsetHL(h, hl, 0, 1);
      for (const int L : {0, 30, 49, 90, 120}) {
        SCOPED_TRACE(testing::Message() << "channel " << i << " HL " << hl << " L " << L);
        const double f = (L * 0.0109 + 0.466) * h.fp;
        const double omega = 2.0 * std::numbers::pi * f * h.decTs;
        const std::size_t b = static_cast<std::size_t>(8 * L);
        EXPECT_NEAR(std::abs(Cascade(&h.numTable[b], &h.denTable[b], omega)) *
                        h.gainTable[static_cast<std::size_t>(L)],
                    1.0, 1e-12);
      }
    }
  }
}

TEST_F(HpacTest, ClampedSectionsOfTheSignalPath) {
  for (int i = 0; i < kNumChannels; ++i) {
    HPAC h = Channel(i);
    bool k2AlwaysClamped = true;
    for (int L = 0; L < kNumLevels; ++L) {
      SCOPED_TRACE(testing::Message() << "channel " << i << " L " << L);
      const double* num = &h.numTable[static_cast<std::size_t>(8 * L)];
      EXPECT_TRUE(NumeratorClamped(num, 3));
      EXPECT_EQ(num[7], h.denTable[static_cast<std::size_t>(8 * L + 7)]);
      k2AlwaysClamped = k2AlwaysClamped && NumeratorClamped(num, 2);
      if (i == 0) {
        EXPECT_EQ(NumeratorClamped(num, 0), L <= 30);
      }
    }
    EXPECT_EQ(k2AlwaysClamped, i <= 4) << "channel " << i;
  }
  // Widest bandwidths: still clamped in the fourth section.
  for (int i = 0; i < kNumChannels; ++i) {
    HPAC h = Channel(i);
    HPACsetHL(h, 57, 57, 1);
    for (int L = 0; L < kNumLevels; ++L) {
      EXPECT_TRUE(NumeratorClamped(&h.numTable[static_cast<std::size_t>(8 * L)], 3))
          << "channel " << i << " L " << L;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Redesign on new hearing-loss values

struct Snapshot {
  std::vector<double> num, den, gain;
  std::array<double, 8> numLev, denLev;
  double gainLev, bwLev;
  explicit Snapshot(const HPAC& h)
      : num(h.numTable), den(h.denTable), gain(h.gainTable), numLev(h.numLev), denLev(h.denLev),
        gainLev(h.gainLev), bwLev(h.bwLev) {}
  bool SignalPathEquals(const HPAC& h) const {
    return num == h.numTable && den == h.denTable && gain == h.gainTable;
  }
  bool LevelFilterEquals(const HPAC& h) const {
    return numLev == h.numLev && denLev == h.denLev && gainLev == h.gainLev && bwLev == h.bwLev;
  }
};

void Poison(HPAC& h) {
  std::fill(h.numTable.begin(), h.numTable.end(), 7.0);
  std::fill(h.denTable.begin(), h.denTable.end(), 7.0);
  std::fill(h.gainTable.begin(), h.gainTable.end(), 7.0);
  h.numLev.fill(7.0);
  h.denLev.fill(7.0);
  h.gainLev = 7.0;
}

TEST_F(HpacTest, SetHLWithStoredValuesDoesNothing) {
  HPAC h = Channel(10);
  HPACsetHL(h, 20, 35, 1);
  Poison(h);
  const Snapshot poisoned(h);
  HPACsetHL(h, 20, 35, 1);
  EXPECT_TRUE(poisoned.SignalPathEquals(h));
  EXPECT_TRUE(poisoned.LevelFilterEquals(h));
}

TEST_F(HpacTest, SetHLRedesignsOnlyWhatChanged) {
  HPAC h = Channel(10);
  // Give the delay lines and peaks some state; a redesign must keep it.
  std::vector<double> sig = Noise(kN, 1, 1000.0);
  const std::vector<double> lev = Noise(kN, 2, 1000.0);
  HPACfiltering(h, sig, lev, 0, 1);
  const double level1 = h.level1;
  const double level2 = h.level2;
  const CyclicBuffer2 lev0 = h.lev[0];
  const CyclicBuffer2 sig3 = h.sig[3];
  const double decay = h.decay;
  const std::int32_t d = h.decFactor;

  const Snapshot initial(h);
  HPACsetHL(h, 40, 0, 1);  // new HL only
  EXPECT_EQ(h.HL, 40);
  EXPECT_FALSE(initial.SignalPathEquals(h));
  EXPECT_TRUE(initial.LevelFilterEquals(h));
  EXPECT_GT(h.gainTable[0], 0.0);

  const Snapshot widened(h);
  h.numTable[0] = 7.0;  // must survive a level-filter-only redesign
  HPACsetHL(h, 40, 40, 1);  // new HLlev only
  EXPECT_EQ(h.HLlev, 40);
  EXPECT_EQ(h.numTable[0], 7.0);
  EXPECT_FALSE(widened.LevelFilterEquals(h));
  EXPECT_DOUBLE_EQ(h.bwLev, std::pow(10.0, 0.4) * Erb(h.fLev));

  EXPECT_EQ(h.level1, level1);
  EXPECT_EQ(h.level2, level2);
  EXPECT_EQ(h.lev[0].value0, lev0.value0);
  EXPECT_EQ(h.lev[0].value1, lev0.value1);
  EXPECT_EQ(h.sig[3].value0, sig3.value0);
  EXPECT_EQ(h.sig[3].value1, sig3.value1);
  EXPECT_EQ(h.decay, decay);
  EXPECT_EQ(h.decFactor, d);
}

TEST_F(HpacTest, WithRFSOffNewValuesGiveTheDesignsOfHL0) {
  HPAC h = Channel(3);
  const Snapshot normal(h);
  HPACsetHL(h, 30, 30, 0);
  EXPECT_EQ(h.HL, 30);
  EXPECT_EQ(h.HLlev, 30);
  EXPECT_TRUE(normal.SignalPathEquals(h));
  EXPECT_TRUE(normal.LevelFilterEquals(h));

  // The forced redesign the processor uses after switching RFS off.
  HPACsetHL(h, 50, 50, 1);
  EXPECT_FALSE(normal.SignalPathEquals(h));
  HPACsetHL(h, -1, -1, 0);
  EXPECT_EQ(h.HL, -1);
  EXPECT_TRUE(normal.SignalPathEquals(h));
  EXPECT_TRUE(normal.LevelFilterEquals(h));
}

// ---------------------------------------------------------------------------------------------
// Level and recruitment

TEST(HPAClevel, LevelInDb) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double level1, level2;
    std::int32_t L;
  };
  // Levels in dB worked out separately: 20 log10(R/2 (l1/R)^1.5 + R/2 (l2/R)^0.5 + 1).
  const Case cases[] = {
      {0.0, 0.0, 0},                // silence
      {kR, kR, 50},                 // 50.0274...
      {1000.0, 10.0, 59},           // 59.259...
      {1079.9326098274555, 0.0, 59},  // 59.99: truncated, not rounded
      {0.0, 1.0, 19},               // 19.905...
      {5000.0, 20000.0, 80},        // 80.98...
      {1.0e5, 0.0, 118},            // 118.979...
      {112379.31755811631, 0.0, 120},  // 120.5
      {1.0e9, 1.0e9, 120},          // 238.98, capped
      {inf, 0.0, 120},
      {-1.0, 0.0, 0},               // no number: defined as 0
      {nan, nan, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HPAClevelDb(c.level1, c.level2), c.L) << c.level1 << ", " << c.level2;
  }
  // Unrounded levels, exact: regrouping the 1.5 power, the sum or the square root shows here.
  struct Exact {
    double level1, level2, dB;
  };
  const Exact exact[] = {
      {17128.01, 19819.79, 96.16155748372493},
      {1078.87, 13086.23, 66.08338370519877},
      {2396.01, 13254.6, 72.71428213722382},
      {kR, kR, 50.02742385665367},
  };
  for (const Exact& e : exact) {
    EXPECT_EQ(HPACestimateLevel(e.level1, e.level2), e.dB) << e.level1 << ", " << e.level2;
  }
}

TEST(HPAClevel, RecruitmentScale) {
  struct Case {
    std::int32_t L, HL, lr;
    double scale;
  };
  const Case cases[] = {
      {29, 30, 1, 0.0},  {30, 30, 1, 0.0},  {60, 30, 1, 0.75}, {89, 30, 1, (59 * 1.5) / 89},
      {90, 30, 1, 1.0},  {120, 30, 1, 1.0}, {0, 30, 1, 0.0},   {29, 30, 0, 1.0},
      {60, 30, 0, 1.0},  {0, 0, 1, 1.0},    {60, 0, 1, 1.0},   {89, 57, 1, (32.0 * 90 / 33) / 89},
      {60, 30, 7, 0.75},  // any non-zero switch is on
      // worked out separately, with the product by 90 before the division by 90 - HL
      {10, 7, 1, 0.3253012048192771},  {33, 13, 1, 0.7083825265643447},
      {66, 41, 1, 0.6957328385899814}, {62, 57, 1, 0.21994134897360704},
      {0, -1, 1, 1.0},    // below every gain-matrix row: no recruitment, and no division by 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HPACrecruitmentScale(c.L, c.HL, c.lr), c.scale)
        << "L " << c.L << " HL " << c.HL << " LR " << c.lr;
  }
}

// ---------------------------------------------------------------------------------------------
// Filtering

// One-sample calls after initiation, where every section passes its input straight through,
// so the output is the input times the four factors: checks which level, row and recruitment
// factor the filtering uses.
TEST_F(HpacTest, ProcessedSampleUsesLevelRowAndRecruitment) {
  // Full-mantissa entries, distinct for every row and column, so that the order of the product
  // shows as well.
  const auto matrix = FilledMatrix([](int r, int c) { return std::sqrt(2.0 + 121.0 * r + c); });
  struct Case {
    int channel;
    std::int32_t lr, rfs, hl;
    double peak;  // both decaying peaks before the sample; the level source is silent
    std::int32_t L;
    std::size_t row;
    double scale;
  };
  const Case cases[] = {
      {23, 0, 0, 0, 0.0, 0, 0, 1.0},          // silence: level 0
      {23, 1, 1, 30, 9.90121, 29, 30, 0.0},   // below the loss: silenced
      {23, 1, 1, 30, 922.774, 60, 30, 0.75},
      {23, 1, 0, 30, 10197.7, 89, 0, (59 * 1.5) / 89},
      {23, 1, 1, 30, 11027.9, 90, 30, 1.0},
      {23, 1, 1, 0, 922.774, 60, 0, 1.0},     // no loss: no recruitment
      {23, 0, 1, 40, 922.774, 60, 40, 1.0},
      {8, 1, 1, 30, 922.774, 60, 30, 0.75},   // D = 16
      {8, 0, 1, 70, 922.774, 60, 57, 1.0},    // row kept inside the matrix
      {8, 1, 1, -5, 922.774, 60, 0, 1.0},
      {0, 1, 1, 30, 922.774, 60, 30, 0.75},   // D = 93
      {9, 1, 0, 30, 10197.7, 89, 0, (59 * 1.5) / 89},  // D = 13
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " HL " << c.hl << " L " << c.L);
    HPAC h = Channel(c.channel, *matrix);
    h.HL = c.hl;  // stored directly, as the processor does after a forced redesign
    const std::size_t L = static_cast<std::size_t>(c.L);
    for (const double x : {1234.5678, -0.1, 31415.9265, 2.0 / 3.0, -7777.7}) {
      HPACinitiateBuffers(h);
      h.level1 = c.peak / h.decay;
      h.level2 = c.peak / h.decay;
      double sig[1] = {x};
      const double lev[1] = {0.0};
      HPACfiltering(h, sig, lev, c.lr, c.rfs);
      ASSERT_EQ(HPAClevelDb(h.level1, h.level2), c.L);
      EXPECT_EQ(sig[0], x * h.gainTable[L] * h.decFactor * (*matrix)[c.row][L] * c.scale) << x;
    }
  }
}

TEST_F(HpacTest, FirstSampleFeedsBothPeaks) {
  HPAC h = Channel(12);
  h.level1 = 100.0;
  h.level2 = 100.0;
  double sig[1] = {0.0};
  const double lev[1] = {500.0};
  HPACfiltering(h, sig, lev, 0, 0);
  EXPECT_EQ(h.level1, 500.0);
  EXPECT_EQ(h.level2, std::max(100.0 * h.decay, 500.0 * h.gainLev));
  // A negative source value counts as 0: both peaks just decay.
  const double neg[1] = {-500.0};
  const double l1 = h.level1;
  HPACfiltering(h, sig, neg, 0, 0);
  EXPECT_EQ(h.level1, l1 * h.decay);
}

// The row-encoding matrix against the all-ones matrix on the same input: the ratio of the
// outputs is the row used, plus 1, at every processed sample.
TEST_F(HpacTest, GainMatrixRowFollowsRFS) {
  const auto byRow = FilledMatrix([](int r, int) { return 1.0 + r; });
  struct Case {
    std::int32_t rfs, hl;
    double ratio;
  };
  for (const Case c : {Case{1, 40, 41.0}, Case{0, 40, 1.0}, Case{1, 0, 1.0}}) {
    SCOPED_TRACE(testing::Message() << "RFS " << c.rfs << " HL " << c.hl);
    HPAC a = Channel(14, *byRow);
    HPAC b = Channel(14, *ones_);
    a.HL = c.hl;
    b.HL = c.hl;
    int checked = 0;
    for (unsigned block = 0; block < 3; ++block) {
      std::vector<double> sa = Noise(kN, 10 + block, 3000.0);
      std::vector<double> sb = sa;
      const std::vector<double> lev = Noise(kN, 20 + block, 3000.0);
      HPACfiltering(a, sa, lev, 0, c.rfs);
      HPACfiltering(b, sb, lev, 0, c.rfs);
      for (int n = 0; n < kN; n += a.decFactor) {
        if (sb[static_cast<std::size_t>(n)] != 0.0) {
          EXPECT_NEAR(sa[static_cast<std::size_t>(n)] / sb[static_cast<std::size_t>(n)], c.ratio,
                      1e-12 * c.ratio);
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 1000);
  }
}

TEST_F(HpacTest, OnlyEveryDthSampleOfEachBlockIsKept) {
  for (const int i : {0, 8, 16, 20, 23}) {
    HPAC h = Channel(i);
    const std::size_t d = static_cast<std::size_t>(h.decFactor);
    for (unsigned block = 0; block < 2; ++block) {  // the count restarts in every block
      SCOPED_TRACE(testing::Message() << "channel " << i << " D " << d << " block " << block);
      std::vector<double> sig = Noise(kN, 30 + block, 2000.0);
      const std::vector<double> lev = Noise(kN, 40 + block, 2000.0);
      HPACfiltering(h, sig, lev, 0, 0);
      std::size_t zeros = 0;
      for (std::size_t n = 0; n < sig.size(); ++n) {
        if (n % d != 0) {
          ASSERT_EQ(sig[n], 0.0) << n;
        } else if (sig[n] == 0.0) {
          ++zeros;
        }
      }
      EXPECT_EQ(zeros, 0u) << "a processed sample came out 0";
    }
  }
}

TEST_F(HpacTest, ZeroGainMatrixSilencesTheChannel) {
  const auto zeros = FilledMatrix([](int, int) { return 0.0; });
  HPAC h = Channel(11, *zeros);
  HPACsetHL(h, 20, 20, 1);
  for (unsigned block = 0; block < 3; ++block) {
    std::vector<double> sig = Noise(kN, 50 + block, 30000.0);
    const std::vector<double> lev = Noise(kN, 60 + block, 30000.0);
    HPACfiltering(h, sig, lev, 1, 1);
    for (std::size_t n = 0; n < sig.size(); ++n) {
      ASSERT_EQ(sig[n], 0.0) << "block " << block << " sample " << n;
    }
  }
}

TEST_F(HpacTest, SilentLevelSourceDecaysToLevel0) {
  HPAC h = Channel(2);
  std::vector<double> sig = Noise(kN, 70, 1000.0);
  HPACfiltering(h, sig, Noise(kN, 71, 20000.0), 0, 0);
  EXPECT_GT(HPAClevelDb(h.level1, h.level2), 60);
  const std::vector<double> silence(kN, 0.0);
  for (int block = 0; block < 8; ++block) {  // 0.5 s: about a thousand half-lives
    std::vector<double> s = Noise(kN, 72, 1000.0);
    HPACfiltering(h, s, silence, 0, 0);
  }
  EXPECT_LT(h.level1, 1e-100);
  EXPECT_EQ(HPAClevelDb(h.level1, h.level2), 0);
}

// With a silent level source every processed sample goes through the 0 dB design, normalised
// to unit gain at its centre 0.466 fp: a steady cosine there comes out, divided by D, as the
// same cosine shifted by the design's phase.
TEST_F(HpacTest, SteadyCosineThroughThe0dBDesign) {
  for (const int i : {8, 12, 23}) {  // D = 16, 8, 1: all divide the block
    SCOPED_TRACE(i);
    HPAC h = Channel(i);
    const double f = 0.466 * h.fp;
    const double w = 2.0 * std::numbers::pi * f * CTS;
    const std::complex<double> H =
        Cascade(h.numTable.data(), h.denTable.data(), w * h.decFactor) * h.gainTable[0];
    ASSERT_NEAR(std::abs(H), 1.0, 1e-12);
    const std::vector<double> silence(kN, 0.0);
    double worst = 0.0;
    for (int block = 0; block < 6; ++block) {
      std::vector<double> sig(kN);
      for (int n = 0; n < kN; ++n) {
        sig[static_cast<std::size_t>(n)] = std::cos(w * (block * kN + n));
      }
      HPACfiltering(h, sig, silence, 0, 0);
      if (block < 4) {
        continue;  // let the start-up transient die away
      }
      for (int n = 0; n < kN; n += h.decFactor) {
        const double expected = std::cos(w * (block * kN + n) + std::arg(H));
        worst = std::max(worst, std::abs(sig[static_cast<std::size_t>(n)] / h.decFactor - expected));
      }
    }
    EXPECT_LT(worst, 1e-9);
  }
}

// A steady level source holds the level at one L; a cosine at that design's centre then comes
// out through that design, not another one, with unit gain.
TEST_F(HpacTest, SteadyCosineThroughTheDesignOfTheCurrentLevel) {
  for (const int i : {12, 23}) {  // D = 8, 1
    SCOPED_TRACE(i);
    const HPAC fresh = Channel(i);
    // A constant level source: level1 holds it, level2 settles on the filter's response to it.
    const std::vector<double> lev(kN, 3000.0);
    HPAC probe = fresh;
    std::vector<double> scratch(kN, 0.0);
    for (int block = 0; block < 4; ++block) {
      HPACfiltering(probe, scratch, lev, 0, 0);
    }
    const std::int32_t L = HPAClevelDb(probe.level1, probe.level2);
    ASSERT_GT(L, 40);

    HPAC h = fresh;
    const std::size_t base = static_cast<std::size_t>(8 * L);
    const double f = (L * 0.0109 + 0.466) * h.fp;
    const double w = 2.0 * std::numbers::pi * f * CTS;
    const std::complex<double> H =
        Cascade(&h.numTable[base], &h.denTable[base], w * h.decFactor) *
        h.gainTable[static_cast<std::size_t>(L)];
    ASSERT_NEAR(std::abs(H), 1.0, 1e-12);
    double worst = 0.0;
    for (int block = 0; block < 8; ++block) {
      std::vector<double> sig(kN);
      for (int n = 0; n < kN; ++n) {
        sig[static_cast<std::size_t>(n)] = std::cos(w * (block * kN + n));
      }
      HPACfiltering(h, sig, lev, 0, 0);
      if (block < 6) {
        continue;
      }
      ASSERT_EQ(HPAClevelDb(h.level1, h.level2), L);
      for (int n = 0; n < kN; n += h.decFactor) {
        const double expected = std::cos(w * (block * kN + n) + std::arg(H));
        worst = std::max(worst, std::abs(sig[static_cast<std::size_t>(n)] / h.decFactor - expected));
      }
    }
    EXPECT_LT(worst, 1e-9);
  }
}

// The level-estimation filter, seen through the decaying peak of its output: with a steady
// cosine of amplitude A as the level source, the highest value level2 reaches is A times the
// filter's normalised magnitude at that frequency (1 at fLev), and level1 reaches A.
TEST_F(HpacTest, LevelPeakFollowsTheLevelFilter) {
  for (const int i : {8, 23}) {
    HPAC probe = Channel(i);
    for (const double ratio : {1.0, 0.5, 0.25}) {
      SCOPED_TRACE(testing::Message() << "channel " << i << " f/fLev " << ratio);
      HPAC h = probe;
      const double w = 2.0 * std::numbers::pi * ratio * h.fLev * h.decTs;  // per processed sample
      const double gain = std::abs(Cascade(h.numLev.data(), h.denLev.data(), w)) * h.gainLev;
      const double A = 1000.0;
      double sig[1] = {0.0};
      double max1 = 0.0;
      double max2 = 0.0;
      for (int m = 0; m < 20000; ++m) {
        const double lev[1] = {A * std::cos(w * m)};
        HPACfiltering(h, sig, lev, 0, 0);  // one-sample blocks: every call is a processed sample
        if (m >= 10000) {
          max1 = std::max(max1, h.level1);
          max2 = std::max(max2, h.level2);
        }
      }
      EXPECT_NEAR(max1, A, 2e-3 * A);
      EXPECT_NEAR(max2, A * gain, 2e-3 * A * gain);
      if (ratio < 1.0) {
        EXPECT_LT(gain, 0.5);  // the check above really sees the filter
      }
    }
  }
}

TEST_F(HpacTest, RecordWithoutTablesGivesSilence) {
  std::vector<double> sig = Noise(kN, 80, 1000.0);
  const std::vector<double> lev = Noise(kN, 81, 1000.0);
  HPAC blank;
  HPACfiltering(blank, sig, lev, 0, 0);
  EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](double x) { return x == 0.0; }));

  HPAC noMatrix = Channel(5);
  noMatrix.gainMatrix = nullptr;
  sig = Noise(kN, 83, 1000.0);
  HPACfiltering(noMatrix, sig, lev, 0, 0);
  EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](double x) { return x == 0.0; }));

  HPAC h = Channel(5);
  HPACdestroy(h);
  EXPECT_TRUE(h.numTable.empty() && h.denTable.empty() && h.gainTable.empty());
  HPACsetHL(h, 30, 30, 1);  // no tables to redesign into: must not write anywhere
  sig = Noise(kN, 82, 1000.0);
  HPACfiltering(h, sig, lev, 0, 0);
  EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](double x) { return x == 0.0; }));
}

TEST_F(HpacTest, ShortLevelSourceSilencesTheRest) {
  HPAC h = Channel(23);
  std::vector<double> sig = Noise(kN, 90, 1000.0);
  const std::vector<double> lev = Noise(kN / 2, 91, 1000.0);
  HPACfiltering(h, sig, lev, 0, 0);
  EXPECT_NE(sig[kN / 2 - 1], 0.0);
  EXPECT_TRUE(std::all_of(sig.begin() + kN / 2, sig.end(), [](double x) { return x == 0.0; }));
}

}  // namespace
