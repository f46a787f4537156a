// The audiogram interpolation, the control-file text and the atomic write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audiogram/Audiogram.h"
#include "processor/CSVio.h"
#include "processor/Processor.h"
#include "support/ScopedWorkDir.h"

namespace {

std::vector<AUDpoint> Parse(const char* text) {
  std::vector<AUDpoint> points;
  std::string error;
  EXPECT_TRUE(AUDparsePoints(text, points, error)) << text << ": " << error;
  return points;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ThresholdCase {
  const char* points;
  double f;
  double expected;  // worked out by hand
};

// Linear in log frequency: at f between (f0, l0) and (f1, l1) the threshold is
// l0 + (l1 - l0) ln(f/f0) / ln(f1/f0).
const ThresholdCase kThresholdCases[] = {
    {"250:10 500:15", 353.5533905932738, 12.5},      // geometric mean: halfway
    {"1000:20 2000:40", 1414.213562373095, 30.0},
    {"1000:20 2000:40 4000:60", 2828.42712474619, 50.0},
    {"1000:0 8000:60", 2000.0, 20.0},                 // one third of the way in log frequency
    {"1000:0 8000:60", 4000.0, 40.0},
    {"500:10 4000:-20", 1000.0, 0.0},                 // falling: 10 - 30/3
    {"2000:40 1000:20", 1000.0, 20.0},                // at a point, whatever the order given
    {"1000:20 2000:40", 125.0, 20.0},                 // flat below the lowest point
    {"1000:20 2000:40", 12000.0, 40.0},               // flat above the highest
    {"3000:35", 100.0, 35.0},                         // one point: flat everywhere
    {"1000:1e308 2000:-1e308", 1414.213562373095, 0.0},  // extremes stay finite
};

TEST(Audiogram, ThresholdIsLinearInLogFrequency) {
  for (const ThresholdCase& c : kThresholdCases) {
    const auto points = Parse(c.points);
    EXPECT_NEAR(AUDthresholdAt(points, c.f), c.expected, 1e-9 + 1e-12 * std::abs(c.expected))
        << c.points << " at " << c.f;
  }
}

TEST(Audiogram, PointsOneUlpApartGiveAFiniteThreshold) {
  const double f0 = 1000.0;
  const double f1 = std::nextafter(f0, 2000.0);
  const std::vector<AUDpoint> points = {{f0, 10.0}, {f1, 50.0}};
  for (double f : {f0, f1, 999.0, 1001.0}) {
    EXPECT_TRUE(std::isfinite(AUDthresholdAt(points, f))) << f;
  }
  EXPECT_EQ(AUDthresholdAt(points, 1001.0), 50.0);
}

struct LossCase {
  const char* points;
  int everyChannel;  // a flat audiogram gives every channel the same loss
};

TEST(Audiogram, ChannelLossesAreRoundedAndConfined) {
  const LossCase cases[] = {
      {"1000:30", 30}, {"1000:12.5", 13}, {"1000:12.49", 12}, {"1000:-0.5", 0}, {"1000:-40", 0},
      {"1000:56.5", 57}, {"1000:120", 57}, {"1000:1e300", 57}, {"125:44 8000:44", 44},
  };
  for (const LossCase& c : cases) {
    const auto losses = AUDchannelLosses(Parse(c.points));
    for (std::int32_t loss : losses) {
      EXPECT_EQ(loss, c.everyChannel) << c.points;
    }
  }
}

TEST(Audiogram, LossesAreReadWhereTheChannelsAct) {
  // A step from 0 to 57 dB half way between two channels' acting frequencies (on a log axis)
  // must split them: 0 below, 57 above. Read at the nominal centres instead, the channel just
  // above the step would be placed on the wrong side for most steps.
  const auto& channels = AUDchannels();
  for (std::size_t i = 1; i < channels.size(); ++i) {
    const double lo = channels[i - 1].actingHz;
    const double hi = channels[i].actingHz;
    const double mid = std::sqrt(lo * hi);
    const std::vector<AUDpoint> points = {{mid * 0.999999, 0.0}, {mid * 1.000001, 57.0}};
    const auto losses = AUDchannelLosses(points);
    EXPECT_EQ(losses[i - 1], 0) << i;
    EXPECT_EQ(losses[i], 57) << i;
  }
}

TEST(Audiogram, MeasuredFrequenciesLieBelowTheNominalOnes) {
  // A sanity check of the generated table: increasing, and within 5-45 % below the channel's
  // name (the lowest channel's search starts one spacing below it).
  const auto& channels = AUDchannels();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    EXPECT_LT(channels[i].actingHz, 0.95 * channels[i].nominalHz) << i;
    EXPECT_GT(channels[i].actingHz, 0.55 * channels[i].nominalHz) << i;
    if (i > 0) {
      EXPECT_GT(channels[i].actingHz, channels[i - 1].actingHz) << i;
    }
  }
}

TEST(Audiogram, BadPointsAreRefusedWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"1000", "not FREQ:DB"},
      {"x:10", "frequency"},
      {"0:10", "above 0 Hz"},
      {"-250:10", "above 0 Hz"},
      {"inf:10", "frequency"},
      {"1000:nan", "threshold"},
      {"1000:1e400", "threshold"},
      {"1000:", "threshold"},
      {"1000:10dB", "threshold"},
      {"1000:5 1000.0:9", "given twice"},
      {"", "no audiogram points"},
      {" , \n", "no audiogram points"},
  };
  for (const auto& [text, reason] : cases) {
    std::vector<AUDpoint> points;
    std::string error;
    EXPECT_FALSE(AUDparsePoints(text, points, error)) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
  }
  std::vector<AUDpoint> points;
  std::string error;
  ASSERT_TRUE(AUDparsePoints("+250:+10,\t500:-5\n1e3:0", points, error)) << error;
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[2].frequencyHz, 1000.0);
  EXPECT_EQ(points[1].thresholdDb, -5.0);
}

TEST(Audiogram, NeutralTextIsThePlayersDefaultControlFile) {
  // Same labels as the file the processor creates: both come from the channel spacing.
  ScopedWorkDir dir;
  Processor proc;
  ProcComputeFc(proc, 100.0, 8000.0);
  ASSERT_TRUE(CSVwriteDefaultControl("control.csv", std::span(proc.fc).first(kNumChannels)));
  const std::array<std::int32_t, kAUDchannels> zeros{};
  EXPECT_EQ(AUDcontrolText(false, false, zeros), ReadFile("control.csv"));

  std::array<std::int32_t, kAUDchannels> losses{};
  losses[0] = 70;
  losses[1] = -3;
  losses[24] = 57;
  const std::string text = AUDcontrolText(true, true, losses);
  EXPECT_EQ(text.rfind("LR = 1\nRFS = 1\n100 Hz = 57\n147 Hz = 0\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n8000 Hz = 57\n"), std::string::npos);
}

TEST(Audiogram, AtomicWriteReplacesWholeAndKeepsPermissions) {
  ScopedWorkDir dir;
  std::string error;
  ASSERT_TRUE(AUDwriteFileAtomically("control.left.csv", "LR = 1\n", error)) << error;
  EXPECT_EQ(ReadFile("control.left.csv"), "LR = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat("control.left.csv", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(::chmod("control.left.csv", 0600), 0);
  ASSERT_TRUE(AUDwriteFileAtomically("control.left.csv", "LR = 0\n", error)) << error;
  EXPECT_EQ(ReadFile("control.left.csv"), "LR = 0\n");
  ASSERT_EQ(::stat("control.left.csv", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Audiogram, AtomicWriteRefusesWhatIsNotARegularFile) {
  ScopedWorkDir dir;
  std::filesystem::create_directory("control.csv");
  ASSERT_EQ(::mkfifo("fifo.csv", 0644), 0);
  std::filesystem::create_symlink("elsewhere.csv", "link.csv");
  std::string error;
  for (const char* path : {"control.csv", "fifo.csv", "link.csv", "missing/control.csv"}) {
    EXPECT_FALSE(AUDwriteFileAtomically(path, "LR = 1\n", error)) << path;
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
  }
  EXPECT_TRUE(std::filesystem::is_directory("control.csv"));
  EXPECT_TRUE(std::filesystem::is_fifo("fifo.csv"));
  EXPECT_FALSE(std::filesystem::exists("elsewhere.csv"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 3);
}

}  // namespace
