// The passive gammachirp filter: its design at the processor's centre frequencies, its
// analysis response, and the time-reversed synthesis with its half-block lag.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/Globals.h"
#include "gammachirp/PGC.h"

namespace {

// The synthesis as the processor runs it: bracketed by save and reload, so the analysis state
// is left as it was.
void SynthesiseAsTheProcessorDoes(PGC& p, std::span<const double> in, std::span<double> acc) {
  PGCsaveBuffers(p);
  PGCsynthFiltering(p, in, acc);
  PGCreloadBuffers(p);
}

constexpr double kPi = 3.141592653589793;
constexpr double kFs = 32000.0;
constexpr std::int32_t kN = 2048;
constexpr std::size_t kBlock = kN;
constexpr std::size_t kHalf = kN / 2;

using Complex = std::complex<double>;

double Erb(double f) { return 24.7 * (1.0 + 0.00437 * f); }

// The processor's 26 centre frequencies: evenly spaced on the ERB-number scale from 100 Hz to
// 8000 Hz in 24 steps, plus one step above.
std::vector<double> CentreFrequencies() {
  auto e = [](double f) { return 21.4 * std::log10(0.00437 * f + 1.0); };
  const double emin = e(100.0);
  const double step = (e(8000.0) - emin) / 24.0;
  std::vector<double> fc;
  for (int i = 0; i < 26; ++i) {
    fc.push_back((std::pow(10.0, (i * step + emin) / 21.4) - 1.0) / 0.00437);
  }
  return fc;
}

class PGCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CNUMSAMPLESINBUFFER = kN;
    CTS = 1.0 / kFs;
  }
};

// Transfer function of one second-order section, 1 + b1 z^-1 + b2 z^-2 over 1 + a1 z^-1 + a2 z^-2.
Complex Section(const std::array<double, 2>& b, const std::array<double, 2>& a, double w) {
  const Complex z1 = std::polar(1.0, -w);
  return (1.0 + b[0] * z1 + b[1] * z1 * z1) / (1.0 + a[0] * z1 + a[1] * z1 * z1);
}

// Transfer function of the whole filter at w radians per sample, from the record's design: the
// complex all-pole low-pass G z^-4 / (1 + a1 z^-1 + .. + a4 z^-4) shifted up and down by omega
// (demodulation, real part of the remodulation), the four sections and the output gain.
Complex Transfer(const PGC& p, double w) {
  auto lowPass = [&](double v) {
    const Complex z1 = std::polar(1.0, -v);
    const Complex z4 = z1 * z1 * z1 * z1;
    return p.G * z4 / (1.0 + p.a[0] * z1 + p.a[1] * z1 * z1 + p.a[2] * z1 * z1 * z1 + p.a[3] * z4);
  };
  Complex h = lowPass(w - p.omega) + lowPass(w + p.omega);
  for (std::size_t k = 0; k < 4; ++k) {
    h *= Section(p.num[k], p.den[k], w);
  }
  return h * p.outGain;
}

// Direct DFT of h at frequency f (Hz).
double DftMagnitude(const std::vector<double>& h, double f) {
  const Complex z = std::polar(1.0, -2.0 * kPi * f / kFs);
  Complex phasor = 1.0;
  Complex sum = 0.0;
  for (double v : h) {
    sum += v * phasor;
    phasor *= z;
  }
  return std::abs(sum);
}

// Analysis output of a freshly initiated filter for an impulse of height `height` at the first
// sample, over `blocks` blocks.
std::vector<double> ImpulseResponse(PGC& p, std::int16_t height, int blocks) {
  std::vector<std::int16_t> block(kBlock, 0);
  std::vector<double> h;
  for (int b = 0; b < blocks; ++b) {
    block[0] = b == 0 ? height : 0;
    PGCfiltering(p, block);
    h.insert(h.end(), p.out.begin(), p.out.end());
  }
  return h;
}

// --- design ------------------------------------------------------------------------------

TEST_F(PGCTest, DesignAtTheCentreFrequencies) {
  const std::vector<double> fc = CentreFrequencies();
  ASSERT_NEAR(fc[0], 100.0, 1e-9);
  ASSERT_NEAR(fc[24], 8000.0, 1e-9);
  for (std::size_t i = 0; i < fc.size(); ++i) {
    SCOPED_TRACE("fc[" + std::to_string(i) + "] = " + std::to_string(fc[i]));
    PGC p;
    PGCinitiate(p, fc[i]);
    const double erb = Erb(fc[i]);
    EXPECT_NEAR(p.bw, erb, 1e-13 * erb);
    EXPECT_NEAR(p.omega, 2.0 * kPi * fc[i] / kFs, 1e-15);

    // The all-pole step is (1 - r z^-1)^4 with the pole radius of a gammatone of bandwidth
    // 1.81 ERB, and G = (1 - r)^4 gives it unit gain at 0 Hz.
    const double r = -p.a[0] / 4.0;
    EXPECT_NEAR(r, std::exp(-2.0 * kPi * 1.81 * erb / kFs), 1e-14);
    EXPECT_NEAR(p.a[1], 6.0 * r * r, 1e-14);
    EXPECT_NEAR(p.a[2], -4.0 * r * r * r, 1e-14);
    EXPECT_NEAR(p.a[3], r * r * r * r, 1e-14);
    EXPECT_NEAR(p.G, (1.0 - r) * (1.0 - r) * (1.0 - r) * (1.0 - r), 1e-13 * p.G);

    // Which pole angles are clamped to 0: psi_3 everywhere, psi_2 below about 906 Hz, psi_1
    // below about 136 Hz, psi_0 only below about 48 Hz; the zero angles phi_k never.
    const int firstClamped = fc[i] < 136.0 ? 1 : fc[i] < 906.0 ? 2 : 3;
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE("section " + std::to_string(k));
      EXPECT_EQ(p.num[k][1], p.den[k][1]);
      const double rk = std::sqrt(p.num[k][1]);
      EXPECT_LT(rk, 1.0);
      const double cosPhi = -p.num[k][0] / (2.0 * rk);
      const double cosPsi = -p.den[k][0] / (2.0 * rk);
      EXPECT_LT(cosPhi, 1.0 - 1e-9);
      if (static_cast<int>(k) >= firstClamped) {
        EXPECT_NEAR(cosPsi, 1.0, 1e-14);
      } else {
        EXPECT_LT(cosPsi, 1.0 - 1e-9);
      }
    }

    // Each section is normalised to unit gain at the centre frequency, so the sections and
    // outGain together leave the final factor. At low frequencies the numerators nearly vanish
    // at omega, and the rounding of the stored coefficients moves the product by up to a few
    // 1e-10 relative; a wrong term in the normalisation would move it by far more.
    double sections = 1.0;
    for (std::size_t k = 0; k < 4; ++k) {
      sections *= std::abs(Section(p.num[k], p.den[k], p.omega));
    }
    EXPECT_NEAR(sections * p.outGain, 0.16231404522944404, 1e-9 * 0.16231404522944404);

    EXPECT_NEAR(p.fp, fc[i] - 5.3576 * erb / 4.0, 1e-10 * fc[i]);
    EXPECT_LT(p.fp, p.fr);
  }
}

TEST_F(PGCTest, NegativeBlockLengthIsRejected) {
  CNUMSAMPLESINBUFFER = -1;
  PGC p;
  EXPECT_THROW(PGCinitiate(p, 1000.0), std::invalid_argument);
  EXPECT_TRUE(p.out.empty());
  EXPECT_TRUE(p.tail.empty());
}

// --- analysis ----------------------------------------------------------------------------

struct PeakCase {
  double fr;
  double peak;  // Hz, maximum of |H| from the transfer function, found once by a fine search
};

// The peaks lie 0.13 to 0.15 ERB below fp = fr - 5.3576 ERB / 4, the peak of the continuous
// gammachirp that the four-section filter approximates.
constexpr PeakCase kPeaks[] = {
    {500.0, 383.2607}, {1000.0, 804.4360}, {2000.0, 1647.3100}, {4000.0, 3329.0629}};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << "fr " << c.fr << " Hz"; }

class PGCPeak : public PGCTest, public ::testing::WithParamInterface<PeakCase> {};

TEST_P(PGCPeak, ImpulseResponseHasTheDesignedMagnitude) {
  const PeakCase c = GetParam();
  PGC p;
  PGCinitiate(p, c.fr);
  const std::vector<double> h = ImpulseResponse(p, 1000, 4);
  const double erb = Erb(c.fr);

  // The filter is time-invariant although its oscillator is not: an impulse met at another
  // oscillator phase gives the same response (the conditioning of the all-pole recursion
  // allows differences of about 1e-11 of the peak).
  {
    PGC shifted;
    PGCinitiate(shifted, c.fr);
    std::vector<std::int16_t> block(kBlock, 0);
    const std::size_t delay = 37;
    block[delay] = 1000;
    PGCfiltering(shifted, block);
    double peak = 0.0;
    for (double v : h) {
      peak = std::max(peak, std::abs(v));
    }
    for (std::size_t n = 0; n + delay < kBlock; ++n) {
      ASSERT_NEAR(shifted.out[n + delay], h[n], 1e-9 * peak) << "n = " << n;
    }
  }

  // The response has died out long before the end of the record.
  double tail = 0.0;
  for (std::size_t n = h.size() - kBlock; n < h.size(); ++n) {
    tail = std::max(tail, std::abs(h[n]));
  }
  EXPECT_LT(tail, 1e-30);

  // The time-domain steps realise the transfer function the coefficients describe, over the
  // whole band.
  const double ref = 1000.0 * std::abs(Transfer(p, 2.0 * kPi * c.peak / kFs));
  for (double f = 0.0; f <= kFs / 2.0; f += 250.0) {
    const double expected = 1000.0 * std::abs(Transfer(p, 2.0 * kPi * f / kFs));
    EXPECT_NEAR(DftMagnitude(h, f), expected, 1e-10 * ref) << "f = " << f;
  }

  // Peak: 1 Hz grid over two ERBs below fr, then a golden-section search around the best point.
  double best = 0.0;
  double bestF = 0.0;
  for (double f = c.fr - 2.0 * erb; f <= c.fr; f += 1.0) {
    const double m = DftMagnitude(h, f);
    if (m > best) {
      best = m;
      bestF = f;
    }
  }
  double lo = bestF - 1.0;
  double hi = bestF + 1.0;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  while (hi - lo > 1e-4) {
    const double x1 = hi - g * (hi - lo);
    const double x2 = lo + g * (hi - lo);
    if (DftMagnitude(h, x1) > DftMagnitude(h, x2)) {
      hi = x2;
    } else {
      lo = x1;
    }
  }
  const double peak = (lo + hi) / 2.0;
  EXPECT_NEAR(peak, c.peak, 0.01);
  EXPECT_LT(peak, p.fp);
  EXPECT_LT(p.fp - peak, 0.16 * erb);
  EXPECT_GT(p.fp - peak, 0.12 * erb);
}

INSTANTIATE_TEST_SUITE_P(CentreFrequencies, PGCPeak, ::testing::ValuesIn(kPeaks),
                         [](const ::testing::TestParamInfo<PeakCase>& info) {
                           return "fr" + std::to_string(static_cast<int>(info.param.fr));
                         });

TEST_F(PGCTest, ImpulseResponseStartAndEnvelope) {
  const std::int16_t height = 3000;
  for (double fr : CentreFrequencies()) {
    SCOPED_TRACE("fr = " + std::to_string(fr));
    PGC p;
    PGCinitiate(p, fr);
    const std::vector<double> h = ImpulseResponse(p, height, 2);

    // The remodulation reads the all-pole outputs of four steps earlier.
    for (std::size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(h[n], 0.0) << "n = " << n;
    }
    // At step 4 the all-pole lines hand back the impulse itself (first output of the
    // low-pass is its input), remodulated by the oscillator after four rotations; empty
    // sections pass their first input through.
    const double scale = 2.0 * p.G * height * p.outGain;
    EXPECT_NEAR(h[4], scale * std::cos(4.0 * p.omega), 1e-13 * std::abs(scale));

    // Envelope, as the largest magnitude per period: it rises to one maximum and then decays
    // (checked down to a thousandth of the maximum), and is gone by the second block.
    const auto period = static_cast<std::size_t>(std::ceil(kFs / fr));
    std::vector<double> env;
    for (std::size_t start = 0; start + period <= kBlock; start += period) {
      env.push_back(*std::max_element(h.begin() + static_cast<std::ptrdiff_t>(start),
                                      h.begin() + static_cast<std::ptrdiff_t>(start + period),
                                      [](double x, double y) { return std::abs(x) < std::abs(y); }));
      env.back() = std::abs(env.back());
    }
    const auto top = static_cast<std::size_t>(std::max_element(env.begin(), env.end()) - env.begin());
    EXPECT_GT(top, 0u);
    for (std::size_t w = 1; w <= top; ++w) {
      EXPECT_GT(env[w], env[w - 1]) << "window " << w;
    }
    for (std::size_t w = top + 1; w < env.size() && env[w - 1] > 1e-3 * env[top]; ++w) {
      EXPECT_LT(env[w], env[w - 1]) << "window " << w;
    }
    double late = 0.0;
    for (std::size_t n = kBlock; n < h.size(); ++n) {
      late = std::max(late, std::abs(h[n]));
    }
    EXPECT_LT(late, 1e-6 * env[top]);
  }
}

// --- synthesis ---------------------------------------------------------------------------

// The synthesis meets an impulse at another oscillator phase than the analysis does. In exact
// arithmetic the phase cancels; in doubles the fourth-order all-pole recursion (poles close to
// 1) amplifies the different roundings to about 1e-11 of the peak. A wrong lag or a wrong
// direction shows as errors of the order of the peak itself.
constexpr double kReversalTolerance = 1e-9;

TEST_F(PGCTest, ZeroBlockGivesNothing) {
  PGC p;
  PGCinitiate(p, 1000.0);
  const std::vector<std::int16_t> zeros(kBlock, 0);
  PGCfiltering(p, zeros);
  EXPECT_TRUE(std::all_of(p.out.begin(), p.out.end(), [](double v) { return v == 0.0; }));

  std::vector<double> acc(kBlock);
  for (std::size_t m = 0; m < kBlock; ++m) {
    acc[m] = 0.25 * static_cast<double>(m) - 100.0;
  }
  const std::vector<double> before = acc;
  SynthesiseAsTheProcessorDoes(p, p.out, acc);
  EXPECT_EQ(acc, before);
}

// The processor brackets every synthesis with save and reload: the analysis must then go on
// exactly as in a filter that never ran a synthesis.
TEST_F(PGCTest, SynthesisBetweenSaveAndReloadLeavesTheAnalysisAlone) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  PGC withSynth;
  PGC plain;
  PGCinitiate(withSynth, 1029.0);
  PGCinitiate(plain, 1029.0);
  std::vector<std::int16_t> block(kBlock);
  std::vector<double> acc(kBlock, 0.0);
  for (int b = 0; b < 4; ++b) {
    for (auto& s : block) {
      s = static_cast<std::int16_t>(sample(rng));
    }
    PGCfiltering(withSynth, block);
    PGCfiltering(plain, block);
    ASSERT_EQ(0, std::memcmp(withSynth.out.data(), plain.out.data(), kBlock * sizeof(double)))
        << "block " << b;
    SynthesiseAsTheProcessorDoes(withSynth, withSynth.out, acc);
    EXPECT_EQ(withSynth.oscRe, plain.oscRe);
    EXPECT_EQ(withSynth.oscIm, plain.oscIm);
  }
  EXPECT_NE(acc[kHalf], 0.0);  // the synthesis did run
}

// The synthesis of block k+1 runs on from the current block into the second half of block k,
// kept in `tail`: an impulse at position p >= H of block k reaches the accumulator of block
// k+1 at m = p - H (acc[m] takes the output produced at input position m - H), and being a
// time-reversed run, the response extends to lower m as the analysis impulse response does
// to later samples.
TEST_F(PGCTest, TailCarriesTheSecondHalfOfThePreviousBlock) {
  const double fr = 1000.0;
  const double height = 500.0;
  PGC analysis;
  PGCinitiate(analysis, fr);
  const std::vector<double> h = ImpulseResponse(analysis, static_cast<std::int16_t>(height), 1);
  double peak = 0.0;
  for (double v : h) {
    peak = std::max(peak, std::abs(v));
  }

  for (std::size_t pos : {kHalf, kHalf + 1, kBlock - 100, kBlock - 1}) {
    SCOPED_TRACE("impulse at " + std::to_string(pos));
    PGC p;
    PGCinitiate(p, fr);
    std::vector<double> in(kBlock, 0.0);
    in[pos] = height;
    std::vector<double> acc0(kBlock, 0.0);
    std::vector<double> acc1(kBlock, 0.0);
    SynthesiseAsTheProcessorDoes(p, in, acc0);
    EXPECT_EQ(p.tail[kBlock - 1 - pos], height);
    const std::vector<double> zeros(kBlock, 0.0);
    SynthesiseAsTheProcessorDoes(p, zeros, acc1);

    const std::size_t m0 = pos - kHalf;  // where the impulse's own step lands
    for (std::size_t m = m0 + 1; m < kBlock; ++m) {
      ASSERT_EQ(acc1[m], 0.0) << "m = " << m;
    }
    double largest = 0.0;
    for (std::size_t t = 0; t <= m0; ++t) {
      EXPECT_NEAR(acc1[m0 - t], h[t], kReversalTolerance * peak) << "t = " << t;
      largest = std::max(largest, std::abs(acc1[m0 - t]));
    }
    if (m0 > 100) {
      EXPECT_GT(largest, 1.0);
    }
  }

  // An impulse in the first half of the block is not carried over.
  PGC p;
  PGCinitiate(p, fr);
  std::vector<double> in(kBlock, 0.0);
  in[kHalf - 1] = height;
  std::vector<double> acc(kBlock, 0.0);
  SynthesiseAsTheProcessorDoes(p, in, acc);
  std::fill(acc.begin(), acc.end(), 0.0);
  const std::vector<double> zeros(kBlock, 0.0);
  SynthesiseAsTheProcessorDoes(p, zeros, acc);
  EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](double v) { return v == 0.0; }));
}

// Within one block the synthesis is the analysis run backwards: an impulse at position p
// gives acc[p + H - t] = h[t] for every t the block still holds.
TEST_F(PGCTest, SynthesisIsTheTimeReversedAnalysis) {
  const double fr = 2231.264;
  const double height = 800.0;
  PGC analysis;
  PGCinitiate(analysis, fr);
  const std::vector<double> h = ImpulseResponse(analysis, static_cast<std::int16_t>(height), 1);
  double peak = 0.0;
  for (double v : h) {
    peak = std::max(peak, std::abs(v));
  }

  // Early enough that the whole response is kept: the outputs of the first H steps (input
  // positions H..N-1) would land past the end of the accumulator and are dropped.
  const std::size_t pos = 300;
  PGC p;
  PGCinitiate(p, fr);
  std::vector<double> in(kBlock, 0.0);
  in[pos] = height;
  std::vector<double> acc(kBlock, 0.0);
  SynthesiseAsTheProcessorDoes(p, in, acc);
  for (std::size_t m = pos + kHalf + 1; m < kBlock; ++m) {
    ASSERT_EQ(acc[m], 0.0) << "m = " << m;
  }
  for (std::size_t t = 0; t <= pos + kHalf; ++t) {
    EXPECT_NEAR(acc[pos + kHalf - t], h[t], kReversalTolerance * peak) << "t = " << t;
  }
}

#ifdef NDEBUG
// Release builds: a block of the wrong length is refused as a whole.
TEST_F(PGCTest, WrongBlockLengthIsRefused) {
  PGC p;
  PGCinitiate(p, 1000.0);
  const std::vector<std::int16_t> shortBlock(100, 1000);
  PGCfiltering(p, shortBlock);
  EXPECT_TRUE(std::all_of(p.out.begin(), p.out.end(), [](double v) { return v == 0.0; }));
  std::vector<double> acc(100, 1.0);
  const std::vector<double> in(100, 1.0);
  PGCsynthFiltering(p, in, acc);
  EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](double v) { return v == 1.0; }));
  EXPECT_EQ(p.oscRe, 1.0);
}
#else
TEST_F(PGCTest, WrongBlockLengthIsRefusedDeathTest) {
  PGC p;
  PGCinitiate(p, 1000.0);
  const std::vector<std::int16_t> shortBlock(100, 1000);
  EXPECT_DEATH(PGCfiltering(p, shortBlock), "");
}
#endif

}  // namespace
