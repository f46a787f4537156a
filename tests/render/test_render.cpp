// The renderer: as played, it produces what the player plays and logs what the player logs;
// aligned (the default), the processed sound of every input sample in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <span>
#include <vector>

#include "driver/AudioInput.h"
#include "platform/Interrupt.h"
#include "common/SimdPath.h"
#include "render/Output.h"
#include "render/Render.h"
#include "support/QuietRender.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"
#include "support/SoundFiles.h"
#include "support/SinkPlayer.h"

namespace {

RenderOptions Quiet() { return QuietRenderOptions(); }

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
  RenderOptions o = Quiet();
  o.asPlayed = true;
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
  EXPECT_EQ(info.channels, c.channels);  // a stereo file is heard by two ears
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

// DUNMOREL_SIMD forces a path: the rendered file is the same on every path, and a name that is
// no path here is told once and the fastest path runs.
TEST(Render, EveryForcedPathRendersTheSameFile) {
  ScopedWorkDir dir;
  WriteUnitGainTables();
  std::string control = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 25; ++i) control += "ch = " + std::to_string(2 * i) + "\n";
  WriteWholeFile("control.csv", control);
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(6 * 2048 + 100, 1, 3), 32000, 1));
  std::vector<std::int16_t> first;
  for (const char* simd : {"scalar", "sse2", "avx2", "portable", "bogus"}) {
    setenv("DUNMOREL_SIMD", simd, 1);
    RenderOptions o = Quiet();
    o.writeLog = false;
    const int status = RenderFile("in.wav", "out.wav", o);
    unsetenv("DUNMOREL_SIMD");
    ASSERT_EQ(status, 0) << simd;
    std::rewind(o.errors);
    std::string errors;
    for (int c; (c = std::fgetc(o.errors)) != EOF;) errors += static_cast<char>(c);
    const bool runsHere = SimdPathParse(simd) && SimdPathAvailable(*SimdPathParse(simd));
    EXPECT_EQ(errors.find(std::string("DUNMOREL_SIMD=") + simd) != std::string::npos, !runsHere)
        << simd << ": " << errors;
    const std::vector<std::int16_t> now = ReadSound("out.wav");
    if (first.empty()) {
      first = now;
      ASSERT_FALSE(first.empty());
    } else {
      EXPECT_TRUE(now == first) << simd;
    }
  }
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
  // Rendering a file onto itself would destroy the input while it is read: refused as a bad
  // command line.
  EXPECT_EQ(RenderFile("in.wav", "./in.wav", o), 2);
  EXPECT_EQ(ReadSound("in.wav").size(), 4096U);
}

// The format follows OUT's extension. The lossless ones hold exactly the samples of the WAV;
// Vorbis is lossy and codes noise by its spectrum rather than its waveform, so of its decoded
// samples only the level is compared (within 1 dB); the length is the input's.
struct FormatCase {
  const char* name;
  const char* out;
  int major;
  bool lossless;
};
const FormatCase kFormats[] = {
    {"flac", "out.flac", SF_FORMAT_FLAC, true},
    {"aiff", "out.aiff", SF_FORMAT_AIFF, true},
    {"aif_upper_case", "OUT.AIF", SF_FORMAT_AIFF, true},
    {"ogg_vorbis", "out.ogg", SF_FORMAT_OGG, false},
};

class RenderFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(RenderFormats, SameSoundAsTheWav) {
  const FormatCase& c = GetParam();
  ScopedWorkDir dir;
  WriteUnitGainTables();
  constexpr std::size_t kFrames = 3 * 2048 + 123;
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(kFrames, 1, 4), 32000, 1));
  RenderOptions o = Quiet();
  o.writeLog = false;
  ASSERT_EQ(RenderFile("in.wav", "out.wav", o), 0);
  ASSERT_EQ(RenderFile("in.wav", c.out, o), 0);
  const std::vector<std::int16_t> wav = ReadSound("out.wav");
  SF_INFO info{};
  const std::vector<std::int16_t> other = ReadSound(c.out, &info);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
  EXPECT_EQ(info.samplerate, 32000);
  ASSERT_EQ(other.size(), kFrames);
  if (c.lossless) {
    EXPECT_EQ(other, wav);
    return;
  }
  double wavEnergy = 0.0;
  double otherEnergy = 0.0;
  for (std::size_t i = 0; i < kFrames; ++i) {
    wavEnergy += double(wav[i]) * wav[i];
    otherEnergy += double(other[i]) * other[i];
  }
  ASSERT_GT(wavEnergy, 0.0);
  EXPECT_NEAR(10.0 * std::log10(otherEnergy / wavEnergy), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Extensions, RenderFormats, testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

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

namespace {

// The aligned render (the default): exactly as many frames as the input, whatever its length.
TEST(RenderAligned, WritesAsManyFramesAsTheInput) {
  for (const std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                                   std::size_t{2049}, std::size_t{5 * 2048 + 7}}) {
    SCOPED_TRACE(frames);
    ScopedWorkDir dir;
    WriteUnitGainTables();
    ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(frames, 1, 3), 32000, 1));
    ASSERT_EQ(RenderFile("in.wav", "out.wav", Quiet()), 0);
    SF_INFO info{};
    const std::vector<std::int16_t> out = ReadSound("out.wav", &info);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(out.size(), frames);
    RenderOptions asPlayed = Quiet();
    asPlayed.asPlayed = true;
    ASSERT_EQ(RenderFile("in.wav", "played.wav", asPlayed), 0);
    EXPECT_EQ(ReadSound("played.wav").size(), frames / 2048 * 2048);  // whole blocks only
  }
}

// Index of the largest magnitude.
std::size_t PeakAt(const std::vector<std::int16_t>& v) {
  return static_cast<std::size_t>(
      std::max_element(v.begin(), v.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); }) -
      v.begin());
}

// A click comes out where it went in: the largest output sample lies at the click's position
// (measured: on it exactly, with neutral settings), so the delay removed is the whole delay.
TEST(RenderAligned, AClickStaysInPlace) {
  for (const std::size_t at : {std::size_t{300}, std::size_t{5000}, std::size_t{3 * 2048 - 10}}) {
    SCOPED_TRACE(at);
    ScopedWorkDir dir;
    WriteUnitGainTables();
    std::vector<std::int16_t> in(4 * 2048 + 100, 0);
    in[at] = 16000;
    ASSERT_TRUE(WriteSound("in.wav", in, 32000, 1));
    ASSERT_EQ(RenderFile("in.wav", "out.wav", Quiet()), 0);
    const std::vector<std::int16_t> out = ReadSound("out.wav");
    ASSERT_EQ(out.size(), in.size());
    const std::size_t peak = PeakAt(out);
    EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(at), 1.0);
    EXPECT_GT(std::abs(out[peak]), 1000);
  }
}

// The last samples of the input are heard: a tone burst that fills only the final 20 ms comes
// out in the final 20 ms, nearly as loud as the same tone in the middle of a file.
TEST(RenderAligned, TheEndOfTheInputIsHeard) {
  constexpr std::size_t kFrames = 3 * 2048 + 700;
  constexpr std::size_t kBurst = 640;  // 20 ms
  auto tone = [](std::size_t i) {
    return static_cast<std::int16_t>(std::lround(6000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 32000.0)));
  };
  auto rms = [](std::span<const std::int16_t> v) {
    double s = 0;
    for (const auto x : v) s += double(x) * x;
    return std::sqrt(s / static_cast<double>(v.size()));
  };
  ScopedWorkDir dir;
  WriteUnitGainTables();
  std::vector<std::int16_t> steady(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) steady[i] = tone(i);
  std::vector<std::int16_t> burst(kFrames, 0);
  for (std::size_t i = kFrames - kBurst; i < kFrames; ++i) burst[i] = tone(i);
  ASSERT_TRUE(WriteSound("steady.wav", steady, 32000, 1));
  ASSERT_TRUE(WriteSound("burst.wav", burst, 32000, 1));
  ASSERT_EQ(RenderFile("steady.wav", "steady.out.wav", Quiet()), 0);
  ASSERT_EQ(RenderFile("burst.wav", "burst.out.wav", Quiet()), 0);
  const std::vector<std::int16_t> s = ReadSound("steady.out.wav");
  const std::vector<std::int16_t> b = ReadSound("burst.out.wav");
  ASSERT_EQ(b.size(), kFrames);
  const double reference = rms(std::span(s).subspan(2 * 2048, kBurst));
  const double end = rms(std::span(b).last(kBurst));
  const double before = rms(std::span(b).subspan(kFrames - 3 * kBurst, kBurst));
  EXPECT_GT(reference, 1000.0);
  EXPECT_GT(end, 0.7 * reference);
  EXPECT_LT(before, 0.05 * reference);  // and not earlier than it went in
}

}  // namespace

// Settings and tables in hand give the render that the same files in the working directory
// give, and leave the working directory's control file alone (none is created).
TEST(RenderWithSettingsInHand, EqualsTheSameControlFileAndCreatesNone) {
  ScopedWorkDir dir;
  std::filesystem::create_directory("tables");
  WriteUnitGainTables();
  std::filesystem::rename("gainLarge.csv", "tables/large.csv");
  std::filesystem::rename("gainSmall.csv", "tables/small.csv");
  ASSERT_TRUE(WriteSound("in.wav", SpeechLikeNoise(3 * 2048 + 100, 1, 9), 32000, 1));

  Settings s;
  s.LR = 1;
  s.RFS = 1;
  for (int i = 0; i < 25; ++i) s.HL[static_cast<std::size_t>(i)] = 2 * i;
  RenderOptions inHand = Quiet();
  inHand.writeLog = false;
  inHand.settings = s;
  inHand.gainLargeFile = "tables/large.csv";
  inHand.gainSmallFile = "tables/small.csv";
  ASSERT_EQ(RenderFile("in.wav", "a.wav", inHand), 0);
  EXPECT_FALSE(std::filesystem::exists("control.csv"));

  std::string control = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 25; ++i) control += "x = " + std::to_string(2 * i) + "\n";
  WriteWholeFile("control.csv", control);
  std::filesystem::copy_file("tables/large.csv", "gainLarge.csv");
  std::filesystem::copy_file("tables/small.csv", "gainSmall.csv");
  RenderOptions fromFiles = Quiet();
  fromFiles.writeLog = false;
  ASSERT_EQ(RenderFile("in.wav", "b.wav", fromFiles), 0);
  const auto a = ReadSound("a.wav");
  EXPECT_EQ(a.size(), 3U * 2048 + 100);
  EXPECT_EQ(a, ReadSound("b.wav"));

  // A named table that is not there fails the render: no silent fall-back, no output.
  inHand.gainSmallFile = "tables/none.csv";
  EXPECT_EQ(RenderFile("in.wav", "c.wav", inHand), 1);
  EXPECT_FALSE(std::filesystem::exists("c.wav"));
}

namespace {

// The WAV header written where libsndfile cannot seek back: libsndfile, an independent reader,
// finds in it the length given, and a length past 4 GiB is marked as "to the end".
TEST(RenderWavHeader, LibsndfileReadsTheLengthGiven) {
  for (const std::int64_t frames : {std::int64_t{0}, std::int64_t{1}, std::int64_t{32000 * 7 + 5}}) {
    SCOPED_TRACE(frames);
    ScopedWorkDir dir;
    std::string bytes = RenderWavHeader(frames);
    ASSERT_EQ(bytes.size(), 44U);
    for (std::int64_t i = 0; i < frames; ++i) {
      bytes.push_back(static_cast<char>(i & 0x7F));
      bytes.push_back(0);
    }
    WriteWholeFile("h.wav", bytes);
    SF_INFO info{};
    const std::vector<std::int16_t> samples = ReadSound("h.wav", &info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 32000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, frames);
    if (frames > 1) {
      EXPECT_EQ(samples[1], 1);
    }
  }
  for (const std::int64_t unknown : {std::int64_t{3} << 31 /* 12 GiB of samples */, std::int64_t{-1}}) {
    const std::string h = RenderWavHeader(unknown);
    EXPECT_EQ(h.substr(4, 4), std::string(4, '\xff'));
    EXPECT_EQ(h.substr(40, 4), std::string(4, '\xff'));
  }
}

}  // namespace
