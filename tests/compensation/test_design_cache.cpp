// Remembered designs: a record redesigned through the cache equals, field for field, one
// redesigned by HPACsetHL, along a sequence that hits, misses and replaces entries, switches
// RFS and forces a redesign.
#include <gtest/gtest.h>

#include <memory>

#include "compensation/HPACdesignCache.h"

namespace {

struct Step {
  std::int32_t hl;
  std::int32_t hlLev;
  std::int32_t rfs;
};

void ExpectSameDesign(const HPAC& a, const HPAC& b, std::size_t step) {
  EXPECT_EQ(a.HL, b.HL) << step;
  EXPECT_EQ(a.HLlev, b.HLlev) << step;
  EXPECT_EQ(a.numTable, b.numTable) << step;
  EXPECT_EQ(a.denTable, b.denTable) << step;
  EXPECT_EQ(a.gainTable, b.gainTable) << step;
  EXPECT_EQ(a.numLev, b.numLev) << step;
  EXPECT_EQ(a.denLev, b.denLev) << step;
  EXPECT_EQ(a.gainLev, b.gainLev) << step;
  EXPECT_EQ(a.bwLev, b.bwLev) << step;
}

TEST(HPACdesignCache, GivesTheDesignsOfHPACsetHL) {
  auto ones = std::make_unique<GainMatrix>();
  for (auto& row : *ones) row.fill(1.0);
  // A low channel (strong decimation) and a high one (none).
  for (const auto& [fp, fpNext] : {std::pair{90.0, 130.0}, std::pair{6500.0, 7500.0}}) {
    HPAC plain;
    HPAC cached;
    HPACinitiate(plain, *ones, fp, fpNext);
    HPACinitiate(cached, *ones, fp, fpNext);
    HPACdesignCache cache;
    HPACdesignCacheInitiate(cache);
    const Step steps[] = {
        {30, 31, 1}, {31, 30, 1}, {30, 31, 1}, {31, 30, 1},  // back and forth: hits
        {30, 31, 0}, {30, 31, 1},                            // same loss, other RFS
        {10, 20, 1}, {20, 10, 1}, {40, 50, 1}, {57, 57, 1},  // more than the cache holds
        {30, 31, 1}, {-1, -1, 0}, {30, 31, 0}, {0, 0, 1},    // replaced entries, forced redesign
    };
    std::size_t k = 0;
    for (const Step& s : steps) {
      HPACsetHL(plain, s.hl, s.hlLev, s.rfs);
      HPACsetHLcached(cached, cache, s.hl, s.hlLev, s.rfs);
      ExpectSameDesign(cached, plain, k++);
    }
  }
}

// The scalar chain designs the same records directly (a processor may change path between
// blocks): tables changed outside the cache since it last designed them are never remembered
// under the key of the design they replaced, and going back to that loss designs it anew.
TEST(HPACdesignCache, TablesChangedOutsideItAreNotRememberedAsItsOwn) {
  auto ones = std::make_unique<GainMatrix>();
  for (auto& row : *ones) row.fill(1.0);
  HPAC plain;
  HPAC cached;
  HPACinitiate(plain, *ones, 1200.0, 1350.0);
  HPACinitiate(cached, *ones, 1200.0, 1350.0);
  HPACdesignCache cache;
  HPACdesignCacheInitiate(cache);
  const Step through[] = {{30, 30, 1}, {40, 40, 1}, {50, 50, 1}, {30, 30, 1}, {40, 40, 1},
                          {50, 50, 1}, {-1, -1, 1}, {50, 50, 1}};
  std::size_t k = 0;
  for (const Step& s : through) {
    HPACsetHL(plain, s.hl, s.hlLev, s.rfs);
    if (k % 3 == 1) {
      // Past the cache, as the scalar chain does.
      HPACsetHL(cached, s.hl, s.hlLev, s.rfs);
    } else {
      HPACsetHLcached(cached, cache, s.hl, s.hlLev, s.rfs);
    }
    ExpectSameDesign(cached, plain, k++);
  }
}

}  // namespace
