// The four-lane synthesis kernels against the scalar filter: every lane's look-back, every
// accumulator value, bit for bit, over several blocks, for block lengths whose half is and is
// not a multiple of four, with a spare lane that repeats another lane's filter.
#include <gtest/gtest.h>

#include <array>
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
  const std::int32_t savedN = CNUMSAMPLESINBUFFER;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(c.n);
  const std::size_t n = c.n;
  const std::size_t half = n / 2;
  // Two copies of each filter: one steps on the scalar path, one in the lanes.
  std::array<PGC, kPGClanes> scalar;
  std::array<PGC, kPGClanes> lanes;
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    const double fr = 300.0 + 1100.0 * static_cast<double>(l);
    PGCinitiate(scalar[l], fr);
    PGCinitiate(lanes[l], fr);
  }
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
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    PGCdestroy(scalar[l]);
    PGCdestroy(lanes[l]);
  }
  CNUMSAMPLESINBUFFER = savedN;
}

INSTANTIATE_TEST_SUITE_P(
    BlockLengthsAndLanes, PGClanesSynthesis,
    testing::Values(LanesCase{SimdPath::baseline, 8, 4}, LanesCase{SimdPath::baseline, 12, 4},
                    LanesCase{SimdPath::baseline, 20, 3}, LanesCase{SimdPath::baseline, 2048, 1},
                    LanesCase{SimdPath::baseline, 2044, 2}, LanesCase{SimdPath::avx2, 8, 4},
                    LanesCase{SimdPath::avx2, 12, 4}, LanesCase{SimdPath::avx2, 20, 3},
                    LanesCase{SimdPath::avx2, 2048, 1}, LanesCase{SimdPath::avx2, 2044, 2},
                    LanesCase{SimdPath::avx2, 2048, 4}));

}  // namespace
