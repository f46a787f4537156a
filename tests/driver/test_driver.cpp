// The playback driver over the in-memory sink: the end of the file, what is processed, logged
// and played, and the program's command line.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/Version.h"
#include "driver/AudioInput.h"
#include "platform/OutputQueue.h"
#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"
#include "support/Signals.h"
#include "support/SinkPlayer.h"
#include "support/SoundFiles.h"

namespace {

void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples, int rate = 32000) {
  ASSERT_TRUE(WriteSound(path, samples, rate, 1)) << sf_strerror(nullptr);
}

std::vector<std::int16_t> Noise(std::size_t n, double amplitude, unsigned seed = 7) {
  return GaussianNoise16(n, amplitude, seed);
}

struct EndCase {
  const char* name;
  std::size_t frames;
  int eofMessages;
  std::size_t blocksLogged;
  std::size_t blocksPlayed;
};

// Three buffers are primed; at the end of the file the position stays put, so every later call
// (priming or a buffer coming back after the stop) re-reads the final frames and logs them.
const EndCase kEndCases[] = {
    {"half_block", 1024, 3, 3, 0},
    {"one_and_a_half_blocks", 3072, 3, 4, 1},
    {"two_and_a_half_blocks", 5120, 3, 5, 2},
    {"exactly_four_blocks", 8192, 3, 7, 4},
};

class EndOfFileTest : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfFileTest, ProcessesLogsAndPlaysTheBlocksOfAFinalRead) {
  const EndCase& c = GetParam();
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWav("in.wav", Noise(c.frames, 3000.0));
  const PlayResult r = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (int i = 0; i < c.eofMessages; ++i) expected += "End of file reached, playback stopped.\n";
  EXPECT_EQ(r.console, expected);
  ASSERT_EQ(r.log.size(), c.blocksLogged * 2048);
  // What reached the sink is the queued blocks, in order, times the queue's volume, saturated.
  ASSERT_EQ(r.sink.samples.size(), c.blocksPlayed * 2048);
  for (std::size_t i = 0; i < r.sink.samples.size(); ++i) {
    const long want = std::clamp(r.log[i] * 4L, -32768L, 32767L);
    ASSERT_EQ(r.sink.samples[i], want) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EndOfFileTest, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, GainTablesFallBackToTheInstalledCopyOrWarn) {
  ScopedWorkDir dir;
  WriteWav("in.wav", Noise(4096, 1000.0));
  const PlayResult installed = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  const std::string dataDir = DUNMOREL_DATA_DIR;
  EXPECT_EQ(installed.console,
            "No gainLarge.csv in the working directory: using " + dataDir + "/gainLarge.csv\n"
            "No gainSmall.csv in the working directory: using " + dataDir + "/gainSmall.csv\n"
            "End of file reached, playback stopped.\n"
            "End of file reached, playback stopped.\n"
            "End of file reached, playback stopped.\n");
  EXPECT_EQ(installed.errors, "");

  std::filesystem::create_directory("empty");
  WriteUnitGainTables();
  std::filesystem::remove("gainLarge.csv");
  const PlayResult missing = PlayIntoSink("in.wav", (dir.path() / "empty").string());
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.errors, "Warning: gainLarge.csv not found: channels 6-24 (506-8000 Hz) will be silent\n");
}

// A gain table that is there but is none stops the player before anything plays or is written:
// one line names the file, the line and the column, and an earlier output log survives.
TEST(Driver, InvalidGainTableStopsBeforePlaying) {
  ScopedWorkDir dir;
  WriteWav("in.wav", Noise(4096, 1000.0));
  WriteUnitGainTables();
  WriteWholeFile("gainSmall.csv", "1,1,1\n");
  WriteWholeFile("output.csv", "1, 2, ");
  const PlayResult r = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "Error: gainSmall.csv: line 1, column 4: has 3 values, not 121\n");
  EXPECT_EQ(r.console, "");
  EXPECT_TRUE(r.sink.samples.empty());
  EXPECT_EQ(ReadWholeFile("output.csv"), "1, 2, ");
  EXPECT_FALSE(std::filesystem::exists("control.csv"));
}

TEST(Driver, UnreadableFileDoesNotStartAndTouchesNothing) {
  ScopedWorkDir dir;
  WriteWholeFile("text.wav", "this is not a sound file\n");
  for (const char* path : {"text.wav", "missing.wav"}) {
    const PlayResult r = PlayIntoSink(path, DUNMOREL_DATA_DIR);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console, "Error: Playback did not start. \n");
  }
  EXPECT_FALSE(std::filesystem::exists("control.csv"));
  EXPECT_FALSE(std::filesystem::exists("output.csv"));
}

TEST(Driver, PathWithSpacesPlays) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWav("my file.wav", Noise(4096, 1000.0));
  const PlayResult r = PlayIntoSink("my file.wav", DUNMOREL_DATA_DIR);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.sink.samples.size(), 2U * 2048U);
}

// DUNMOREL_FULL_SCALE_DB for one test, removed again at its end.
struct ScopedFullScale {
  explicit ScopedFullScale(const char* value) { setenv(kFullScaleVariable, value, 1); }
  ~ScopedFullScale() { unsetenv(kFullScaleVariable); }
  ScopedFullScale(const ScopedFullScale&) = delete;
  ScopedFullScale& operator=(const ScopedFullScale&) = delete;
};

TEST(Driver, RefusedFullScaleDoesNotStartAndTouchesNothing) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWav("in.wav", Noise(4096, 1000.0));
  for (const char* value : {"abc", "nan", "200", "39"}) {
    const ScopedFullScale setting(value);
    const PlayResult r = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.console, "Error: Playback did not start. \n") << value;
    EXPECT_EQ(r.errors.rfind(std::string("DUNMOREL_FULL_SCALE_DB: \"") + value + "\" is ", 0), 0U) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_TRUE(r.sink.samples.empty());
  }
  EXPECT_FALSE(std::filesystem::exists("control.csv"));
  EXPECT_FALSE(std::filesystem::exists("output.csv"));
}

// DUNMOREL_THREADS for one test, removed again at its end.
struct ScopedThreads {
  explicit ScopedThreads(const char* value) { setenv(kThreadsVariable, value, 1); }
  ~ScopedThreads() { unsetenv(kThreadsVariable); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;
};

TEST(Driver, RefusedThreadCountDoesNotStartAndTouchesNothing) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWav("in.wav", Noise(4096, 1000.0));
  const std::pair<const char*, const char*> cases[] = {
      {"0", "is out of range: 1 to 14 threads"},
      {"15", "is out of range: 1 to 14 threads"},
      {"many", "is not a whole number: 1 to 14 threads"},
      {"1.5", "is not a whole number: 1 to 14 threads"},
  };
  for (const auto& [value, reason] : cases) {
    const ScopedThreads setting(value);
    const PlayResult r = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.console, "Error: Playback did not start. \n") << value;
    EXPECT_EQ(r.errors, std::string("DUNMOREL_THREADS: \"") + value + "\" " + reason + "\n");
    EXPECT_TRUE(r.sink.samples.empty());
  }
  EXPECT_FALSE(std::filesystem::exists("control.csv"));
  EXPECT_FALSE(std::filesystem::exists("output.csv"));
}

// Blocks shared among threads play the same samples and log the same text; one ear and two.
TEST(Driver, ThreadsPlayTheSameSound) {
  for (const bool twoEars : {false, true}) {
    ScopedWorkDir dir;
    WriteUnitGainTables();
    WriteWav("in.wav", Noise(5 * 2048 + 100, 3000.0));
    // LR and RFS on, a loss rising with the channel; the left ear without RFS.
    std::string losses;
    for (int i = 0; i < 25; ++i) {
      losses += std::to_string(static_cast<int>(100.0 * std::pow(80.0, i / 24.0))) + " Hz = " +
                std::to_string(2 * i) + "\n";
    }
    std::ofstream("control.csv") << "LR = 1\nRFS = 1\n" << losses;
    if (twoEars) {
      std::ofstream("control.left.csv") << "LR = 1\nRFS = 0\n" << losses;
    }
    const PlayResult one = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.errors, "");
    const ScopedThreads setting("3");
    const PlayResult three = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
    EXPECT_EQ(three.status, 0);
    EXPECT_FALSE(one.sink.samples.empty());
    EXPECT_EQ(three.sink.samples, one.sink.samples) << "two ears: " << twoEars;
    EXPECT_EQ(three.log, one.log) << "two ears: " << twoEars;
  }
}

// At 120 dB SPL the gain is 10^(32.7 / 20) = 43.2: a sample of 1000 clips, one of 100 (4315)
// does not, so exactly half of the file's two blocks is counted. The blocks processed again at
// the end of the file hold what their buffers held, the quiet output, and clip nothing.
TEST(Driver, FullScaleClippingIsToldAtTheEnd) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  std::vector<std::int16_t> in(4096);
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = n % 2 == 0 ? 1000 : 100;
  WriteWav("in.wav", in);
  const ScopedFullScale setting("120");
  const PlayResult r = PlayIntoSink("in.wav", DUNMOREL_DATA_DIR);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.console.find("Full scale of the input: 120 dB SPL"), std::string::npos) << r.console;
  const std::size_t processed = r.log.size();
  ASSERT_GT(processed, 0U);
  const std::string line = "2048 of " + std::to_string(processed) + " input samples processed (";
  EXPECT_NE(r.errors.find(line), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find("%) were clipped to the 16-bit range by the full-scale gain\n"), std::string::npos) << r.errors;
}

// ---- the program itself ------------------------------------------------------------------------

struct Command {
  int status;
  std::string out;
};

Command RunProgram(const std::string& args, const std::string& env = "") {
  const std::string cmd = env + " '" + std::string(DUNMOREL_EXE) + "' " + args + " 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const std::string kUsage =
    "\n\n To run the hearing loss simulator with file.wav as input, type:\n./Dunmorel file.wav\n\n";

TEST(Program, WrongArgumentCountPrintsUsageAndTouchesNoFile) {
  ScopedWorkDir dir;
  // --help and --version beside anything else are a wrong command line like any other.
  for (const char* args : {"", "a.wav b.wav", "a.wav b.wav c.wav", "--help a.wav", "a.wav --version",
                           "--help --version"}) {
    const Command c = RunProgram(args);
    EXPECT_EQ(c.status, 0) << args;
    EXPECT_EQ(c.out, kUsage) << args;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Program, HelpAndVersionAloneAnswerOnStdoutAndTouchNoFile) {
  ScopedWorkDir dir;
  const Command help = RunProgram("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: Dunmorel FILE\n", 0), 0U) << help.out;
  const Command version = RunProgram("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind(std::string("Dunmorel ") + kDunmorelVersion + "\n", 0), 0U) << version.out;
  // Help that cannot be written is no success.
  EXPECT_EQ(RunProgram("--help >/dev/full").status, 1);
  // Only the exact words: anything else is a file name, as it always was.
  const Command other = RunProgram("-h");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "Error: Playback did not start. \n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Program, NoOutputDeviceDoesNotStartAndExitsWithOne) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  WriteWav("in.wav", Noise(8192, 1000.0));
  // An ALSA configuration of our own keeps the machine's plugins (and their leaks) out of it.
  WriteWholeFile("alsa.conf",
                 "pcm.sink { type file slave.pcm { type null } file \"/dev/null\" format \"raw\" }\n"
                 "pcm.!default { type plug slave.pcm \"sink\" }\n");
  const Command c = RunProgram("in.wav", "ALSA_CONFIG_PATH=alsa.conf DUNMOREL_DEVICE=no-such-device-anywhere");
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "Error: Playback did not start. \n");
  // The processor was set up (and torn down) before the device was asked for.
  EXPECT_TRUE(std::filesystem::exists("control.csv"));
  EXPECT_EQ(std::filesystem::file_size("output.csv"), 0U);
}

}  // namespace
