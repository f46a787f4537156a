// The golden files again, from the signal-processing core alone: the bundled speech pushed
// through the block engine into a processor, in the player's block order, with no sound-file
// library, device or program involved. The core's tests also run built for another CPU (the
// cross check), where this shows that the output heard there is the one recorded here, sample
// for sample, and not only that its vector path equals its scalar chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Globals.h"
#include "engine/Engine.h"
#include "processor/Processor.h"
#include "support/Golden.h"
#include "support/PcmWav.h"
#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"

namespace {

const std::filesystem::path kSource = DUNMOREL_SOURCE_DIR;

struct CoreGoldenCase {
  const char* golden;   // tests/golden/speech.<golden>.golden
  const char* setting;  // tests/golden/<setting>.control.csv
  bool unitTables;      // unit gain tables, else the shipped ones (data/)
};

class CoreGolden : public testing::TestWithParam<CoreGoldenCase> {};

TEST_P(CoreGolden, SpeechThroughTheEngineGivesTheGoldenOutput) {
  const CoreGoldenCase c = GetParam();
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  const std::vector<std::int16_t> speech = ReadWavSamples(kSource / "samples/speech.wav");
  ASSERT_GT(speech.size(), 100000U);

  ScopedWorkDir dir;
  std::filesystem::copy_file(kSource / "tests/golden" / (std::string(c.setting) + ".control.csv"),
                             "control.csv");
  if (c.unitTables) {
    WriteUnitGainTables();
  } else {
    std::filesystem::copy_file(kSource / "data/gainLarge.csv", "gainLarge.csv");
    std::filesystem::copy_file(kSource / "data/gainSmall.csv", "gainSmall.csv");
  }
  Processor proc;
  ProcInitiate(proc);
  ASSERT_FALSE(ProcStartFailed(proc.report));

  Engine engine;
  engine.process = EngineProcessorBlock;
  engine.processUser = &proc;
  engine.order = EngineOrder::asPlayed;
  EngineInitiate(engine);
  ASSERT_EQ(EnginePush(engine, speech), 0);
  ASSERT_EQ(EngineFinish(engine), 0);
  ASSERT_EQ(ProcCloseLog(proc), 0);
  ProcDestroy(proc);

  const Golden now = GoldenMeasure(ParseOutputLog(ReadWholeFile("output.csv")));
  const Golden want =
      GoldenParse(ReadWholeFile(kSource / "tests/golden" / ("speech." + std::string(c.golden) + ".golden")));
  ASSERT_EQ(now.blocks, want.blocks);
  EXPECT_EQ(now.rmsDb, want.rmsDb);
  EXPECT_EQ(now.checksum, want.checksum) << c.golden << ": the samples differ";
}

INSTANTIATE_TEST_SUITE_P(Settings, CoreGolden,
                         testing::Values(CoreGoldenCase{"neutral", "neutral", false},
                                         CoreGoldenCase{"lr", "lr", false},
                                         CoreGoldenCase{"rfs", "rfs", false},
                                         CoreGoldenCase{"mixed", "mixed", false},
                                         CoreGoldenCase{"neutral-unity", "neutral", true},
                                         CoreGoldenCase{"mixed-unity", "mixed", true}),
                         [](const testing::TestParamInfo<CoreGoldenCase>& info) {
                           std::string n = info.param.golden;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

}  // namespace
