// Two ears: each ear of a stereo run must be, sample for sample, the one-ear run of that channel
// with that ear's control file (same gain tables), whether the ears run one after the other or
// on two threads, through the renderer, the player and the block engine with files edited
// between blocks.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/Ears.h"
#include "engine/Engine.h"
#include "processor/Processor.h"
#include "render/Render.h"
#include "support/QuietRender.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"
#include "support/SinkPlayer.h"
#include "support/SoundFiles.h"

namespace {

namespace fs = std::filesystem;

// A whole control file: every line has its value, so the text alone gives the settings.
std::string Control(int lr, int rfs, int loss, int slope = 0) {
  std::string t = "LR = " + std::to_string(lr) + "\nRFS = " + std::to_string(rfs) + "\n";
  for (int i = 0; i < kNumChannels; ++i) {
    t += "ch" + std::to_string(i) + " = " + std::to_string(std::min(57, loss + slope * i)) + "\n";
  }
  return t;
}

RenderOptions Quiet(bool parallel) {
  RenderOptions o = QuietRenderOptions();
  o.parallelEars = parallel;
  return o;
}

// One channel of interleaved stereo samples.
template <typename T>
std::vector<T> Channel(const std::vector<T>& stereo, std::size_t ch) {
  std::vector<T> v(stereo.size() / 2);
  for (std::size_t n = 0; n < v.size(); ++n) v[n] = stereo[2 * n + ch];
  return v;
}

struct Rendered {
  std::vector<std::int16_t> out;  // the output file, interleaved
  int channels = 0;
  std::vector<long> log;          // output.csv
};

// Renders in.* of the current folder, aligned and as played.
Rendered Render(const std::string& in, bool asPlayed, bool parallel) {
  RenderOptions o = Quiet(parallel);
  o.asPlayed = asPlayed;
  Rendered r;
  EXPECT_EQ(RenderFile(in.c_str(), "out.wav", o), 0);
  SF_INFO info{};
  r.out = ReadSound("out.wav", &info);
  r.channels = info.channels;
  r.log = ParseOutputLog(ReadWholeFile("output.csv"));
  return r;
}

struct EarsCase {
  const char* name;
  int inputChannels;     // 1: a mono file heard in both ears
  int rate;              // 32000: passed through; else converted
  std::optional<std::string> left, right;  // the ears' files; none: absent
  std::string shared;    // control.csv
};

const EarsCase kEarsCases[] = {
    {"asymmetric_losses", 2, 32000, Control(1, 1, 10, 2), Control(1, 1, 40, 0), Control(0, 0, 0)},
    {"left_lr_right_rfs", 2, 32000, Control(1, 0, 30, 1), Control(0, 1, 20, 1), Control(0, 0, 0)},
    {"right_falls_back", 2, 32000, Control(1, 1, 45, 0), std::nullopt, Control(1, 1, 5, 2)},
    {"neither_file_stereo", 2, 32000, std::nullopt, std::nullopt, Control(1, 1, 25, 1)},
    {"mono_heard_in_both", 1, 32000, std::nullopt, Control(1, 1, 50, 0), Control(0, 0, 0)},
    {"converted_stereo", 2, 44100, Control(1, 1, 0, 2), Control(1, 1, 57, 0), Control(0, 0, 0)},
};

class EarsRender : public testing::TestWithParam<EarsCase> {};

TEST_P(EarsRender, EachEarIsTheOneEarRenderOfItsChannel) {
  const EarsCase& c = GetParam();
  const std::size_t frames = 6 * 2048 + 700;
  const std::vector<std::int16_t> input = SpeechLikeNoise(frames, c.inputChannels, 7);
  const std::string in = c.rate == 32000 ? "in.wav" : "in.flac";
  const int format = c.rate == 32000 ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

  // Each ear's one-ear render: its channel alone (the mono file itself for a mono input), in a
  // folder whose control.csv is what that ear reads.
  std::array<Rendered, kEars> alone;
  std::array<Rendered, kEars> alonePlayed;
  for (std::size_t ear = 0; ear < kEars; ++ear) {
    ScopedWorkDir dir;
    WriteUnitGainTables();
    const std::optional<std::string>& own = ear == 0 ? c.left : c.right;
    WriteWholeFile("control.csv", own ? *own : c.shared);
    ASSERT_TRUE(WriteSound(in, c.inputChannels == 2 ? Channel(input, ear) : input, c.rate, 1, format));
    alone[ear] = Render(in, false, false);
    alonePlayed[ear] = Render(in, true, false);
    ASSERT_EQ(alone[ear].channels, 1);
  }
  EXPECT_NE(alone[0].out, alone[1].out) << "the case must tell the ears apart";

  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "two threads" : "one thread");
    ScopedWorkDir dir;
    WriteUnitGainTables();
    WriteWholeFile("control.csv", c.shared);
    if (c.left) WriteWholeFile("control.left.csv", *c.left);
    if (c.right) WriteWholeFile("control.right.csv", *c.right);
    ASSERT_TRUE(WriteSound(in, input, c.rate, c.inputChannels, format));
    for (const bool asPlayed : {false, true}) {
      const Rendered both = Render(in, asPlayed, parallel);
      const std::array<Rendered, kEars>& ref = asPlayed ? alonePlayed : alone;
      ASSERT_EQ(both.channels, 2);
      ASSERT_EQ(both.log.size(), 2 * ref[0].log.size());
      for (std::size_t ear = 0; ear < kEars; ++ear) {
        EXPECT_EQ(Channel(both.out, ear), ref[ear].out) << "ear " << ear << (asPlayed ? ", as played" : "");
        EXPECT_EQ(Channel(both.log, ear), ref[ear].log) << "output.csv, ear " << ear;
      }
    }
    EXPECT_EQ(ReadWholeFile("control.csv"), c.shared) << "control.csv is read, never written over";
    EXPECT_EQ(fs::exists("control.right.csv"), c.right.has_value()) << "an ear's file is never created";
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, EarsRender, testing::ValuesIn(kEarsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The files edited between blocks: the state of the three files before each block.
struct Files {
  std::string shared;
  std::optional<std::string> left, right;
};

// Runs `blocks` blocks of `input` (interleaved, `channels`) through an engine whose process
// function is `fn`, in push order, writing the files of `timeline[b]` (the last entry holds on)
// before block b. Returns what the engine wrote.
std::vector<std::int16_t> RunWithEdits(EngineProcessFn fn, void* user, std::uint32_t channels,
                                       const std::vector<std::int16_t>& input,
                                       const std::vector<Files>& timeline, bool oneEar, std::size_t ear) {
  std::vector<std::int16_t> written;
  Engine engine;
  engine.channels = channels;
  engine.process = fn;
  engine.processUser = user;
  engine.order = EngineOrder::aligned;
  engine.write = [](void* w, std::span<const std::int16_t> f) {
    auto& v = *static_cast<std::vector<std::int16_t>*>(w);
    v.insert(v.end(), f.begin(), f.end());
    return 0;
  };
  engine.writeUser = &written;
  EngineInitiate(engine);
  const std::size_t block = 2048 * channels;
  for (std::size_t b = 0, pos = 0; pos < input.size(); ++b, pos += block) {
    const Files& f = timeline[std::min(b, timeline.size() - 1)];
    auto put = [](const char* name, const std::optional<std::string>& text) {
      if (text) {
        WriteWholeFile(name, *text);
      } else {
        fs::remove(name);
      }
    };
    if (oneEar) {
      const std::optional<std::string>& own = ear == 0 ? f.left : f.right;
      WriteWholeFile("control.csv", own ? *own : f.shared);
    } else {
      WriteWholeFile("control.csv", f.shared);
      put("control.left.csv", f.left);
      put("control.right.csv", f.right);
    }
    const std::size_t n = std::min(block, input.size() - pos);
    EXPECT_EQ(EnginePush(engine, std::span(input).subspan(pos, n)), 0);
  }
  EXPECT_EQ(EngineFinish(engine), 0);
  return written;
}

TEST(Ears, LiveEditsOfOneEarMatchTheOneEarRunWithTheSameEdits) {
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  // Blocks 0-1 both ears their own; 2 the left loss rises; 3 RFS off in the right ear only (a
  // full redesign of that ear); 4 the right file is removed (control.csv from then on); 5
  // control.csv changes; 6 the right file is back with a new loss.
  const std::string a = Control(1, 1, 10, 1);
  const std::string b = Control(1, 1, 35, 0);
  const std::vector<Files> timeline = {
      {Control(0, 0, 0), a, b},
      {Control(0, 0, 0), a, b},
      {Control(0, 0, 0), Control(1, 1, 30, 1), b},
      {Control(0, 0, 0), Control(1, 1, 30, 1), Control(1, 0, 35, 0)},
      {Control(1, 1, 20, 0), Control(1, 1, 30, 1), std::nullopt},
      {Control(0, 1, 50, 0), Control(1, 1, 30, 1), std::nullopt},
      {Control(0, 1, 50, 0), Control(1, 1, 30, 1), Control(1, 1, 5, 2)},
  };
  const std::size_t frames = 9 * 2048 + 100;
  const std::vector<std::int16_t> stereo = SpeechLikeNoise(frames, 2, 11);

  std::array<std::vector<std::int16_t>, kEars> alone;
  for (std::size_t ear = 0; ear < kEars; ++ear) {
    ScopedWorkDir dir;
    WriteUnitGainTables();
    auto proc = std::make_unique<Processor>();
    proc->installedDataDir = DUNMOREL_DATA_DIR;
    proc->writeOutputLog = false;
    ProcInitiate(*proc);
    alone[ear] = RunWithEdits(EngineProcessorBlock, proc.get(), 1, Channel(stereo, ear), timeline, true, ear);
    ProcDestroy(*proc);
  }
  ASSERT_EQ(alone[0].size(), frames);
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "two threads" : "one thread");
    ScopedWorkDir dir;
    WriteUnitGainTables();
    Ears ears;
    ears.installedDataDir = DUNMOREL_DATA_DIR;
    ears.writeOutputLog = false;
    ears.parallel = parallel;
    EarsInitiate(ears);
    ASSERT_FALSE(EarsStartFailed(ears));
    EXPECT_EQ(ears.worker != nullptr, parallel);
    const std::vector<std::int16_t> both = RunWithEdits(EarsProcessBlock, &ears, 2, stereo, timeline, false, 0);
    EarsDestroy(ears);
    for (std::size_t ear = 0; ear < kEars; ++ear) {
      EXPECT_EQ(Channel(both, ear), alone[ear]) << "ear " << ear;
    }
  }
}

TEST(Ears, ProgramsChooseTwoEarsByInputAndFiles) {
  ScopedWorkDir dir;
  EXPECT_FALSE(EarsWanted(1));
  EXPECT_TRUE(EarsWanted(2));
  EXPECT_FALSE(EarsWanted(6)) << "more than two channels are averaged to one ear";
  for (const char* file : kEarControlFiles) {
    WriteWholeFile(file, Control(0, 0, 0));
    EXPECT_TRUE(EarsWanted(1)) << file;
    EXPECT_TRUE(EarsWanted(6)) << file;
    fs::remove(file);
  }
  fs::create_directory("control.left.csv");  // there, though unreadable: told, not ignored
  EXPECT_TRUE(EarsWanted(1));
}

// The player in stereo: what reaches the device is both ears' blocks after the volume, the end
// of the file included, and the start says which file each ear reads.
TEST(Ears, PlayerPlaysBothEarsAndTellsWhichFileEachReads) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWholeFile("control.csv", Control(0, 0, 0));
  WriteWholeFile("control.left.csv", Control(1, 1, 40, 0));
  const std::size_t frames = 5 * 2048 + 300;
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(frames, 2, 3), 32000, 2));
  const PlayResult played = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  ASSERT_EQ(played.status, 0) << played.errors;
  EXPECT_NE(played.console.find("Two ears: the left ear reads control.left.csv, the right ear control.csv\n"),
            std::string::npos) << played.console;
  EXPECT_NE(played.console.find("End of file reached, playback stopped."), std::string::npos);
  const std::size_t playedFrames = frames / 2048 * 2048;
  ASSERT_EQ(played.sink.samples.size(), 2 * playedFrames);
  ASSERT_GE(played.log.size(), played.sink.samples.size());
  for (std::size_t i = 0; i < played.sink.samples.size(); ++i) {
    ASSERT_EQ(played.sink.samples[i], std::clamp<long>(played.log[i] * 4, -32768, 32767)) << "sample " << i;
  }
  // The ears differ (the left has the loss), and the last block played carries sound in both.
  EXPECT_NE(Channel(played.sink.samples, 0), Channel(played.sink.samples, 1));
  for (std::size_t ear = 0; ear < kEars; ++ear) {
    long peak = 0;
    for (std::size_t n = playedFrames - 2048; n < playedFrames; ++n) {
      peak = std::max(peak, std::labs(played.sink.samples[2 * n + ear]));
    }
    EXPECT_GT(peak, 100) << "ear " << ear;
  }
}

// An ear's file that is there but unusable keeps that ear's settings and is told by its name;
// a faulty line is told naming the ear's file.
TEST(Ears, EarFileProblemsAreToldByTheirName) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWholeFile("control.csv", Control(0, 0, 0));
  fs::create_directory("control.right.csv");
  WriteWholeFile("control.left.csv", "LR = on\n");
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(3 * 2048, 1, 3), 32000, 1));
  RenderOptions o = Quiet(true);
  ASSERT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  const std::string errors = Slurp(o.errors);
  const std::string console = Slurp(o.console);
  EXPECT_NE(errors.find("Warning: control.right.csv is a directory: it is left as it is"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Warning: control.left.csv: line 1 \"LR = on\" holds no number"), std::string::npos) << errors;
  EXPECT_NE(console.find("Two ears: the left ear reads control.left.csv, the right ear control.right.csv"),
            std::string::npos) << console;
  SF_INFO info{};
  ReadSound("out.wav", &info);
  EXPECT_EQ(info.channels, 2) << "a mono input with an ear's file is heard in both ears";
}

}  // namespace
