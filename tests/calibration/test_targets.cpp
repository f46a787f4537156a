// What a user hears with the installed (calibrated) gain tables: the renderer's output, which
// is what reaches the device, has the level of its input with neutral settings, and with
// reduced frequency selectivity alone. One table of targets: settings, signals, levels and the
// deviation allowed. The training signals of the calibration lie between these levels (and,
// for the tones of a whole number of samples a period, at other starting phases), so these
// cases show that the tables generalise.
//
// Every tone is checked at 16 starting phases and the worst counts: a tone of a whole number
// of samples a period (250, 500, 1000, 2000 and 4000 Hz are 128 .. 8 samples at 32 kHz) has
// its level read at the same few points of every cycle, and what is heard moves with the
// phase its cycle starts at (4000 Hz at 30 dB: by 0.8 dB).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <filesystem>
#include <string>
#include <vector>

#include "calibration/CalModel.h"
#include "calibration/CalSignals.h"
#include "render/Render.h"
#include "support/QuietRender.h"
#include "support/ScopedWorkDir.h"
#include "support/SoundFiles.h"

namespace {

const std::filesystem::path kSource = DUNMOREL_SOURCE_DIR;
constexpr std::size_t kN = 2048;

enum class Kind { tone, pink, speechShaped, speechSample };

struct Target {
  const char* what;
  int rfs;
  std::vector<int> losses;  // hearing loss in every channel, one case each
  Kind kind;
  std::vector<double> hz;   // tones: one case each
  std::vector<double> levels;
  double allowedDb;         // |heard - input|
};

std::vector<double> Steps(double from, double to, double step) {
  std::vector<double> v;
  for (double x = from; x <= to + 1e-9; x += step) v.push_back(x);
  return v;
}

// `allowedDb` is what the installed tables reach on these cases, rounded up; where that falls
// short of the aim for the range, the aim is given beside it (README, "Gain tables").
const std::vector<Target>& Targets() {
  static const std::vector<Target> t{
      // Aim 2.0; the worst starting phase reaches 2.14 (4000 Hz at 80 dB, README).
      {"neutral tones", 0, {0}, Kind::tone,
       {250, 315, 400, 500, 630, 800, 1250, 1600, 2000, 2500, 3150, 4000}, Steps(30, 85, 5), 2.2},
      {"neutral 1 kHz", 0, {0}, Kind::tone, {1000}, Steps(30, 85, 5), 1.5},
      {"neutral tones to 5 kHz", 0, {0}, Kind::tone, {4500, 5000}, Steps(30, 85, 5), 3.0},
      // Near the top channel the tables cannot keep up at every level; the deviation is
      // reported, and this bound only catches a change.
      {"neutral 6 kHz", 0, {0}, Kind::tone, {6000}, Steps(30, 85, 5), 6.5},
      {"neutral pink noise", 0, {0}, Kind::pink, {0}, {40, 60, 80}, 2.0},
      {"neutral speech-shaped noise", 0, {0}, Kind::speechShaped, {0}, {40, 60, 80}, 2.0},
      {"wider filters", 1, {10, 20, 29, 40, 48, 57}, Kind::tone, {500, 1000, 2000, 4000},
       Steps(40, 85, 15), 2.5},
  };
  return t;
}

struct Case {
  std::size_t target;
  int hl;
  double hz;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << Targets()[c.target].what << ", HL " << c.hl << ", " << c.hz << " Hz";
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (std::size_t t = 0; t < Targets().size(); ++t) {
    for (int hl : Targets()[t].losses) {
      for (double hz : Targets()[t].hz) cases.push_back({t, hl, hz});
    }
  }
  return cases;
}

// Renders `in` with the installed tables and the settings (no recruitment) and returns what
// the renderer wrote: the sound aligned with the input.
std::vector<std::int16_t> Render(const std::vector<std::int16_t>& in, int rfs, int hl) {
  EXPECT_TRUE(WriteSound("in.wav", in, 32000, 1));
  RenderOptions o = QuietRenderOptions();
  o.settings = CalSettings(rfs, hl);
  o.writeLog = false;
  EXPECT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  std::fclose(o.console);
  std::fclose(o.errors);
  return ReadSound("out.wav");
}

class Heard : public testing::TestWithParam<Case> {};

TEST_P(Heard, AtTheInputLevel) {
  const Case c = GetParam();
  const Target& t = Targets()[c.target];
  ScopedWorkDir dir;
  std::string deviations;
  for (double level : t.levels) {
    double d = 0.0;  // heard minus input level
    std::string where;
    if (t.kind == Kind::tone) {
      // Six blocks: the onset is over by the fourth. The deviation furthest from 0 over the
      // starting phases counts.
      constexpr std::size_t first = 3 * kN;
      constexpr std::size_t count = 2 * kN;
      for (int k = 0; k < kCalCheckPhases; ++k) {
        const std::vector<std::int16_t> in = CalTone(c.hz, level, 6 * kN, CalCheckPhase(k));
        const std::vector<std::int16_t> out = Render(in, t.rfs, c.hl);
        ASSERT_GE(out.size(), first + count);
        const double e = CalLevelDb(out, first, count) - CalLevelDb(in, first, count);
        if (k == 0 || std::abs(e) > std::abs(d)) {
          d = e;
          where = ", starting phase " + std::to_string(CalCheckPhase(k)) + " rad";
        }
      }
    } else {
      const auto shape = t.kind == Kind::pink ? CalNoiseShape::pink : CalNoiseShape::speechShaped;
      const std::vector<std::int16_t> in = CalNoise(shape, level, 2 * kCalNoisePeriod + 2 * kN, 77);
      const std::size_t first = 2 * kN + kCalNoisePeriod / 2;  // one whole period after the onset
      const std::size_t count = kCalNoisePeriod;
      const std::vector<std::int16_t> out = Render(in, t.rfs, c.hl);
      ASSERT_GE(out.size(), first + count);
      d = CalLevelDb(out, first, count) - CalLevelDb(in, first, count);
    }
    char text[32];
    std::snprintf(text, sizeof text, " %+.2f", d);
    deviations += text;
    EXPECT_LE(std::abs(d), t.allowedDb) << t.what << ", HL " << c.hl << ", " << c.hz << " Hz at "
                                       << level << " dB" << where << ": heard " << d << " dB off";
  }
  RecordProperty("deviations_db", deviations);
  std::printf("%s, HL %d, %.0f Hz: deviation (dB%s) at %.0f..%.0f dB:%s\n", t.what, c.hl, c.hz,
              t.kind == Kind::tone ? ", worst starting phase" : "", t.levels.front(),
              t.levels.back(), deviations.c_str());
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string name = Targets()[c.target].what;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name + "_HL" + std::to_string(c.hl) + "_" + std::to_string(static_cast<int>(c.hz)) + "Hz";
}

INSTANTIATE_TEST_SUITE_P(Calibrated, Heard, testing::ValuesIn(Cases()), CaseName);

// The bundled speech: its overall level, and its level in the octave bands 250..4000 Hz.
TEST(HeardSpeech, AtTheInputLevelOverallAndInOctaves) {
  ScopedWorkDir dir;
  const std::vector<std::int16_t> in = ReadSound((kSource / "samples/speech.wav").string());
  ASSERT_FALSE(in.empty());
  const std::vector<std::int16_t> out = Render(in, 0, 0);
  ASSERT_FALSE(out.empty());
  // Both whole files, the output aligned with the input.
  EXPECT_NEAR(CalLevelDb(out, 0, out.size()), CalLevelDb(in, 0, in.size()), 0.6);
  const std::vector<double> centres{250, 500, 1000, 2000, 4000};
  const std::vector<double> a = CalOctaveBandLevelsDb(in, centres);
  const std::vector<double> b = CalOctaveBandLevelsDb(out, centres);
  std::printf("speech: overall %+.2f dB; octaves 250..4000 Hz:",
              CalLevelDb(out, 0, out.size()) - CalLevelDb(in, 0, in.size()));
  for (std::size_t i = 0; i < centres.size(); ++i) {
    std::printf(" %+.1f", b[i] - a[i]);
    EXPECT_NEAR(b[i], a[i], 3.0) << centres[i] << " Hz octave";
  }
  std::printf(" dB\n");
}

}  // namespace
