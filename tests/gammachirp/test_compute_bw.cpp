// The auditory bandwidth model against values worked out from its formula independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "common/Globals.h"
#include "gammachirp/ComputeBw.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct BwCase {
  std::int32_t rfs;
  std::int32_t hl;
  double f;
  double expected;  // NaN: the result must be NaN
};

// Expected values computed once, outside this code base, with Python's math.pow:
//   k = 1 (RFS off); k = 3.8 / 10^(0.01 hl) at f >= 500; k = 2.7 / 10^(0.01 hl (1 - (f/1000 - 0.5)^2 / 1.23))
//   below; result k * 24.7 * (1 + 0.00437 f).
constexpr BwCase kCases[] = {
    // RFS off: the normal ERB whatever the hearing loss.
    {0, -10, 0.0, 24.7}, {0, -10, 499.9, 78.65870609999999}, {0, -10, 500.0, 78.6695},
    {0, -10, 4000.0, 456.456}, {0, -10, kNaN, kNaN},
    {0, 0, 0.0, 24.7}, {0, 0, 499.9, 78.65870609999999}, {0, 0, 500.0, 78.6695},
    {0, 0, 4000.0, 456.456}, {0, 0, kNaN, kNaN},
    {0, 57, 0.0, 24.7}, {0, 57, 499.9, 78.65870609999999}, {0, 57, 500.0, 78.6695},
    {0, 57, 4000.0, 456.456}, {0, 57, kNaN, kNaN},
    {0, 58, 0.0, 24.7}, {0, 58, 499.9, 78.65870609999999}, {0, 58, 500.0, 78.6695},
    {0, 58, 4000.0, 456.456}, {0, 58, kNaN, kNaN},
    // RFS on: a negative loss narrows, 0 keeps the ERB, 57 widens by the formula, 58 by the
    // fixed factors 2.7 (below 500 Hz) and 3.8 (from 500 Hz on).
    {1, -10, 0.0, 20.55995484551487}, {1, -10, 499.9, 62.48083127907445},
    {1, -10, 500.0, 62.48940506164186}, {1, -10, 4000.0, 362.5758887093066}, {1, -10, kNaN, kNaN},
    {1, 0, 0.0, 24.7}, {1, 0, 499.9, 78.65870609999999}, {1, 0, 500.0, 78.6695},
    {1, 0, 4000.0, 456.456}, {1, 0, kNaN, kNaN},
    {1, 57, 0.0, 70.28186780061066}, {1, 57, 499.9, 292.24480079510374},
    {1, 57, 500.0, 292.2849070546002}, {1, 57, 4000.0, 1695.89484532779}, {1, 57, kNaN, kNaN},
    {1, 58, 0.0, 66.69}, {1, 58, 499.9, 212.37850647}, {1, 58, 500.0, 298.9441},
    {1, 58, 4000.0, 1734.5328}, {1, 58, kNaN, kNaN},
};

void PrintTo(const BwCase& c, std::ostream* os) {
  *os << "RFS " << c.rfs << ", hl " << c.hl << ", f " << c.f;
}

class ComputeBwTable : public ::testing::TestWithParam<BwCase> {};

TEST_P(ComputeBwTable, MatchesFormula) {
  const BwCase& c = GetParam();
  const double got = ComputeBw(c.rfs, c.hl, c.f);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_NEAR(got, c.expected, 1e-14 * c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(RfsHlF, ComputeBwTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BwCase>& info) {
                           const BwCase& c = info.param;
                           // Appended piece by piece: GCC 12 at -O3 reports a false
                           // -Wrestrict overlap inside `"literal" + std::string`.
                           std::string name = "rfs";
                           name += std::to_string(c.rfs);
                           name += "_hl";
                           if (c.hl < 0) name += 'm';
                           name += std::to_string(c.hl < 0 ? -c.hl : c.hl);
                           name += "_f";
                           name += std::isnan(c.f) ? std::string("NaN")
                                                   : std::to_string(static_cast<int>(c.f * 10));
                           return name;
                         });

// Any non-zero RFS counts as on.
TEST(ComputeBw, AnyNonZeroRfsIsOn) {
  EXPECT_NEAR(ComputeBw(-3, 58, 4000.0), 1734.5328, 1e-14 * 1734.5328);
}

}  // namespace
