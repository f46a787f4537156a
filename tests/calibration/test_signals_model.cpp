// The calibration's own parts: its test signals have the levels and spectra they are meant to
// have, and its quadratic model of the processor predicts what the real output path gives.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "calibration/CalModel.h"
#include "calibration/CalSignals.h"
#include "common/Globals.h"

namespace {

constexpr std::size_t kN = 2048;

class Calibration : public testing::Test {
 protected:
  void SetUp() override {
    CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
    CTS = 1.0 / 32000.0;
  }
};

TEST_F(Calibration, ToneHasItsLevel) {
  // 1 s holds a whole number of periods of each, so the RMS before rounding is exactly A/sqrt(2)
  // = 10^(L/20); rounding moves every sample by at most 1/2, and so the RMS by at most 1/2.
  for (const double hz : {250.0, 1000.0, 4000.0, 5000.0}) {
    for (const double level : {30.0, 60.0, 85.0}) {
      const std::vector<std::int16_t> x = CalTone(hz, level, 32000);
      const double bound = 20.0 * std::log10(1.0 + 0.5 / std::pow(10.0, level / 20.0));
      EXPECT_NEAR(CalLevelDb(x, 0, x.size()), level, bound) << hz << " Hz " << level << " dB";
    }
  }
}

// The starting phase: at pi/2 a tone starts at its peak, and a tone of eight samples a period
// started k eighths of a cycle on is the one started at 0, k samples later.
TEST_F(Calibration, ToneStartsAtItsPhase) {
  const double peak = std::sqrt(2.0) * std::pow(10.0, 60.0 / 20.0);
  const std::vector<std::int16_t> cosine = CalTone(1000.0, 60.0, 64, std::numbers::pi / 2.0);
  EXPECT_EQ(cosine[0], static_cast<std::int16_t>(std::lround(peak)));
  EXPECT_EQ(cosine[16], static_cast<std::int16_t>(std::lround(-peak)));  // half a period on
  EXPECT_EQ(CalTone(1000.0, 60.0, 64, 0.0), CalTone(1000.0, 60.0, 64));
  const std::vector<std::int16_t> zero = CalTone(4000.0, 70.0, 80);
  for (int k = 1; k < 8; ++k) {
    const std::vector<std::int16_t> later = CalTone(4000.0, 70.0, 64, k * std::numbers::pi / 4.0);
    for (std::size_t i = 0; i < later.size(); ++i) {
      // The same sine; the two arguments differ only in their rounding.
      EXPECT_NEAR(later[i], zero[i + static_cast<std::size_t>(k)], 1) << "k " << k << " sample " << i;
    }
  }
}

TEST_F(Calibration, NoiseSpectraHaveTheirShape) {
  const std::vector<double> centres{250.0, 500.0, 1000.0, 2000.0, 4000.0};
  // Pink: the same power in every octave. Speech-shaped: above 500 Hz the density falls
  // 9 dB per octave while an octave doubles in width, so band levels fall 6 dB per octave.
  const std::vector<std::int16_t> pink = CalNoise(CalNoiseShape::pink, 60.0, kCalNoisePeriod, 1);
  const std::vector<std::int16_t> speech =
      CalNoise(CalNoiseShape::speechShaped, 60.0, kCalNoisePeriod, 1);
  EXPECT_NEAR(CalLevelDb(pink, 0, pink.size()), 60.0, 0.01);
  EXPECT_NEAR(CalLevelDb(speech, 0, speech.size()), 60.0, 0.01);
  const std::vector<double> p = CalOctaveBandLevelsDb(pink, centres);
  const std::vector<double> s = CalOctaveBandLevelsDb(speech, centres);
  for (std::size_t b = 1; b < centres.size(); ++b) {
    EXPECT_NEAR(p[b] - p[b - 1], 0.0, 0.1) << centres[b] << " Hz";
    if (centres[b] >= 2000.0) {
      EXPECT_NEAR(s[b] - s[b - 1], -6.0, 0.1) << centres[b] << " Hz";
    }
  }
  // Different seeds, different noise; the same seed, the same noise.
  EXPECT_NE(CalNoise(CalNoiseShape::pink, 60.0, 64, 2), CalNoise(CalNoiseShape::pink, 60.0, 64, 1));
  EXPECT_EQ(CalNoise(CalNoiseShape::pink, 60.0, 64, 1), std::vector<std::int16_t>(pink.begin(), pink.begin() + 64));
}

TEST_F(Calibration, OctaveBandsOfAToneAndTheirSum) {
  const std::vector<std::int16_t> tone = CalTone(1000.0, 70.0, 32000);
  const std::vector<double> bands = CalOctaveBandLevelsDb(tone, std::vector<double>{500.0, 1000.0, 2000.0});
  EXPECT_NEAR(bands[1], 70.0, 0.05);  // zero padding spreads the line, all inside its octave
  EXPECT_LT(bands[0], 40.0);
  EXPECT_LT(bands[2], 40.0);
}

// A table with a shape: gains from -12 to +12 dB over the levels, different in the two tables
// and in rows 0 and 30, so that a mix-up of table, row or level shows in the output level.
GainMatrix Shaped(double phase) {
  GainMatrix m;
  for (std::size_t r = 0; r < m.size(); ++r) {
    for (std::size_t L = 0; L < kNumLevels; ++L) {
      const double db = 12.0 * std::sin(0.07 * static_cast<double>(L) + phase + 0.3 * static_cast<double>(r));
      m[r][L] = std::pow(10.0, db / 20.0);
    }
  }
  return m;
}

TEST_F(Calibration, ModelPredictsTheRealOutputPath) {
  const GainMatrix small = Shaped(0.0);
  const GainMatrix large = Shaped(1.5);
  struct Case {
    int rfs;
    std::int32_t hl;
    double hz;  // 0: pink noise
    double level;
  };
  // Loud enough that the 16-bit truncation of the output, which the model leaves out, stays
  // below 0.02 dB.
  const Case cases[] = {{0, 0, 300.0, 75.0}, {0, 0, 2000.0, 85.0}, {0, 0, 0.0, 80.0},
                        {1, 30, 700.0, 80.0}, {1, 57, 3000.0, 85.0}};
  for (const Case& c : cases) {
    const Settings settings = CalSettings(c.rfs, c.hl);
    CalSignal s;
    if (c.hz > 0.0) {
      s.samples = CalTone(c.hz, c.level, 4 * kN);
      s.first = 2 * kN;
      s.count = 2 * kN;
    } else {
      s.samples = CalNoise(CalNoiseShape::pink, c.level, 2 * kCalNoisePeriod, 5);
      s.first = kCalNoisePeriod / 2;
      s.count = kCalNoisePeriod;
    }
    const CalResponse r = CalModelResponse(s, settings);
    const std::size_t row = c.rfs != 0 ? static_cast<std::size_t>(c.hl) : 0;
    std::vector<double> g(kCalEntries);
    for (std::size_t L = 0; L < kNumLevels; ++L) {
      g[L] = small[row][L];
      g[kNumLevels + L] = large[row][L];
    }
    const std::vector<std::int16_t> out = CalDeviceOutput(s, small, large, settings);
    EXPECT_NEAR(CalModelLevelDb(r, g), CalLevelDb(out, s.first, s.count), 0.02)
        << "RFS " << c.rfs << " HL " << c.hl << " " << c.hz << " Hz " << c.level << " dB";
    // The tables do matter here: with unit gains the level is elsewhere.
    GainMatrix ones;
    for (auto& row : ones) row.fill(1.0);
    const std::vector<std::int16_t> unit = CalDeviceOutput(s, ones, ones, settings);
    EXPECT_GT(std::abs(CalLevelDb(unit, s.first, s.count) - CalLevelDb(out, s.first, s.count)), 1.0);
  }
}

}  // namespace
