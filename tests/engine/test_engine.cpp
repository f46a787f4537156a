// The block engine's order: which frames reach the processor in which block, what is played or
// written, at the lengths the end-of-file rules name. The processing is a stand-in that records
// each block and adds 1 to every sample, so that what a buffer still holds from an earlier block
// (processed output, not input) can be told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "engine/Engine.h"

namespace {

constexpr std::size_t kN = 2048;
constexpr std::size_t kDelay = kN / 2;

using Block = std::vector<std::int16_t>;

struct Trace {
  std::vector<Block> seen;      // every block as it reached the processor
  std::vector<std::int16_t> out;  // push: what was written; pull: what was played, unscaled
};

void Tag(void* user, std::span<std::int16_t> block) {
  static_cast<Trace*>(user)->seen.emplace_back(block.begin(), block.end());
  for (std::int16_t& s : block) s = static_cast<std::int16_t>(s + 1);
}

int Collect(void* user, std::span<const std::int16_t> frames) {
  auto& out = static_cast<Trace*>(user)->out;
  out.insert(out.end(), frames.begin(), frames.end());
  return 0;
}

struct Source {
  const std::vector<std::int16_t>* input;
};

int ReadFrom(void* user, std::int64_t start, std::span<std::int16_t> dest, std::uint32_t* frames) {
  const auto& in = *static_cast<Source*>(user)->input;
  const std::size_t from = std::min(static_cast<std::size_t>(start), in.size());
  const std::size_t count = std::min(dest.size(), in.size() - from);
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), count, dest.begin());
  *frames = static_cast<std::uint32_t>(count);
  return 0;
}

std::vector<std::int16_t> Input(std::size_t frames) {
  std::vector<std::int16_t> v(frames);
  for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<std::int16_t>((i * 7) % 20011 - 10000);
  return v;
}

// The player's use: three buffers primed in turn, then each buffer the queue hands back (first
// in, first out) is filled again, until none is in circulation.
Trace Pull(const std::vector<std::int16_t>& input) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  Trace run;
  Source source{&input};
  Engine e;
  e.process = Tag;
  e.processUser = &run;
  e.read = ReadFrom;
  e.readUser = &source;
  EngineInitiate(e);
  std::array<Block, kEngineBuffers> buffers;
  for (Block& b : buffers) b.assign(kN, 0);
  std::deque<std::size_t> queued;
  auto fill = [&](std::size_t b) {
    const EngineBlockResult r = EngineRunBlock(e, buffers[b]);
    EXPECT_NE(r.verdict, EngineVerdict::error);
    if (r.verdict == EngineVerdict::play) {
      EXPECT_EQ(r.frames, kN);
      queued.push_back(b);
      run.out.insert(run.out.end(), buffers[b].begin(), buffers[b].end());
    }
  };
  for (std::size_t b = 0; b < kEngineBuffers; ++b) fill(b);
  while (!queued.empty()) {
    const std::size_t b = queued.front();
    queued.pop_front();
    fill(b);
  }
  return run;
}

// The renderer's use, the input pushed in the given pieces.
Trace Push(const std::vector<std::int16_t>& input, EngineOrder order, const std::vector<std::size_t>& pieces) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  Trace run;
  Engine e;
  e.process = Tag;
  e.processUser = &run;
  e.write = Collect;
  e.writeUser = &run;
  e.order = order;
  EngineInitiate(e);
  std::size_t at = 0;
  for (const std::size_t p : pieces) {
    EXPECT_EQ(EnginePush(e, std::span(input).subspan(at, p)), 0);
    at += p;
  }
  EXPECT_EQ(at, input.size());
  EXPECT_EQ(EngineFinish(e), 0);
  EXPECT_EQ(EngineFinish(e), -1);  // once only
  return run;
}

// What the output stage makes of a tagged sample: (x + 1) x 4, saturated.
std::int16_t Played(std::int16_t x) {
  return static_cast<std::int16_t>(std::clamp((x + 1) * 4, -32768, 32767));
}

// The final short block as it reaches the processor in buffer `b`: the last r input frames,
// then what the buffer still holds: the processed block k' = the last whole block that went
// through b, or zeros when none did.
Block FinalBlock(const std::vector<std::int16_t>& in, std::size_t K, std::size_t r, std::size_t b) {
  Block want(kN, 0);
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(K * kN), r, want.begin());
  for (std::size_t k = K; k-- > 0;) {
    if (k % kEngineBuffers == b) {
      for (std::size_t i = r; i < kN; ++i) want[i] = static_cast<std::int16_t>(in[k * kN + i] + 1);
      break;
    }
  }
  return want;
}

Block WholeBlock(const std::vector<std::int16_t>& in, std::size_t k) {
  return Block(in.begin() + static_cast<std::ptrdiff_t>(k * kN), in.begin() + static_cast<std::ptrdiff_t>((k + 1) * kN));
}

struct LengthCase {
  const char* name;
  std::size_t frames;
};

const LengthCase kLengths[] = {
    {"empty", 0},          {"one_frame", 1},       {"block_less_one", kN - 1},
    {"one_block", kN},     {"block_and_one", kN + 1}, {"three_blocks_and_5", 3 * kN + 5},
    {"seven_blocks", 7 * kN},
};

class EngineOrderTest : public testing::TestWithParam<LengthCase> {};

// The player: every whole block once and played; the final short block (0 frames after an exact
// multiple) once in each of the three buffers, in the order they come round, never played.
TEST_P(EngineOrderTest, PlayerPath) {
  const std::vector<std::int16_t> in = Input(GetParam().frames);
  const std::size_t K = in.size() / kN;
  const std::size_t r = in.size() % kN;
  const Trace run = Pull(in);
  ASSERT_EQ(run.seen.size(), K + kEngineBuffers);
  for (std::size_t k = 0; k < K; ++k) EXPECT_EQ(run.seen[k], WholeBlock(in, k)) << "block " << k;
  for (std::size_t j = 0; j < kEngineBuffers; ++j) {
    EXPECT_EQ(run.seen[K + j], FinalBlock(in, K, r, (K + j) % kEngineBuffers)) << "final block, turn " << j;
  }
  ASSERT_EQ(run.out.size(), K * kN);
  for (std::size_t i = 0; i < run.out.size(); ++i) ASSERT_EQ(run.out[i], in[i] + 1) << i;
}

// The renderer as played: the player's blocks up to the first final one, which is processed once;
// exactly the played stream written.
TEST_P(EngineOrderTest, RendererAsPlayed) {
  const std::vector<std::int16_t> in = Input(GetParam().frames);
  const std::size_t K = in.size() / kN;
  const std::size_t r = in.size() % kN;
  const Trace run = Push(in, EngineOrder::asPlayed, {in.size()});
  const Trace player = Pull(in);
  ASSERT_EQ(run.seen.size(), K + 1);
  for (std::size_t b = 0; b <= K; ++b) EXPECT_EQ(run.seen[b], player.seen[b]) << "block " << b;
  EXPECT_EQ(run.seen[K], FinalBlock(in, K, r, K % kEngineBuffers));
  ASSERT_EQ(run.out.size(), K * kN);
  for (std::size_t i = 0; i < run.out.size(); ++i) ASSERT_EQ(run.out[i], Played(in[i])) << i;
}

// The renderer aligned: the final block padded with silence, silent blocks until the delay is
// out, and exactly the input's length written, starting `delay` frames into the processed stream.
TEST_P(EngineOrderTest, RendererAligned) {
  const std::vector<std::int16_t> in = Input(GetParam().frames);
  const Trace run = Push(in, EngineOrder::aligned, {in.size()});
  const std::size_t blocks = (in.size() + kDelay + kN - 1) / kN;  // enough to reach L + delay
  ASSERT_EQ(run.seen.size(), blocks);
  std::vector<std::int16_t> padded(in);
  padded.resize(blocks * kN, 0);
  for (std::size_t b = 0; b < blocks; ++b) EXPECT_EQ(run.seen[b], WholeBlock(padded, b)) << "block " << b;
  ASSERT_EQ(run.out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(run.out[i], Played(padded[i + kDelay])) << i;
}

// Pieces of any size, empty ones included, give exactly what the whole gives, in both orders.
TEST_P(EngineOrderTest, PiecesEqualTheWhole) {
  const std::vector<std::int16_t> in = Input(GetParam().frames);
  std::mt19937 rng(static_cast<unsigned>(in.size()));
  std::vector<std::size_t> pieces;
  for (std::size_t left = in.size(); left > 0;) {
    const std::size_t p = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(0, 3 * kN)(rng));
    pieces.push_back(p);
    left -= p;
  }
  pieces.push_back(0);
  for (const EngineOrder order : {EngineOrder::asPlayed, EngineOrder::aligned}) {
    const Trace whole = Push(in, order, {in.size()});
    const Trace pieced = Push(in, order, pieces);
    EXPECT_EQ(pieced.seen, whole.seen);
    EXPECT_EQ(pieced.out, whole.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, EngineOrderTest, testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.name); });

// Two interleaved channels keep their frames together through blocks, padding and the delay.
TEST(Engine, StereoFramesStayTogether) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  const std::size_t frames = 2 * kN + 300;
  std::vector<std::int16_t> in(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    in[2 * i] = static_cast<std::int16_t>(i % 5000);
    in[2 * i + 1] = static_cast<std::int16_t>(-static_cast<int>(i % 5000));
  }
  Trace run;
  Engine e;
  e.channels = 2;
  e.write = Collect;
  e.writeUser = &run;
  e.volume = 1.0F;
  e.order = EngineOrder::aligned;
  EngineInitiate(e);
  EXPECT_EQ(EnginePush(e, std::span(in).first(3)), -1);  // not a whole frame
  ASSERT_EQ(EnginePush(e, in), 0);
  ASSERT_EQ(EngineFinish(e), 0);
  // No processing: the output is the input moved earlier by the delay, then silence.
  ASSERT_EQ(run.out.size(), in.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t src = i + kDelay;
    const std::int16_t l = src < frames ? in[2 * src] : 0;
    const std::int16_t rr = src < frames ? in[2 * src + 1] : 0;
    ASSERT_EQ(run.out[2 * i], l) << i;
    ASSERT_EQ(run.out[2 * i + 1], rr) << i;
  }
}

// A failing writer stops the engine with its status.
TEST(Engine, WriteFailureIsReturned) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  Engine e;
  e.write = [](void*, std::span<const std::int16_t>) { return 7; };
  e.order = EngineOrder::asPlayed;
  EngineInitiate(e);
  const std::vector<std::int16_t> in(kN, 1);
  EXPECT_EQ(EnginePush(e, in), 7);
}

// Every 16-bit value once (32 blocks): at the play volume of 4, the values from 8192 up and from
// -8193 down leave the 16-bit range by a whole step, 24576 of each, whichever way the blocks go.
TEST(Engine, ClippedSamplesAreCountedAtThePlayVolume) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  std::vector<std::int16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int16_t>(static_cast<int>(i) - 32768);
  ASSERT_EQ(kEnginePlayVolume, 4.0F);

  Engine push;
  push.order = EngineOrder::asPlayed;
  EngineInitiate(push);
  ASSERT_EQ(EnginePush(push, all), 0);
  EXPECT_EQ(push.outputSamples, 65536);
  EXPECT_EQ(push.clippedSamples, 2 * 24576);

  Source source{&all};
  Engine pull;
  pull.read = ReadFrom;
  pull.readUser = &source;
  EngineInitiate(pull);
  Block block(kN);
  while (EngineRunBlock(pull, block).verdict == EngineVerdict::play) {
  }
  EXPECT_EQ(pull.outputSamples, 65536);  // the final empty read is not played, and not counted
  EXPECT_EQ(pull.clippedSamples, 2 * 24576);
}

}  // namespace
