// The full-scale calibration on what the renderer writes: with neutral settings the sound stays
// at its own level wherever the setting puts it on the model's axis, and a loss acts at the level
// stated, i.e. as the uncalibrated model does for the tone moved to that level by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calibration/CalModel.h"
#include "calibration/CalSignals.h"
#include "processor/Processor.h"
#include "render/Render.h"
#include "support/QuietRender.h"
#include "support/ScopedWorkDir.h"
#include "support/SoundFiles.h"

namespace {

constexpr std::size_t kN = 2048;
constexpr std::size_t kFirst = 3 * kN;  // six-block tones: the onset is over by the fourth
constexpr std::size_t kCount = 2 * kN;

std::vector<std::int16_t> Render(const std::vector<std::int16_t>& in, const Settings& s,
                                 std::optional<double> fullScaleDb, int channels = 1) {
  EXPECT_TRUE(WriteSound("in.wav", in, 32000, channels));
  RenderOptions o = QuietRenderOptions();
  o.settings = s;
  o.writeLog = false;
  o.fullScaleDb = fullScaleDb;
  EXPECT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  std::fclose(o.console);
  std::fclose(o.errors);
  return ReadSound("out.wav");
}

double Heard(const std::vector<std::int16_t>& out) { return CalLevelDb(out, kFirst, kCount); }

// A recording whose full scale is X is moved by X - 87.3 dB, so a tone at L dB re one sample unit
// meets the model at L + X - 87.3. With neutral settings what comes back has the tone's own
// level, within the 1 kHz tolerance of the calibration (2.4 dB), and deviates from it as the
// uncalibrated run of a tone at L + X - 87.3 does: the scaling on the way in and out adds only
// rounding to what the model does at that level.
TEST(FullScale, NeutralSettingsKeepTheLevelWhereverTheToneLands) {
  ScopedWorkDir dir;
  const Settings neutral = CalSettings(0, 0);
  struct Case {
    double fullScaleDb;
    // The tone's level in the file: each lands in 30..85 dB on the model's axis, and is at
    // least 35 dB in the file, where the output's truncation to whole sample units (at the
    // file's scale) costs less than 0.1 dB.
    std::vector<double> levels;
  };
  const Case cases[] = {{100.0, {35, 50, 65, 72}}, {75.0, {50, 65, 85}}, {120.0, {35, 45, 52}}};
  for (const Case& c : cases) {
    const double move = c.fullScaleDb - kProcModelFullScaleDb;
    for (double level : c.levels) {
      const std::vector<std::int16_t> in = CalTone(1000.0, level, 6 * kN);
      const double deviation = Heard(Render(in, neutral, c.fullScaleDb)) - CalLevelDb(in, kFirst, kCount);
      const std::vector<std::int16_t> moved = CalTone(1000.0, level + move, 6 * kN);
      const double atModel = Heard(Render(moved, neutral, std::nullopt)) - CalLevelDb(moved, kFirst, kCount);
      std::printf("full scale %.1f dB SPL, 1 kHz at %.0f dB: heard %+.2f dB off; uncalibrated at %.1f dB: %+.2f\n",
                  c.fullScaleDb, level, deviation, level + move, atModel);
      EXPECT_LE(std::abs(deviation), 2.4) << "full scale " << c.fullScaleDb << ", tone at " << level << " dB";
      EXPECT_NEAR(deviation, atModel, 0.3) << "full scale " << c.fullScaleDb << ", tone at " << level << " dB";
    }
  }
}

// With a loss, recruitment and wider filters a tone at X - 30 dB SPL (30 dB below full scale) is
// heard as the uncalibrated model hears the same tone 30 dB below its own full scale moved to
// X - 30 on its axis, brought back by the same dB. Without the setting it is heard differently:
// the loss acts at the level the user states, not at the file's sample values.
TEST(FullScale, ALossActsAtTheStatedLevel) {
  ScopedWorkDir dir;
  for (const int hl : {20, 40}) {
    const Settings loss = [&] {
      Settings s = CalSettings(1, hl);
      s.LR = 1;
      return s;
    }();
    for (const double fullScaleDb : {100.0, 110.0}) {
      const double move = fullScaleDb - kProcModelFullScaleDb;
      const std::vector<std::int16_t> in = CalTone(1000.0, kProcModelFullScaleDb - 30.0, 6 * kN);
      const double withSetting = Heard(Render(in, loss, fullScaleDb));
      const double atModel = Heard(Render(CalTone(1000.0, fullScaleDb - 30.0, 6 * kN), loss, std::nullopt)) - move;
      const double uncalibrated = Heard(Render(in, loss, std::nullopt));
      std::printf("HL %d, LR 1, RFS 1, full scale %.0f dB SPL, 1 kHz at 30 dB below it: heard at %.2f dB, "
                  "the model's own at %.2f dB, without the setting %.2f dB\n",
                  hl, fullScaleDb, withSetting, atModel, uncalibrated);
      EXPECT_NEAR(withSetting, atModel, 0.1) << "HL " << hl << ", full scale " << fullScaleDb;
      EXPECT_GT(std::abs(withSetting - uncalibrated), 1.0) << "HL " << hl << ", full scale " << fullScaleDb;
    }
  }
}

// Two ears take the setting both: each channel of a stereo render is, sample for sample, the mono
// render of that channel with the same setting.
TEST(FullScale, BothEarsTakeTheSetting) {
  ScopedWorkDir dir;
  const Settings loss = [] {
    Settings s = CalSettings(1, 40);
    s.LR = 1;
    return s;
  }();
  const std::vector<std::int16_t> left = CalTone(1000.0, 55.0, 4 * kN);
  const std::vector<std::int16_t> right = CalTone(3000.0, 65.0, 4 * kN);
  std::vector<std::int16_t> stereo;
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo.push_back(left[i]);
    stereo.push_back(right[i]);
  }
  const std::vector<std::int16_t> both = Render(stereo, loss, 105.0, 2);
  const std::vector<std::int16_t> monoLeft = Render(left, loss, 105.0);
  const std::vector<std::int16_t> monoRight = Render(right, loss, 105.0);
  ASSERT_EQ(both.size(), 2 * monoLeft.size());
  for (std::size_t i = 0; i < monoLeft.size(); ++i) {
    ASSERT_EQ(both[2 * i], monoLeft[i]) << "left, frame " << i;
    ASSERT_EQ(both[2 * i + 1], monoRight[i]) << "right, frame " << i;
  }
}

// A caller of the library that skips the command line's check is refused the same way, before
// anything is written.
TEST(FullScale, RendererRefusesAbsurdLevelsGivenInHand) {
  ScopedWorkDir dir;
  ASSERT_TRUE(WriteSound("in.wav", CalTone(1000.0, 60.0, kN), 32000, 1));
  for (const double db : {std::nan(""), HUGE_VAL, 20.0, 150.0}) {
    RenderOptions o = QuietRenderOptions();
    o.fullScaleDb = db;
    EXPECT_EQ(RenderFile("in.wav", "out.wav", o), kRenderUsage) << db;
    std::rewind(o.errors);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, o.errors), nullptr);
    EXPECT_EQ(std::string(line).rfind("dunmorel-render: --full-scale-db: ", 0), 0U) << line;
    std::fclose(o.console);
    std::fclose(o.errors);
    EXPECT_FALSE(std::filesystem::exists("out.wav"));
    EXPECT_FALSE(std::filesystem::exists("output.csv"));
  }
}

}  // namespace
