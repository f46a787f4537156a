// Allocation behaviour of the delay lines and the gammachirp filter: what a failed allocation
// leaves behind, and that the per-sample paths allocate nothing. The global operator new of
// this program counts calls and can be told to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/Globals.h"
#include "gammachirp/CyclicBuffer.h"
#include "gammachirp/PGC.h"

namespace {

std::atomic<long> gNewCalls{0};
std::atomic<long> gFailAt{-1};  // fail the call whose count reaches this value; -1: never

// Make the `k`-th allocation from now (k = 1: the next one) throw std::bad_alloc.
void FailAllocation(long k) { gFailAt = gNewCalls.load() + k; }
void Disarm() { gFailAt = -1; }

}  // namespace

void* operator new(std::size_t size) {
  const long call = ++gNewCalls;
  if (call == gFailAt.load()) {
    gFailAt = -1;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Kept out of line: inlined into a caller, GCC would see free() applied to what operator new
// returned and warn about a mismatch that the replacement pair does not have.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::int32_t kN = 2048;

class Allocation : public ::testing::Test {
 protected:
  void SetUp() override {
    CNUMSAMPLESINBUFFER = kN;
    CTS = 1.0 / 32000.0;
  }
  void TearDown() override { Disarm(); }
};

TEST_F(Allocation, FailedDelayLineIsLeftEmpty) {
  for (long which : {1, 2}) {  // the values, or the shadow copy
    SCOPED_TRACE(which);
    CyclicBuffer cb;
    CBinitiate(cb, 8);
    CBwrite(cb, 4.0);
    bool threw = false;
    FailAllocation(which);
    try {
      CBinitiate(cb, 16);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Disarm();
    EXPECT_TRUE(threw);
    EXPECT_EQ(cb.length, 0);
    EXPECT_TRUE(cb.values.empty());
    EXPECT_TRUE(cb.savedValues.empty());
    CBwrite(cb, 1.0);
    double d = -1.0;
    CBread(cb, &d);
    EXPECT_EQ(d, 0.0);
    CBinitiate(cb, 16);  // usable again once an allocation succeeds
    EXPECT_EQ(cb.length, 16);
    CBdestroy(cb);
  }
}

TEST_F(Allocation, FailedFilterIsInert) {
  const std::vector<std::int16_t> block(kN, 1000);
  for (long which : {1, 2}) {  // `out`, or `tail`
    SCOPED_TRACE(which);
    PGC p;
    PGCinitiate(p, 1000.0);
    bool threw = false;
    FailAllocation(which);
    try {
      PGCinitiate(p, 2000.0);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Disarm();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(p.out.empty());
    EXPECT_TRUE(p.tail.empty());

    PGCfiltering(p, block);
    EXPECT_TRUE(p.out.empty());
    const std::vector<double> in(kN, 1.0);
    std::vector<double> acc(kN, 2.0);
    PGCsaveBuffers(p);
    PGCsynthFiltering(p, in, acc);
    PGCreloadBuffers(p);
    EXPECT_EQ(acc, std::vector<double>(kN, 2.0));

    PGCinitiate(p, 2000.0);  // usable again once the allocations succeed
    PGCfiltering(p, block);
    EXPECT_NE(p.out[100], 0.0);
    PGCdestroy(p);
    EXPECT_TRUE(p.out.empty());
    EXPECT_TRUE(p.tail.empty());
  }
}

TEST_F(Allocation, BlockProcessingAllocatesNothing) {
  PGC p;
  PGCinitiate(p, 1000.0);
  std::vector<std::int16_t> block(kN);
  std::vector<double> acc(kN, 0.0);
  for (std::size_t n = 0; n < block.size(); ++n) {
    block[n] = static_cast<std::int16_t>(static_cast<int>((n * 7919) % 20001) - 10000);
  }
  const long before = gNewCalls.load();
  for (int b = 0; b < 3; ++b) {
    PGCfiltering(p, block);
    PGCsaveBuffers(p);
    PGCsynthFiltering(p, p.out, acc);
    PGCreloadBuffers(p);
  }
  const long calls = gNewCalls.load() - before;
  EXPECT_EQ(calls, 0);
  EXPECT_NE(acc[kN / 2], 0.0);
  PGCdestroy(p);
}

}  // namespace
