// The ring between an audio thread and the processing thread: what goes in comes out, in order,
// never more than fits, across the wrap of the storage and of the counters; and a writer and a
// reader on two threads hand over a long numbered sequence without losing, repeating or
// reordering a sample.
#include "platform/SampleRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

namespace {

struct RingCase {
  const char* name;
  std::size_t asked;     // capacity asked for
  std::size_t capacity;  // the power of two it must become
  std::size_t step;      // samples written and read per round
};

class SampleRingCases : public ::testing::TestWithParam<RingCase> {};

TEST_P(SampleRingCases, FillsToCapacityAndReadsBackInOrderAcrossTheWrap) {
  const RingCase& c = GetParam();
  SampleRing ring;
  SampleRingInitiate(ring, c.asked);
  ASSERT_EQ(ring.capacity, c.capacity);
  std::int16_t next = 0;
  std::int16_t expected = 0;
  std::vector<std::int16_t> in(c.capacity + 3);
  std::vector<std::int16_t> out(c.capacity + 3);
  // Enough rounds to wrap the storage several times at every phase of the step.
  for (int round = 0; round < 5 * static_cast<int>(c.capacity); ++round) {
    for (std::size_t i = 0; i < c.step; ++i) in[i] = next++;
    ASSERT_EQ(SampleRingWrite(ring, std::span(in.data(), c.step)), c.step);
    ASSERT_EQ(SampleRingReadable(ring), c.step);
    ASSERT_EQ(SampleRingRead(ring, std::span(out.data(), c.step)), c.step);
    for (std::size_t i = 0; i < c.step; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
  }
  // Full: a write takes only what fits, a read of more than is there takes what is there.
  std::iota(in.begin(), in.end(), std::int16_t{0});
  EXPECT_EQ(SampleRingWrite(ring, in), c.capacity);
  EXPECT_EQ(SampleRingWritable(ring), 0U);
  EXPECT_EQ(SampleRingWrite(ring, std::span(in.data(), 1)), 0U);
  EXPECT_EQ(SampleRingRead(ring, out), c.capacity);
  for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(out[i], in[i]);
  EXPECT_EQ(SampleRingRead(ring, out), 0U);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SampleRingCases,
                         ::testing::Values(RingCase{"one", 1, 1, 1}, RingCase{"exact", 8, 8, 3},
                                           RingCase{"rounded_up", 9, 16, 5},
                                           RingCase{"whole_ring_steps", 16, 16, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleRing, CountersWrappingAroundTheirRangeChangeNothing) {
  SampleRing ring;
  SampleRingInitiate(ring, 8);
  const std::size_t nearEnd = std::numeric_limits<std::size_t>::max() - 5;
  ring.writeCount.store(nearEnd);
  ring.readCount.store(nearEnd);
  const std::vector<std::int16_t> in{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::int16_t> out(8);
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(SampleRingWrite(ring, in), 8U);
    ASSERT_EQ(SampleRingRead(ring, out), 8U);
    ASSERT_EQ(out, in);
  }
}

// Two threads as in a live run: the writer appends pieces of uneven sizes and retries what did
// not fit, the reader takes uneven pieces; the sequence must arrive whole. Bounded by the count
// of samples, not by time.
TEST(SampleRing, TwoThreadsHandOverEverySampleInOrder) {
  SampleRing ring;
  SampleRingInitiate(ring, 64);
  constexpr std::uint32_t kTotal = 2'000'000;
  std::thread writer([&ring] {
    std::vector<std::int16_t> piece(37);
    std::uint32_t sent = 0;
    std::size_t size = 1;
    while (sent < kTotal) {
      const std::size_t n = std::min<std::size_t>(size, kTotal - sent);
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::int16_t>(sent + i);
      std::size_t done = 0;
      while (done < n) {
        done += SampleRingWrite(ring, std::span<const std::int16_t>(piece.data() + done, n - done));
        if (done < n) std::this_thread::yield();
      }
      sent += static_cast<std::uint32_t>(n);
      size = size % 37 + 1;
    }
  });
  std::vector<std::int16_t> piece(29);
  std::uint32_t received = 0;
  std::size_t size = 1;
  std::uint32_t wrong = 0;
  while (received < kTotal) {
    const std::size_t n = SampleRingRead(ring, std::span(piece.data(), size));
    for (std::size_t i = 0; i < n; ++i) {
      wrong += piece[i] != static_cast<std::int16_t>(received + i) ? 1 : 0;
    }
    received += static_cast<std::uint32_t>(n);
    if (n == 0) std::this_thread::yield();
    size = size % 29 + 1;
  }
  writer.join();
  EXPECT_EQ(wrong, 0U);
  EXPECT_EQ(SampleRingReadable(ring), 0U);
}

}  // namespace
