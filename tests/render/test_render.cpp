// The renderer produces what the player plays and logs what the player logs.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/AudioInput.h"
#include "platform/Interrupt.h"
#include "render/Render.h"
#include "tests/render/RenderTestSupport.h"
#include "support/SinkPlayer.h"

namespace {

RenderOptions Quiet() {
  RenderOptions o;
  o.console = std::tmpfile();
  o.errors = std::tmpfile();
  o.installedDataDir = DUNMOREL_DATA_DIR;
  return o;
}

struct Case {
  const char* name;
  std::size_t frames;
  int rate;
  int channels;
};

// Lengths around the block size and its multiples, and a file that is converted on reading.
const Case kCases[] = {
    {"half_block", 1024, 32000, 1},
    {"two_and_a_half_blocks", 5120, 32000, 1},
    {"exactly_five_blocks", 5 * 2048, 32000, 1},
    {"speech_length", 37 * 2048 + 555, 32000, 1},
    {"stereo_44100", 44100 * 2 + 17, 44100, 2},
};

class RenderMatchesPlayer : public testing::TestWithParam<Case> {};

TEST_P(RenderMatchesPlayer, SameLogAndWhatWasPlayed) {
  const Case& c = GetParam();
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWholeFile("control.csv", "LR = 1\nRFS = 1\n100 Hz = 20\n147 Hz = 30\n201 Hz = 35\n");
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(c.frames, c.channels, 5), c.rate, c.channels));

  const PlayResult played = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  ASSERT_EQ(played.status, 0);
  const RenderOptions o = Quiet();
  ASSERT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  const std::vector<long> rendered = ParseOutputLog(ReadWholeFile("output.csv"));

  // The player may repeat its final block at the end of the file; over every block both
  // processed the logs are the same.
  ASSERT_FALSE(rendered.empty());
  ASSERT_LE(rendered.size(), played.log.size());
  EXPECT_EQ(rendered.size() % 2048, 0U);
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    ASSERT_EQ(rendered[i], played.log[i]) << "log entry " << i;
  }
  SF_INFO info{};
  const std::vector<std::int16_t> out = ReadSound("out.wav", &info);
  EXPECT_EQ(info.samplerate, 32000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(out, played.sink.samples);
  EXPECT_FALSE(std::filesystem::exists("out.wav.part"));
}

INSTANTIATE_TEST_SUITE_P(Files, RenderMatchesPlayer, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Render, NoLogLeavesAnExistingLogAlone) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(8192, 1, 2), 32000, 1));
  WriteWholeFile("output.csv", "kept");
  RenderOptions o = Quiet();
  o.writeLog = false;
  ASSERT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  EXPECT_EQ(ReadWholeFile("output.csv"), "kept");
  EXPECT_EQ(ReadSound("out.wav").size(), 8192U);
}

TEST(Render, FailuresLeaveNoOutputFile) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWholeFile("text.wav", "not a sound file");
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(4096, 1, 2), 32000, 1));
  const RenderOptions o = Quiet();
  EXPECT_EQ(RenderFile("text.wav", "out.wav", o), 1);
  EXPECT_EQ(RenderFile("missing.wav", "out.wav", o), 1);
  EXPECT_EQ(RenderFile("in.wav", "no/such/dir/out.wav", o), 1);
  EXPECT_FALSE(std::filesystem::exists("out.wav"));
  // Rendering a file onto itself would destroy the input while it is read.
  EXPECT_EQ(RenderFile("in.wav", "./in.wav", o), 1);
  EXPECT_EQ(ReadSound("in.wav").size(), 4096U);
}

}  // namespace

namespace {

TEST(Render, InterruptStopsWithoutLeavingAnOutputFile) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(8192, 1, 2), 32000, 1));
  InterruptSetRequested(true);
  const int status = RenderFile("in.wav", "out.wav", Quiet());
  InterruptSetRequested(false);
  EXPECT_EQ(status, kInterruptedStatus);
  EXPECT_FALSE(std::filesystem::exists("out.wav"));
  EXPECT_FALSE(std::filesystem::exists("out.wav.part"));
}

}  // namespace
