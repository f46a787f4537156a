// The four-lane synthesis kernels against the scalar filter: every lane's look-back, every
// accumulator value, bit for bit, over several blocks, for block lengths whose half is and is
// not a multiple of four, with a spare lane that repeats another lane's filter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "gammachirp/PGC.h"
#include "gammachirp/PGClanes.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The block length the filters are made for, put back when the test ends (also when an
// assertion ends it early).
struct BlockLength {
  std::int32_t saved = CNUMSAMPLESINBUFFER;
  explicit BlockLength(std::size_t n) { CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(n); }
  ~BlockLength() { CNUMSAMPLESINBUFFER = saved; }
  BlockLength(const BlockLength&) = delete;
  BlockLength& operator=(const BlockLength&) = delete;
};

// Two copies of each filter, at the given centre frequencies: one steps on the scalar path, the
// other in the lanes.
template <std::size_t N>
struct FilterPairs {
  std::array<PGC, N> scalar;
  std::array<PGC, N> lanes;
  explicit FilterPairs(const std::array<double, N>& fr) {
    for (std::size_t i = 0; i < N; ++i) {
      PGCinitiate(scalar[i], fr[i]);
      PGCinitiate(lanes[i], fr[i]);
    }
  }
  ~FilterPairs() {
    for (std::size_t i = 0; i < N; ++i) {
      PGCdestroy(scalar[i]);
      PGCdestroy(lanes[i]);
    }
  }
  FilterPairs(const FilterPairs&) = delete;
  FilterPairs& operator=(const FilterPairs&) = delete;
};

// Centre frequencies for a group's four lanes: first, first + step, ...
std::array<double, kPGClanes> LaneFrequencies(double first, double step) {
  std::array<double, kPGClanes> fr{};
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    fr[l] = first + step * static_cast<double>(l);
  }
  return fr;
}

struct LanesCase {
  SimdPath path;
  std::size_t n;
  std::size_t lanes;  // lanes with a channel of their own; the others repeat lane 0
};

class PGClanesSynthesis : public testing::TestWithParam<LanesCase> {};

TEST_P(PGClanesSynthesis, EveryLaneAndEverySumAreTheScalarFilters) {
  const LanesCase c = GetParam();
  if (!SimdPathAvailable(c.path)) {
    GTEST_SKIP() << "this CPU does not run " << SimdPathName(c.path);
  }
  const BlockLength length(c.n);
  const std::size_t n = c.n;
  const std::size_t half = n / 2;
  FilterPairs<kPGClanes> filters(LaneFrequencies(300.0, 1100.0));
  auto& scalar = filters.scalar;
  auto& lanes = filters.lanes;
  std::array<const PGC*, kPGClanes> from{};
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    from[l] = &lanes[l < c.lanes ? l : 0];
  }
  std::vector<double> spare(half * kPGClanes, 0.0);
  PGClaneTails tails;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    tails.from[l] = from[l]->tail.data();
    tails.to[l] = l < c.lanes ? lanes[l].tail.data() : spare.data() + l * half;
  }
  const PGClanesKernels& kernels = PGClanesKernelsFor(c.path);
  std::mt19937 random(static_cast<std::uint32_t>(n * 7 + c.lanes));
  std::uniform_real_distribution<double> value(-3000.0, 3000.0);
  std::vector<double> in(n * kPGClanes);
  std::vector<double> out(n * kPGClanes);
  std::vector<double> perLane(n);
  for (int block = 0; block < 4; ++block) {
    for (double& v : in) {
      v = value(random);
    }
    // The scalar chain's sum: from +0.0 (then the previous contents), channel by channel.
    std::vector<double> expected(n, 0.0);
    std::vector<double> acc(n, 0.0);
    for (std::size_t l = 0; l < c.lanes; ++l) {
      for (std::size_t t = 0; t < n; ++t) {
        perLane[t] = in[kPGClanes * t + l];
      }
      PGCsaveBuffers(scalar[l]);
      PGCsynthFiltering(scalar[l], perLane, expected);
      PGCreloadBuffers(scalar[l]);
    }
    // A spare lane's input is its copy's.
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t l = c.lanes; l < kPGClanes; ++l) {
        in[kPGClanes * t + l] = in[kPGClanes * t];
      }
    }
    PGClaneGroup group;
    PGClanesLoad(group, from);
    kernels.synthFiltering(group, in.data(), tails, n, out.data(), acc.data(), c.lanes);
    for (std::size_t t = 0; t < n; ++t) {
      ASSERT_TRUE(SameBits(acc[t], expected[t]))
          << "block " << block << " sample " << t << ": " << acc[t] << " against " << expected[t];
    }
    for (std::size_t l = 0; l < c.lanes; ++l) {
      for (std::size_t j = 0; j < half; ++j) {
        ASSERT_TRUE(SameBits(lanes[l].tail[j], scalar[l].tail[j]))
            << "block " << block << " lane " << l << " look-back " << j;
      }
    }
  }
}

struct MixedCase {
  SimdPath path;
  std::size_t n;
};

class PGClanesMixed : public testing::TestWithParam<MixedCase> {};

// Two filters analysed and one channel resynthesised in one pass against the scalar filters:
// the analysis outputs, the state the analysis lanes leave (through the next block's analysis on
// the scalar path), the synthesis outputs and the look-back, bit for bit.
TEST_P(PGClanesMixed, AnalysisAndSynthesisLanesAreTheScalarFilters) {
  const MixedCase c = GetParam();
  if (!SimdPathAvailable(c.path)) {
    GTEST_SKIP() << "this CPU does not run " << SimdPathName(c.path);
  }
  const BlockLength length(c.n);
  const std::size_t n = c.n;
  const std::size_t half = n / 2;
  FilterPairs<3> filters({5200.0, 6100.0, 2400.0});  // two analysed, one resynthesised
  auto& scalar = filters.scalar;
  auto& lanes = filters.lanes;
  const PGClanesKernels& kernels = PGClanesKernelsFor(c.path);
  std::mt19937 random(static_cast<std::uint32_t>(n));
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_real_distribution<double> value(-3000.0, 3000.0);
  std::vector<std::int16_t> block(n);
  std::vector<double> samples(n);
  std::vector<double> in(n * kPGClanes);
  std::vector<double> analysed(n * kPGClanes);
  std::vector<double> synthesised(n * kPGClanes);
  std::vector<double> perLane(n);
  for (int b = 0; b < 4; ++b) {
    for (std::size_t t = 0; t < n; ++t) {
      block[t] = static_cast<std::int16_t>(sample(random));
      samples[t] = block[t];
    }
    for (double& v : in) {
      v = value(random);
    }
    PGCfiltering(scalar[0], block);
    PGCfiltering(scalar[1], block);
    for (std::size_t t = 0; t < n; ++t) {
      perLane[t] = in[kPGClanes * t + 2];
    }
    std::vector<double> expected(n, 0.0);
    PGCsaveBuffers(scalar[2]);
    PGCsynthFiltering(scalar[2], perLane, expected);
    PGCreloadBuffers(scalar[2]);

    PGClaneGroup group;
    PGClanesLoad(group, {&lanes[0], &lanes[1], &lanes[2], &lanes[2]});
    kernels.mixedFiltering(group, samples.data(), in.data(), lanes[2].tail.data(), n,
                           analysed.data(), synthesised.data());
    PGClanesStore(group, {&lanes[0], &lanes[1], nullptr, nullptr});
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t l = 0; l < 2; ++l) {
        ASSERT_TRUE(SameBits(analysed[kPGClanes * t + l], scalar[l].out[t]))
            << "block " << b << " analysis lane " << l << " sample " << t;
      }
      ASSERT_TRUE(SameBits(0.0 + synthesised[kPGClanes * t + 2], expected[t]))
          << "block " << b << " synthesis sample " << t;
    }
    for (std::size_t j = 0; j < half; ++j) {
      ASSERT_TRUE(SameBits(lanes[2].tail[j], scalar[2].tail[j])) << "block " << b << " look-back " << j;
    }
  }
  // The analysis lanes left the state the scalar steps leave: the next block comes out the same.
  PGCfiltering(lanes[0], block);
  PGCfiltering(scalar[0], block);
  PGCfiltering(lanes[1], block);
  PGCfiltering(scalar[1], block);
  for (std::size_t l = 0; l < 2; ++l) {
    for (std::size_t t = 0; t < n; ++t) {
      ASSERT_TRUE(SameBits(lanes[l].out[t], scalar[l].out[t])) << "lane " << l << " sample " << t;
    }
  }
}

struct SquaresCase {
  SimdPath path;
  bool equal;  // every section's b2 and a2 the same double, as the designs make them
};

class PGClanesSquares : public testing::TestWithParam<SquaresCase> {};

// The kernels compute b2 w2 and a2 w2 once when every lane's b2 and a2 are the same double,
// and both products otherwise: with the designs' coefficients, and with one lane's b2 moved by
// one unit in the last place (so the products differ and sharing would show), the analysis and
// the synthesis of every lane are the scalar filter's, bit for bit.
TEST_P(PGClanesSquares, BothFormsOfTheSectionAreTheScalarFilters) {
  const SquaresCase c = GetParam();
  if (!SimdPathAvailable(c.path)) {
    GTEST_SKIP() << "this CPU does not run " << SimdPathName(c.path);
  }
  constexpr std::size_t n = 64;
  const BlockLength length(n);
  FilterPairs<kPGClanes> filters(LaneFrequencies(700.0, 1300.0));
  auto& scalar = filters.scalar;
  auto& lanes = filters.lanes;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(SameBits(scalar[l].num[k][1], scalar[l].den[k][1])) << "lane " << l << " section " << k;
    }
  }
  if (!c.equal) {
    for (PGC* p : {&scalar[2], &lanes[2]}) {
      p->num[1][1] = std::nextafter(p->num[1][1], 2.0);
    }
  }
  const std::array<const PGC*, kPGClanes> from = {&lanes[0], &lanes[1], &lanes[2], &lanes[3]};
  const std::array<PGC*, kPGClanes> to = {&lanes[0], &lanes[1], &lanes[2], &lanes[3]};
  PGClaneTails tails;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    tails.from[l] = lanes[l].tail.data();
    tails.to[l] = lanes[l].tail.data();
  }
  const PGClanesKernels& kernels = PGClanesKernelsFor(c.path);
  std::mt19937 random(c.equal ? 11u : 12u);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::int16_t> block(n);
  std::vector<double> samples(n);
  std::vector<double> analysed(n * kPGClanes);
  std::vector<double> out(n * kPGClanes);
  std::vector<double> perLane(n);
  for (int b = 0; b < 3; ++b) {
    for (std::size_t t = 0; t < n; ++t) {
      block[t] = static_cast<std::int16_t>(sample(random));
      samples[t] = block[t];
    }
    PGClaneGroup group;
    PGClanesLoad(group, from);
    EXPECT_EQ(group.sharedSquares, c.equal);
    kernels.filtering(group, samples.data(), n, analysed.data());
    PGClanesStore(group, to);
    for (std::size_t l = 0; l < kPGClanes; ++l) {
      PGCfiltering(scalar[l], block);
      for (std::size_t t = 0; t < n; ++t) {
        ASSERT_TRUE(SameBits(analysed[kPGClanes * t + l], scalar[l].out[t]))
            << "block " << b << " analysis lane " << l << " sample " << t;
      }
    }
    // The synthesis of what each lane analysed, from the state the analysis left, summed in
    // lane order.
    std::vector<double> expected(n, 0.0);
    for (std::size_t l = 0; l < kPGClanes; ++l) {
      PGCsaveBuffers(scalar[l]);
      PGCsynthFiltering(scalar[l], scalar[l].out, expected);
      PGCreloadBuffers(scalar[l]);
    }
    std::vector<double> acc(n, 0.0);
    PGClanesLoad(group, from);
    kernels.synthFiltering(group, analysed.data(), tails, n, out.data(), acc.data(), kPGClanes);
    for (std::size_t t = 0; t < n; ++t) {
      ASSERT_TRUE(SameBits(acc[t], expected[t])) << "block " << b << " synthesis sample " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EqualAndUnequal, PGClanesSquares,
                         testing::Values(SquaresCase{SimdPath::baseline, true},
                                         SquaresCase{SimdPath::baseline, false},
                                         SquaresCase{SimdPath::avx2, true},
                                         SquaresCase{SimdPath::avx2, false}));

INSTANTIATE_TEST_SUITE_P(BlockLengths, PGClanesMixed,
                         testing::Values(MixedCase{SimdPath::baseline, 8},
                                         MixedCase{SimdPath::baseline, 12},
                                         MixedCase{SimdPath::baseline, 2044},
                                         MixedCase{SimdPath::baseline, 2048},
                                         MixedCase{SimdPath::avx2, 8}, MixedCase{SimdPath::avx2, 12},
                                         MixedCase{SimdPath::avx2, 2044},
                                         MixedCase{SimdPath::avx2, 2048}));

INSTANTIATE_TEST_SUITE_P(
    BlockLengthsAndLanes, PGClanesSynthesis,
    testing::Values(LanesCase{SimdPath::baseline, 8, 4}, LanesCase{SimdPath::baseline, 12, 4},
                    LanesCase{SimdPath::baseline, 20, 3}, LanesCase{SimdPath::baseline, 2048, 1},
                    LanesCase{SimdPath::baseline, 2044, 2}, LanesCase{SimdPath::avx2, 8, 4},
                    LanesCase{SimdPath::avx2, 12, 4}, LanesCase{SimdPath::avx2, 20, 3},
                    LanesCase{SimdPath::avx2, 2048, 1}, LanesCase{SimdPath::avx2, 2044, 2},
                    LanesCase{SimdPath::avx2, 2048, 4}));

}  // namespace
