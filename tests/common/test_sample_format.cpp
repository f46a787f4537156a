// The output rule on whole blocks (SampleSaturateTruncateBlock, SampleScaleBlock,
// SampleScaleClips) against the rule written out here another way: truncate toward zero, then
// limit to the 16-bit range; clipped when the limit changed the truncated value; not a number
// gives 0 and never counts. Every edge value sits at every position of blocks of every length
// up to a few vectors, so both the vector steps and the tail see each one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/SampleFormat.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::int16_t Expected(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  const double t = std::trunc(v);
  return static_cast<std::int16_t>(t > 32767.0 ? 32767.0 : (t < -32768.0 ? -32768.0 : t));
}

bool ExpectedClipped(double v) {
  const double t = std::trunc(v);
  return !std::isnan(v) && (t > 32767.0 || t < -32768.0);
}

const std::vector<double>& EdgeValues() {
  static const std::vector<double> values = [] {
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.9999999999999999,
                             -0.9999999999999999, 4.9e-324, -4.9e-324, 32766.5, 32767.0, 32767.5,
                             32768.0, 32768.5, 32769.0, -32767.5, -32768.0, -32768.5, -32769.0,
                             -32769.5, 65535.5, -65536.5, 2147483647.0, 2147483648.0,
                             -2147483648.0, -2147483649.0, 4294967296.5, 1e300, -1e300, kInf,
                             -kInf, kNaN, -kNaN};
    // One step of the double either side of each limit.
    for (const double limit : {32767.0, 32768.0, -32768.0, -32769.0}) {
      v.push_back(std::nextafter(limit, kInf));
      v.push_back(std::nextafter(limit, -kInf));
    }
    return v;
  }();
  return values;
}

void CheckBlock(const std::vector<double>& in) {
  std::vector<std::int16_t> out(in.size() + 1, 0x5555);
  const std::uint64_t clipped = SampleSaturateTruncateBlock(in.data(), out.data(), in.size());
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i], Expected(in[i])) << "value " << in[i] << " at " << i << " of " << in.size();
    expected += ExpectedClipped(in[i]) ? 1 : 0;
  }
  EXPECT_EQ(out[in.size()], 0x5555) << "written past the end, length " << in.size();
  EXPECT_EQ(clipped, expected) << "length " << in.size();
}

TEST(SampleBlock, EveryEdgeValueAtEveryPositionOfShortBlocks) {
  for (const double edge : EdgeValues()) {
    for (std::size_t n = 1; n <= 27; ++n) {
      for (std::size_t at = 0; at < n; ++at) {
        // The others alternate between a clipped value and a plain one, so a count or a value
        // taken from the wrong position shows.
        std::vector<double> in(n);
        for (std::size_t i = 0; i < n; ++i) {
          in[i] = i % 3 == 0 ? 40000.5 : -123.75;
        }
        in[at] = edge;
        CheckBlock(in);
      }
    }
  }
  CheckBlock({});
}

TEST(SampleBlock, NoiseAcrossTheLimitsWithHalvesAndZeros) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-70000.0, 70000.0);
  std::vector<double> in(100003);
  const std::vector<double>& edges = EdgeValues();
  for (std::size_t i = 0; i < in.size(); ++i) {
    switch (rng() % 4) {
      case 0: in[i] = wide(rng); break;
      case 1: in[i] = std::floor(wide(rng)) + 0.5; break;
      case 2: in[i] = edges[rng() % edges.size()]; break;
      default: in[i] = static_cast<double>(static_cast<std::int32_t>(rng() % 65539) - 32769); break;
    }
  }
  CheckBlock(in);
}

TEST(SampleBlock, VolumeOnEverySixteenBitSample) {
  std::vector<std::int16_t> all;
  for (std::int32_t s = -32768; s <= 32767; ++s) {
    all.push_back(static_cast<std::int16_t>(s));
  }
  for (const float volume : {1.0F, 4.0F, 0.5F, -1.0F, -4.0F, 0.0F, 1.0000001F, 0.99999994F,
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<std::int16_t> out(all.size());
    const std::uint64_t clipped = SampleScaleBlock(all.data(), out.data(), all.size(), volume);
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const double p = static_cast<double>(all[i]) * static_cast<double>(volume);
      ASSERT_EQ(out[i], Expected(p)) << "sample " << all[i] << " volume " << volume;
      expected += ExpectedClipped(p) ? 1 : 0;
    }
    EXPECT_EQ(clipped, expected) << "volume " << volume;
    EXPECT_EQ(SampleScaleClips(all.data(), all.size(), volume), expected) << "volume " << volume;
    // In place gives the same.
    std::vector<std::int16_t> inPlace = all;
    EXPECT_EQ(SampleScaleBlock(inPlace.data(), inPlace.data(), inPlace.size(), volume), expected);
    EXPECT_EQ(inPlace, out) << "volume " << volume;
  }
}

TEST(SampleBlock, WidenedSamplesAreExactAtEveryLength) {
  std::vector<std::int16_t> all;
  for (std::int32_t s = -32768; s <= 32767; ++s) {
    all.push_back(static_cast<std::int16_t>(s));
  }
  std::vector<double> out(all.size());
  SampleWidenBlock(all.data(), out.data(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<double>(static_cast<std::int32_t>(i) - 32768));
  }
  for (std::size_t n = 0; n <= 19; ++n) {
    std::vector<double> shortOut(n + 1, -1.5);
    SampleWidenBlock(all.data() + 32760, shortOut.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(shortOut[i], static_cast<double>(all[32760 + i])) << i << " of " << n;
    }
    EXPECT_EQ(shortOut[n], -1.5) << "written past the end, length " << n;
  }
}

}  // namespace
