// Golden files: the processed output of samples/speech.wav under four settings with the
// installed (calibrated) gain tables, and under two of them with unit tables, kept as per-block
// RMS levels and a checksum of every logged sample. The unit-table cases pin the processing path
// itself, whatever the tables; the others pin what a user hears. Any change of the output fails
// here; a reviewed change is recorded with scripts/regenerate-golden.sh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "render/Render.h"
#include "support/Golden.h"
#include "support/QuietRender.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"
#include "support/SoundFiles.h"

namespace {

const std::filesystem::path kSource = DUNMOREL_SOURCE_DIR;

struct GoldenCase {
  const char* name;     // speech.<name>.golden
  const char* setting;  // tests/golden/<setting>.control.csv
  bool unitTables;      // unit gain tables in the working directory, else the installed ones
};

std::string Format(const GoldenCase& c, const Golden& g) {
  std::ostringstream o;
  o << "# Output of samples/speech.wav with tests/golden/" << c.setting << ".control.csv and "
    << (c.unitTables ? "unit" : "the installed calibrated") << " gain tables.\n"
    << "# Written by scripts/regenerate-golden.sh; review the change before committing it.\n"
    << "blocks " << g.blocks << "\n"
    << "checksum " << g.checksum << "\n"
    << "# block rms_dBFS\n";
  for (std::size_t b = 0; b < g.blocks; ++b) o << b << " " << g.rmsDb[b] << "\n";
  return o.str();
}

class GoldenOutput : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenOutput, SpeechSampleIsUnchanged) {
  const GoldenCase c = GetParam();
  const std::string setting = c.name;
  ScopedWorkDir dir;
  std::filesystem::copy_file(kSource / "tests/golden" / (std::string(c.setting) + ".control.csv"),
                             "control.csv");
  if (c.unitTables) WriteUnitGainTables();
  RenderOptions o = QuietRenderOptions();
  o.asPlayed = true;  // the log of exactly the player's blocks
  ASSERT_EQ(RenderFile((kSource / "samples/speech.wav").c_str(), "out.wav", o), 0);
  const Golden now = GoldenMeasure(ParseOutputLog(ReadWholeFile("output.csv")));
  const std::filesystem::path goldenPath = kSource / "tests/golden" / ("speech." + setting + ".golden");

  if (const char* regen = std::getenv("DUNMOREL_REGENERATE_GOLDEN"); regen != nullptr && *regen == '1') {
    std::ofstream(goldenPath, std::ios::binary) << Format(c, now);
    GTEST_SKIP() << "wrote " << goldenPath;
  }
  ASSERT_TRUE(std::filesystem::exists(goldenPath)) << "no golden file; run scripts/regenerate-golden.sh";
  const Golden want = GoldenParse(ReadWholeFile(goldenPath));
  ASSERT_EQ(now.blocks, want.blocks);
  ASSERT_EQ(want.rmsDb.size(), want.blocks);
  for (std::size_t b = 0; b < now.blocks; ++b) {
    EXPECT_EQ(now.rmsDb[b], want.rmsDb[b]) << "block " << b << " of " << setting;
  }
  EXPECT_EQ(now.checksum, want.checksum) << setting << ": the samples changed";
}

INSTANTIATE_TEST_SUITE_P(Settings, GoldenOutput,
                         testing::Values(GoldenCase{"neutral", "neutral", false},
                                         GoldenCase{"lr", "lr", false},
                                         GoldenCase{"rfs", "rfs", false},
                                         GoldenCase{"mixed", "mixed", false},
                                         GoldenCase{"neutral-unity", "neutral", true},
                                         GoldenCase{"mixed-unity", "mixed", true}),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

}  // namespace
