// The conversions of live input against the mathematics of a sine: a 1 kHz tone through each
// rate pair must come out as a 1 kHz tone of the same amplitude (a least-squares fit of sine and
// cosine at 1 kHz at the output rate, the residual left by the fit bounding what the converter
// added), the channels of a stereo microphone must mix to their mean, and equal rates must pass
// every sample unchanged.
#include "live/LiveConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kTone = 1000.0;
constexpr std::size_t kPiece = 256;  // samples per call, as the live loop feeds it

struct Fit {
  double amplitude = 0;
  double residualRms = 0;
};

// Fits a sin(w n) + b cos(w n) over x[from, to) and reports the amplitude and what is left.
Fit fitTone(const std::vector<float>& x, double rate, std::size_t from, std::size_t to) {
  const double w = 2.0 * std::numbers::pi * kTone / rate;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double s = std::sin(w * static_cast<double>(n)), c = std::cos(w * static_cast<double>(n));
    ss += s * s; cc += c * c; sc += s * c; xs += x[n] * s; xc += x[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double e = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double r = x[n] - a * std::sin(w * static_cast<double>(n)) - b * std::cos(w * static_cast<double>(n));
    e += r * r;
  }
  return {std::hypot(a, b), std::sqrt(e / static_cast<double>(to - from))};
}

std::vector<float> convert(LiveConverter& c, const std::vector<float>& in) {
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, in.size() - at);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, c.in.begin());
    const std::size_t made = LiveConverterRun(c, n);
    out.insert(out.end(), c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(made));
  }
  return out;
}

struct RateCase {
  const char* name;
  double from;
  double to;
};

class LiveConvertRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(LiveConvertRates, ToneKeepsItsFrequencyAndAmplitude) {
  const RateCase& rc = GetParam();
  LiveConverter c;
  std::string reason;
  ASSERT_TRUE(LiveConverterInitiate(c, rc.from, rc.to, kPiece, reason)) << reason;
  const double amplitude = 0.5;
  std::vector<float> in(static_cast<std::size_t>(rc.from));  // one second
  for (std::size_t n = 0; n < in.size(); ++n) {
    in[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(n) / rc.from));
  }
  // The delay announced before anything is converted (what the program tells at start) is the
  // lag the output shows, within the rise and fall of soxr's chunks (20 ms), and is not zero.
  const double delay = LiveConverterDelay(c, rc.to);
  const std::vector<float> out = convert(c, in);
  const double lag = (static_cast<double>(in.size()) * rc.to / rc.from - static_cast<double>(out.size())) / rc.to;
  EXPECT_GT(delay, 0.0);
  EXPECT_NEAR(lag, delay, 0.020);
  ASSERT_GT(out.size(), 8000U);
  // Away from the start-up of the filter; the fit's phase absorbs the delay.
  const Fit fit = fitTone(out, rc.to, 4000, out.size());
  EXPECT_NEAR(fit.amplitude, amplitude, amplitude * 1e-3);  // 0.01 dB
  EXPECT_LT(fit.residualRms, amplitude * 1e-4);             // 80 dB below the tone
}

INSTANTIATE_TEST_SUITE_P(Pairs, LiveConvertRates,
                         ::testing::Values(RateCase{"in_48000", 48000, 32000}, RateCase{"in_44100", 44100, 32000},
                                           RateCase{"out_48000", 32000, 48000}, RateCase{"out_44100", 32000, 44100},
                                           RateCase{"in_16000", 16000, 32000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LiveConvert, EqualRatesPassEverySampleAndHaveNoDelay) {
  LiveConverter c;
  std::string reason;
  ASSERT_TRUE(LiveConverterInitiate(c, 32000, 32000, kPiece, reason));
  std::vector<float> in(1000);
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(n % 97) / 97.0F - 0.5F;
  EXPECT_EQ(convert(c, in), in);
  EXPECT_EQ(LiveConverterDelay(c, 32000), 0.0);
}

TEST(LiveConvert, ChannelsMixToTheirMeanAndMonoSpreadsToEachChannel) {
  // Frames of 1, 2 and 3 channels; the means worked out by hand, in units of 1/32768.
  const std::vector<std::int16_t> stereo{1000, 3000, -32768, 32767, 16384, -16384};
  std::vector<float> mono(3);
  LiveMixToMono(stereo, 2, mono);
  EXPECT_FLOAT_EQ(mono[0], 2000.0F / 32768.0F);
  EXPECT_FLOAT_EQ(mono[1], -0.5F / 32768.0F);
  EXPECT_FLOAT_EQ(mono[2], 0.0F);
  const std::vector<std::int16_t> three{300, 600, 900};
  std::vector<float> one(1);
  LiveMixToMono(three, 3, one);
  EXPECT_FLOAT_EQ(one[0], 600.0F / 32768.0F);

  // Out: x 32768, rounded half away from zero, saturated; the same sample in every channel.
  const std::vector<float> out{0.25F, -1.5F, 2.5F / 32768.0F, 1.0F};
  std::vector<std::int16_t> frames(8);
  LiveSpreadFromMono(out, 2, frames);
  EXPECT_EQ(frames, (std::vector<std::int16_t>{8192, 8192, -32768, -32768, 3, 3, 32767, 32767}));
}

}  // namespace
