// The processor frame: centre frequencies, output stage, data files at start, the per-block
// control read and the output log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "common/Globals.h"
#include "processor/Processor.h"
#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"

namespace {

void WriteTable(const std::filesystem::path& p, double value) {
  std::string t;
  for (int r = 0; r < 58; ++r) {
    for (int c = 0; c < 121; ++c) t += std::to_string(value) + (c < 120 ? "," : "\n");
  }
  WriteWholeFile(p, t);
}

struct ProcessorFixture : testing::Test {
  ScopedWorkDir dir;
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  void SetUp() override {
    CNUMSAMPLESINBUFFER = 2048;
    CTS = 1.0 / 32000.0;
  }
  void TearDown() override { ProcDestroy(*proc); }
};

TEST(OutputStage, SaturatesTruncatesAndZeroesNaN) {
  const struct {
    double in;
    int out;
  } cases[] = {{32767.0, 32767},  {32767.5, 32767},  {40000.0, 32767}, {-32768.0, -32768},
               {-32768.5, -32768}, {-40000.0, -32768}, {2.9, 2},         {-2.9, -2},
               {0.0, 0},          {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 32767},
               {-std::numeric_limits<double>::infinity(), -32768}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProcOutputSample(c.in), c.out) << c.in;
  }
}

TEST(CentreFrequencies, SpanTheErbScaleFrom100To8000Hz) {
  auto proc = std::make_unique<Processor>();
  ProcComputeFc(*proc, 100.0, 8000.0);
  EXPECT_NEAR(proc->fc[0], 100.0, 1e-9);
  EXPECT_NEAR(proc->fc[24], 8000.0, 1e-9);
  EXPECT_LT(proc->fc[5], 500.0);
  EXPECT_GT(proc->fc[6], 500.0);
  // Equal steps on the ERB-number scale, and the 26th one step above 8000 Hz.
  auto e = [](double f) { return 21.4 * std::log10(0.00437 * f + 1.0); };
  const double step = (e(8000.0) - e(100.0)) / 24.0;
  for (int i = 1; i < 26; ++i) {
    EXPECT_NEAR(e(proc->fc[i]) - e(proc->fc[i - 1]), step, 1e-12);
  }
  EXPECT_NEAR(proc->fc[25], 9181.464851066085, 1e-6);
}

TEST_F(ProcessorFixture, StartCreatesTheFilesAndFallsBackToInstalledTables) {
  std::filesystem::create_directory("installed");
  WriteTable("installed/gainLarge.csv", 0.5);
  WriteTable("gainSmall.csv", 2.0);
  proc->installedDataDir = (dir.path() / "installed").string();
  ProcInitiate(*proc);
  EXPECT_TRUE(std::filesystem::exists("output.csv"));
  EXPECT_EQ(std::filesystem::file_size("output.csv"), 0U);
  EXPECT_TRUE(proc->report.controlFileCreated);
  EXPECT_EQ(ReadWholeFile("control.csv").substr(0, 26), "LR = 0\nRFS = 0\n100 Hz = 0\n");
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::installed);
  EXPECT_EQ(proc->report.gainSmallSource, ProcTableSource::workingDirectory);
  EXPECT_EQ((*proc->gainLarge)[57][120], 0.5);
  EXPECT_EQ((*proc->gainSmall)[0][0], 2.0);
  // Channels below 500 Hz borrow the small table, the others the large one.
  EXPECT_EQ(proc->hpac[5].gainMatrix, proc->gainSmall.get());
  EXPECT_EQ(proc->hpac[6].gainMatrix, proc->gainLarge.get());
}

TEST_F(ProcessorFixture, NamedTablesAreTheOnlyOnesRead) {
  // A table the user named wins over the working directory's, and a named table that cannot be
  // read is missing, not replaced by another one behind the user's back.
  WriteTable("gainLarge.csv", 2.0);
  WriteTable("gainSmall.csv", 2.0);
  WriteTable("mine.csv", 0.25);
  proc->gainLargeFile = "mine.csv";
  proc->gainSmallFile = "no-such-table.csv";
  ProcInitiate(*proc);
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::named);
  EXPECT_EQ(proc->report.gainLargePath, "mine.csv");
  EXPECT_EQ((*proc->gainLarge)[10][60], 0.25);
  EXPECT_EQ(proc->report.gainSmallSource, ProcTableSource::missing);
  EXPECT_EQ(proc->report.gainSmallPath, "no-such-table.csv");
  EXPECT_EQ((*proc->gainSmall)[0][0], 0.0);
}

TEST_F(ProcessorFixture, ExistingControlFileIsKeptAndMissingTablesAreReported) {
  WriteWholeFile("control.csv", "LR = 1\n");
  ProcInitiate(*proc);
  EXPECT_FALSE(proc->report.controlFileCreated);
  EXPECT_EQ(ReadWholeFile("control.csv"), "LR = 1\n");
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::missing);
  EXPECT_EQ((*proc->gainLarge)[0][0], 0.0);
  EXPECT_EQ(proc->settings.LR, 0);  // settings are read at the first block, not at start
}

TEST_F(ProcessorFixture, UnwritableFilesAreNotWrittenAndProcessingGoesOn) {
  std::filesystem::create_directory("output.csv");                 // cannot be opened for writing
  std::filesystem::create_symlink("no/such/dir/c.csv", "control.csv");  // cannot be read or created
  ProcInitiate(*proc);
  EXPECT_FALSE(proc->report.outputLogOpen);
  EXPECT_FALSE(proc->report.controlFileReady);
  std::vector<std::int16_t> block(2048, 100);
  ProcProcess(*proc, block);
  EXPECT_TRUE(std::filesystem::is_directory("output.csv"));
  EXPECT_TRUE(std::filesystem::is_empty("output.csv"));
}

TEST_F(ProcessorFixture, EveryBlockIsLoggedAsWrittenBack) {
  ProcInitiate(*proc);
  std::vector<std::int16_t> written;
  for (int b = 0; b < 3; ++b) {
    std::vector<std::int16_t> block(2048);
    for (int n = 0; n < 2048; ++n) block[n] = static_cast<std::int16_t>((n * 37 + b * 11) % 2000 - 1000);
    ProcProcess(*proc, block);
    written.insert(written.end(), block.begin(), block.end());
  }
  ProcDestroy(*proc);
  const std::string text = ReadWholeFile("output.csv");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const std::vector<long> logged = ParseOutputLog(text);
  ASSERT_EQ(logged.size(), 3U * 2048U);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    ASSERT_EQ(logged[i], written[i]) << i;
  }
}

TEST_F(ProcessorFixture, ControlEditTakesEffectAtTheNextBlock) {
  ProcInitiate(*proc);
  std::vector<std::int16_t> block(2048, 0);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->settings.LR, 0);
  EXPECT_EQ(proc->hpac[3].HL, 0);
  std::string text = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 25; ++i) text += "x = " + std::to_string(i == 3 ? 40 : 0) + "\n";
  WriteWholeFile("control.csv", text);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->settings.LR, 1);
  EXPECT_EQ(proc->settings.RFS, 1);
  EXPECT_EQ(proc->settings.HL[3], 40);
  EXPECT_EQ(proc->hpac[3].HL, 40);
  EXPECT_EQ(proc->hpac[2].HLlev, 40);
  EXPECT_EQ(proc->hpac[24].HLlev, 0);  // no channel above the last
}

}  // namespace
