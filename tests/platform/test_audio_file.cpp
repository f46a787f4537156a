// Tests of the audio file layer. Every fixture file is written here with libsndfile into a
// fresh temporary folder, so no sound files live in the repository.
#include "platform/AudioFile.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBlock = 2048;  // the driver's block

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dunmorel-audiofile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

bool IsFloatFormat(int format) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// Writes `samples` (interleaved, full scale 1.0) with libsndfile. Integer files are written
// through sf_writef_int from 32-bit values, which libsndfile narrows by dropping low bits:
// the stored level is then the asked level, not the 0x7F.../0x80... ratio of its double path.
void WriteFile(const std::string& path, int format, int rate, int channels,
               const std::vector<double>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  ASSERT_TRUE(sf_format_check(&info)) << "format 0x" << std::hex << format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  if (IsFloatFormat(format)) {
    EXPECT_EQ(sf_writef_double(sf, samples.data(), frames), frames);
  } else {
    std::vector<int> ints(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ints[i] = static_cast<int>(std::lround(samples[i] * 2147483648.0));
    }
    EXPECT_EQ(sf_writef_int(sf, ints.data(), frames), frames);
  }
  EXPECT_EQ(sf_close(sf), 0);
}

// The frame count libsndfile gives for `path`. It can exceed what was written: an AIFF file
// of 8-bit samples pads its sound data to an even length and counts the pad as a frame.
sf_count_t StoredFrames(const std::string& path) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) return -1;
  sf_close(sf);
  return info.frames;
}

void WriteShorts(const std::string& path, int format, int rate, int channels,
                 const std::vector<std::int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  EXPECT_EQ(sf_writef_short(sf, samples.data(), frames), frames);
  EXPECT_EQ(sf_close(sf), 0);
}

// A 1 kHz sine of amplitude 0.5 full scale, the same in every channel.
std::vector<double> Sine(int rate, int channels, std::size_t frames) {
  std::vector<double> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t n = 0; n < frames; ++n) {
    const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) /
                                    static_cast<double>(rate));
    for (int c = 0; c < channels; ++c) samples[n * static_cast<std::size_t>(channels) + c] = v;
  }
  return samples;
}

// A deterministic spread of 16-bit values including both extremes.
std::vector<std::int16_t> Pattern(std::size_t count) {
  std::vector<std::int16_t> v(count);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    v[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
  }
  v[0] = -32768;
  v[1] = 32767;
  v[2] = 0;
  v[3] = -1;
  return v;
}

// Reads the delivered stream as the driver does: blocks of 2048 from the current index,
// advancing only after a full block, until a short read.
std::vector<std::int16_t> ReadAllInBlocks(AudioFile& file) {
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> block(kBlock);
  std::int64_t index = 0;
  for (;;) {
    std::uint32_t frames = kBlock;
    std::uint32_t bytes = 0;
    EXPECT_EQ(AudioFileReadFrames(file, index, &frames, block.data(), &bytes), 0)
        << AudioFileErrorText(file);
    EXPECT_EQ(bytes, frames * 2);
    all.insert(all.end(), block.begin(), block.begin() + frames);
    if (frames < kBlock) break;
    index += frames;
  }
  return all;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// Conversion of every kind of input: length, frequency and level of a 1 kHz sine.

struct ConversionCase {
  const char* label;
  int container;  // SF_FORMAT_WAV, ...
  const char* extension;
  int subtype;    // SF_FORMAT_PCM_16, ...
  int rate;
  int channels;
  const char* typeText;  // the sample type in the conversion line
  std::uint32_t bits;
};

// Every rate, channel count, sample type and container appears at least once; 32000 Hz rows
// are converted without rate conversion (more than one channel, or not 16-bit).
const ConversionCase kConversionCases[] = {
    {"wav_u8_8000_1", SF_FORMAT_WAV, "wav", SF_FORMAT_PCM_U8, 8000, 1, "8-bit", 8},
    {"wav_16_44100_2", SF_FORMAT_WAV, "wav", SF_FORMAT_PCM_16, 44100, 2, "16-bit", 16},
    {"wav_float_22050_6", SF_FORMAT_WAV, "wav", SF_FORMAT_FLOAT, 22050, 6, "float", 32},
    {"wav_32_96000_1", SF_FORMAT_WAV, "wav", SF_FORMAT_PCM_32, 96000, 1, "32-bit", 32},
    {"wav_16_32000_2", SF_FORMAT_WAV, "wav", SF_FORMAT_PCM_16, 32000, 2, "16-bit", 16},
    {"wavex_24_48000_6", SF_FORMAT_WAVEX, "wav", SF_FORMAT_PCM_24, 48000, 6, "24-bit", 24},
    {"wavex_32_96000_2", SF_FORMAT_WAVEX, "wav", SF_FORMAT_PCM_32, 96000, 2, "32-bit", 32},
    {"wavex_double_44100_1", SF_FORMAT_WAVEX, "wav", SF_FORMAT_DOUBLE, 44100, 1, "double", 64},
    {"wavex_u8_22050_2", SF_FORMAT_WAVEX, "wav", SF_FORMAT_PCM_U8, 22050, 2, "8-bit", 8},
    {"flac_24_44100_2", SF_FORMAT_FLAC, "flac", SF_FORMAT_PCM_24, 44100, 2, "24-bit", 24},
    {"flac_16_96000_6", SF_FORMAT_FLAC, "flac", SF_FORMAT_PCM_16, 96000, 6, "16-bit", 16},
    {"flac_8_8000_1", SF_FORMAT_FLAC, "flac", SF_FORMAT_PCM_S8, 8000, 1, "8-bit", 8},
    {"flac_24_32000_1", SF_FORMAT_FLAC, "flac", SF_FORMAT_PCM_24, 32000, 1, "24-bit", 24},
    {"aiff_8_22050_1", SF_FORMAT_AIFF, "aiff", SF_FORMAT_PCM_S8, 22050, 1, "8-bit", 8},
    {"aiff_float_48000_2", SF_FORMAT_AIFF, "aiff", SF_FORMAT_FLOAT, 48000, 2, "float", 32},
    {"aiff_32_8000_6", SF_FORMAT_AIFF, "aiff", SF_FORMAT_PCM_32, 8000, 6, "32-bit", 32},
    {"aiff_double_32000_1", SF_FORMAT_AIFF, "aiff", SF_FORMAT_DOUBLE, 32000, 1, "double", 64},
    {"ogg_vorbis_44100_2", SF_FORMAT_OGG, "ogg", SF_FORMAT_VORBIS, 44100, 2, "Vorbis", 0},
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.label; }

class ConversionTest : public AudioFileTest,
                       public ::testing::WithParamInterface<ConversionCase> {};

// Index of the largest DFT magnitude among bins 1..N/2 of `x`.
std::size_t PeakBin(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::size_t best = 0;
  double bestPower = -1.0;
  for (std::size_t k = 1; k <= n / 2; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * std::numbers::pi * static_cast<double>((k * i) % n) /
                           static_cast<double>(n);
      re += x[i] * std::cos(phase);
      im -= x[i] * std::sin(phase);
    }
    const double power = re * re + im * im;
    if (power > bestPower) {
      bestPower = power;
      best = k;
    }
  }
  return best;
}

TEST_P(ConversionTest, KeepsLengthFrequencyAndLevel) {
  const ConversionCase& c = GetParam();
  // An odd length, spanning several of the layer's internal blocks.
  const std::size_t frames = static_cast<std::size_t>(c.rate) * 3 / 5 + 13;
  const std::string name = std::string("tone ") + c.label + "." + c.extension;
  const std::string path = PathOf(name);
  WriteFile(path, c.container | c.subtype, c.rate, c.channels, Sine(c.rate, c.channels, frames));

  AudioFile file;
  std::string reason;
  ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
  EXPECT_TRUE(AudioFileIsConverted(file));
  EXPECT_EQ(AudioFileConversionText(file),
            "Converting " + name + " (" + std::to_string(c.rate) + " Hz, " +
                std::to_string(c.channels) + (c.channels == 1 ? " channel, " : " channels, ") +
                c.typeText + ") to 32000 Hz mono 16-bit" +
                (c.channels == 1 ? "" : ", its channels averaged"));

  AudioDataFormat source;
  ASSERT_EQ(AudioFileGetSourceFormat(file, source), 0);
  EXPECT_EQ(source.sampleRate, c.rate);
  EXPECT_EQ(source.channelsPerFrame, static_cast<std::uint32_t>(c.channels));
  EXPECT_EQ(source.bitsPerChannel, c.bits);
  EXPECT_EQ(source.isFloat, c.subtype == SF_FORMAT_FLOAT || c.subtype == SF_FORMAT_DOUBLE);
  AudioDataFormat stream;
  ASSERT_EQ(AudioFileGetDataFormat(file, stream), 0);
  EXPECT_EQ(stream.sampleRate, 32000.0);
  EXPECT_EQ(stream.channelsPerFrame, 1u);
  EXPECT_EQ(stream.bitsPerChannel, 16u);
  EXPECT_EQ(stream.bytesPerFrame, 2u);
  EXPECT_FALSE(stream.isFloat);

  const std::vector<std::int16_t> out = ReadAllInBlocks(file);
  EXPECT_EQ(AudioFileClose(file), 0);

  const sf_count_t stored = StoredFrames(path);
  ASSERT_GE(stored, static_cast<sf_count_t>(frames));
  ASSERT_LE(stored, static_cast<sf_count_t>(frames) + 1);
  const double expectedLength =
      static_cast<double>(stored) * 32000.0 / static_cast<double>(c.rate);
  EXPECT_LE(std::fabs(static_cast<double>(out.size()) - expectedLength), 1.0)
      << "converted " << out.size() << " frames";

  // 3200 frames (0.1 s, 100 periods) from the middle: DFT bins are 10 Hz apart, so bin 100 is
  // 1 kHz and a rate error of half a percent already moves the peak.
  constexpr std::size_t kStretch = 3200;
  ASSERT_GT(out.size(), kStretch * 2);
  const std::size_t first = out.size() / 2 - kStretch / 2;
  std::vector<double> middle(kStretch);
  double sumSquares = 0.0;
  for (std::size_t i = 0; i < kStretch; ++i) {
    middle[i] = out[first + i];
    sumSquares += middle[i] * middle[i];
  }
  EXPECT_EQ(PeakBin(middle), 100u);
  const double rms = std::sqrt(sumSquares / kStretch);
  const double expectedRms = 0.5 * 32768.0 / std::sqrt(2.0);  // 11585.24
  EXPECT_NEAR(20.0 * std::log10(rms / expectedRms), 0.0, 0.1) << "rms " << rms;
}

INSTANTIATE_TEST_SUITE_P(AllInputs, ConversionTest, ::testing::ValuesIn(kConversionCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------------------------
// Pass-through of the stream's own format.

TEST_F(AudioFileTest, MonoSixteenBit32000IsPassedThroughBitExact) {
  struct Container {
    int format;
    const char* name;
  };
  const Container containers[] = {{SF_FORMAT_WAV, "pass.wav"},
                                  {SF_FORMAT_WAVEX, "pass ex.wav"},
                                  {SF_FORMAT_AIFF, "pass.aiff"},
                                  {SF_FORMAT_FLAC, "pass.flac"}};
  const std::vector<std::int16_t> samples = Pattern(3 * kBlock + 777);
  for (const Container& c : containers) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf(c.name);
    WriteShorts(path, c.format | SF_FORMAT_PCM_16, 32000, 1, samples);
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    EXPECT_FALSE(AudioFileIsConverted(file));
    EXPECT_EQ(AudioFileConversionText(file), "");
    AudioDataFormat source;
    ASSERT_EQ(AudioFileGetSourceFormat(file, source), 0);
    EXPECT_EQ(source.sampleRate, 32000.0);
    EXPECT_EQ(source.channelsPerFrame, 1u);
    EXPECT_EQ(source.bitsPerChannel, 16u);
    EXPECT_EQ(source.bytesPerFrame, 2u);
    EXPECT_EQ(ReadAllInBlocks(file), samples);
  }
}

// ---------------------------------------------------------------------------------------------
// Sample conversion without rate conversion: rounding, saturation and channel averaging.

TEST_F(AudioFileTest, SamplesAreRoundedAndSaturated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // value in full scale -> 16-bit result
  const std::vector<std::pair<double, std::int16_t>> floatCases = {
      {1.5, 32767},          {-1.5, -32768},         {1.0, 32767},           {-1.0, -32768},
      {1.0e9, 32767},        {-1.0e9, -32768},       {0.5, 16384},           {-0.5, -16384},
      {2.4 / 32768, 2},      {2.6 / 32768, 3},       {-2.4 / 32768, -2},     {-2.6 / 32768, -3},
      {32766.7 / 32768, 32767}, {-32767.7 / 32768, -32768}, {nan, 0},       {0.0, 0},
  };
  for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
    SCOPED_TRACE(subtype == SF_FORMAT_FLOAT ? "float" : "double");
    std::vector<double> values;
    for (const auto& [value, expected] : floatCases) values.push_back(value);
    const std::string path = PathOf("values.wav");
    WriteFile(path, SF_FORMAT_WAV | subtype, 32000, 1, values);
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    EXPECT_TRUE(AudioFileIsConverted(file));
    const std::vector<std::int16_t> out = ReadAllInBlocks(file);
    ASSERT_EQ(out.size(), floatCases.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], floatCases[i].second) << "value " << floatCases[i].first;
    }
  }

  // 24-bit samples keep their top 16 bits, rounded: 358/256 = 1.40, 416/256 = 1.63.
  {
    const std::vector<std::pair<int, std::int16_t>> intCases = {
        {0x7FFFFF, 32767}, {-0x800000, -32768}, {358, 1}, {416, 2}, {-416, -2}, {0x123456, 0x1234},
    };
    std::vector<double> values;
    for (const auto& [value, expected] : intCases) values.push_back(value / 8388608.0);
    const std::string path = PathOf("values24.wav");
    WriteFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 32000, 1, values);
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    const std::vector<std::int16_t> out = ReadAllInBlocks(file);
    ASSERT_EQ(out.size(), intCases.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], intCases[i].second) << "24-bit value " << intCases[i].first;
    }
  }
}

TEST_F(AudioFileTest, ChannelsAreAveraged) {
  struct Frame {
    std::vector<std::int16_t> channels;
    std::int16_t expected;
  };
  const Frame stereo[] = {
      {{1000, 3000}, 2000}, {{32767, 32767}, 32767}, {{-32768, -32768}, -32768},
      {{3, 4}, 4},          {{-3, -4}, -4},          {{32767, -32767}, 0},
      {{100, -300}, -100},
  };
  const Frame six[] = {
      {{6, 6, 6, 6, 6, -24}, 1}, {{-32768, -32768, -32768, -32768, -32768, -32768}, -32768},
      {{600, 0, 0, 0, 0, 0}, 100},
  };
  auto check = [&](const char* name, int channels, const auto& frames) {
    SCOPED_TRACE(name);
    std::vector<std::int16_t> samples;
    for (const Frame& f : frames) {
      samples.insert(samples.end(), f.channels.begin(), f.channels.end());
    }
    const std::string path = PathOf(name);
    WriteShorts(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, channels, samples);
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    const std::vector<std::int16_t> out = ReadAllInBlocks(file);
    ASSERT_EQ(out.size(), std::size(frames));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], frames[i].expected) << i;
  };
  check("stereo.wav", 2, stereo);
  check("six.wav", 6, six);
}

// ---------------------------------------------------------------------------------------------
// Reading positions: re-reads at the end, sequential blocks against one read, other starts.

TEST_F(AudioFileTest, FinalIndexReadAgainGivesTheSameFrames) {
  struct Case {
    const char* name;
    int format;
    int rate;
    int channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {"final pass.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, 2 * kBlock + 500},
      {"final exact.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, 2 * kBlock},
      {"final exact.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, 1, 3 * kBlock},
      {"final pass.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, 1, kBlock + 1},
      {"final convert.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 9000},
      {"final stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 2, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf(c.name);
    WriteShorts(path, c.format, c.rate, c.channels, Pattern(c.frames * c.channels));
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    const std::vector<std::int16_t> all = ReadAllInBlocks(file);
    const std::int64_t finalIndex = static_cast<std::int64_t>(all.size() / kBlock * kBlock);
    const std::vector<std::int16_t> tail(all.begin() + finalIndex, all.end());
    for (int again = 0; again < 5; ++again) {
      std::vector<std::int16_t> block(kBlock, 0x5555);
      std::uint32_t frames = kBlock;
      std::uint32_t bytes = 0;
      ASSERT_EQ(AudioFileReadFrames(file, finalIndex, &frames, block.data(), &bytes), 0);
      ASSERT_EQ(frames, tail.size());
      EXPECT_EQ(bytes, frames * 2);
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), block.begin()));
      if (frames < kBlock) {
        EXPECT_EQ(block[frames], 0x5555) << "a short read writes nothing past its frames";
      }
    }
  }
}

TEST_F(AudioFileTest, BlocksConcatenateToOneReadAndAnyStartMatches) {
  const std::string path = PathOf("long stereo.wav");
  const int rate = 48000;
  const std::size_t frames = 70001;  // over 1.4 s: many internal blocks and history rings
  WriteFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, Sine(rate, 2, frames));
  const std::size_t length = frames * 32000 / rate;

  AudioFile whole;
  std::string reason;
  ASSERT_EQ(AudioFileOpen(path.c_str(), whole, reason), 0) << reason;
  std::vector<std::int16_t> big(length + 100);
  std::uint32_t count = static_cast<std::uint32_t>(big.size());
  std::uint32_t bytes = 0;
  ASSERT_EQ(AudioFileReadFrames(whole, 0, &count, big.data(), &bytes), 0);
  ASSERT_LT(count, big.size());
  big.resize(count);

  AudioFile blocks;
  ASSERT_EQ(AudioFileOpen(path.c_str(), blocks, reason), 0) << reason;
  EXPECT_EQ(ReadAllInBlocks(blocks), big);

  // Starts behind the history (rewind), ahead of it (skip), inside it, and a read longer than
  // the history repeated (rewind again): each gives the same frames as the one big read.
  struct Read {
    std::int64_t start;
    std::uint32_t frames;
  };
  const std::int64_t pastEnd = static_cast<std::int64_t>(count) + 5;
  const Read reads[] = {{1000, 3000},  {30000, 2048}, {29000, 500}, {31000, 4000},
                        {0, 20000},    {0, 20000},    {5, 1},       {44000, 4096},
                        {46000, 2048}, {46000, 2048}, {46600, 10},  {pastEnd, 10}};
  for (const Read& r : reads) {
    SCOPED_TRACE("start " + std::to_string(r.start) + " frames " + std::to_string(r.frames));
    std::vector<std::int16_t> got(r.frames);
    std::uint32_t n = r.frames;
    ASSERT_EQ(AudioFileReadFrames(blocks, r.start, &n, got.data(), &bytes), 0);
    const std::size_t expected =
        r.start >= static_cast<std::int64_t>(big.size())
            ? 0
            : std::min<std::size_t>(r.frames, big.size() - static_cast<std::size_t>(r.start));
    ASSERT_EQ(n, expected);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, big.begin() + r.start));
  }
}

// An MP3 damaged in its first frames: libmpg123, sought back to the start after decoding it,
// decodes those frames otherwise than the first time. Reading the start again (behind the
// history, so the file starts over) and switching to stereo (the file read again) must give the
// frames of the first read.
TEST_F(AudioFileTest, DamagedMp3GivesTheSameFramesWhenReadAgainFromItsStart) {
  const std::string path = PathOf("damaged.mp3");
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) GTEST_SKIP() << "this libsndfile writes no MP3: " << sf_strerror(nullptr);
    std::vector<double> x(44100);
    for (std::size_t n = 0; n < x.size(); ++n) {
      x[n] = 0.5 * std::sin(0.07 * static_cast<double>(n)) + 0.2 * std::sin(0.31 * static_cast<double>(n));
    }
    ASSERT_EQ(sf_writef_double(sf, x.data(), static_cast<sf_count_t>(x.size())), 44100);
    ASSERT_EQ(sf_close(sf), 0);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes(64);
    f.seekg(876);
    ASSERT_TRUE(f.read(bytes.data(), 64));
    for (char& b : bytes) b = static_cast<char>(b ^ 0x5a);
    f.seekp(876);
    ASSERT_TRUE(f.write(bytes.data(), 64));
  }
  AudioFile file;
  std::string reason;
  ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
  std::vector<std::int16_t> first(kBlock), block(kBlock);
  std::uint32_t bytes = 0;
  std::uint32_t n = kBlock;
  ASSERT_EQ(AudioFileReadFrames(file, 0, &n, first.data(), &bytes), 0);
  ASSERT_EQ(n, kBlock);
  // Past the frames kept for re-reads.
  std::int64_t position = kBlock;
  while (position < 20000) {
    n = kBlock;
    if (AudioFileReadFrames(file, position, &n, block.data(), &bytes) != 0 || n < kBlock) break;
    position += n;
  }
  ASSERT_GE(position, 20000) << "the damage must leave the file long enough to leave the history";
  n = kBlock;
  ASSERT_EQ(AudioFileReadFrames(file, 0, &n, block.data(), &bytes), 0);
  ASSERT_EQ(n, kBlock);
  EXPECT_EQ(block, first);

  ASSERT_EQ(AudioFileSetChannels(file, 2, reason), 0) << reason;
  std::vector<std::int16_t> stereo(2 * kBlock);
  n = kBlock;
  ASSERT_EQ(AudioFileReadFrames(file, 0, &n, stereo.data(), &bytes), 0);
  ASSERT_EQ(n, kBlock);
  for (std::uint32_t i = 0; i < kBlock; ++i) block[i] = stereo[2 * i];
  EXPECT_EQ(block, first);
}

TEST_F(AudioFileTest, PassThroughReadsFromAnyStart) {
  const std::string path = PathOf("seek.wav");
  const std::vector<std::int16_t> samples = Pattern(10000);
  WriteShorts(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, samples);
  AudioFile file;
  std::string reason;
  ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
  const std::pair<std::int64_t, std::uint32_t> reads[] = {
      {9000, 2048}, {100, 50}, {150, 50}, {9999, 5}, {10000, 5}, {20000, 5}, {0, 1}};
  for (const auto& [start, frames] : reads) {
    std::vector<std::int16_t> got(frames);
    std::uint32_t n = frames;
    std::uint32_t bytes = 0;
    ASSERT_EQ(AudioFileReadFrames(file, start, &n, got.data(), &bytes), 0);
    const std::size_t expected =
        start >= 10000 ? 0 : std::min<std::size_t>(frames, 10000 - static_cast<std::size_t>(start));
    ASSERT_EQ(n, expected) << "start " << start;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, samples.begin() + start));
  }
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be read, or only in part.

TEST_F(AudioFileTest, UnreadableFilesAreRefusedWithAReason) {
  // A valid 16-bit mono file, the starting point of the damaged ones.
  const std::string good = PathOf("good.wav");
  WriteShorts(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, Pattern(1000));
  const std::vector<char> bytes = ReadBytes(good);
  ASSERT_EQ(std::string(bytes.data() + 12, 4), "fmt ");  // channels at 22, rate at 24

  std::vector<char> truncated(bytes.begin(), bytes.begin() + 30);
  WriteBytes(PathOf("truncated.wav"), truncated);
  std::vector<char> noChannels = bytes;
  noChannels[22] = noChannels[23] = 0;
  WriteBytes(PathOf("no channels.wav"), noChannels);
  std::vector<char> noRate = bytes;
  for (int i = 24; i < 28; ++i) noRate[i] = 0;
  WriteBytes(PathOf("no rate.wav"), noRate);
  WriteText(PathOf("text.wav"), "This is a text file with a sound file's name.\n"
                                "It has no header at all, only these two lines of words.\n");
  fs::create_directory(PathOf("folder.wav"));

  struct Case {
    const char* name;
    const char* reasonPart;  // part of the reason, or "" for any non-empty reason
  };
  const Case cases[] = {
      {"truncated.wav", ""},
      {"no channels.wav", "zero"},
      {"no rate.wav", ""},
      {"text.wav", "Format not recognised"},
      {"missing.wav", "No such file or directory"},
      {"folder.wav", "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioFile file;
    std::string reason;
    EXPECT_NE(AudioFileOpen(PathOf(c.name).c_str(), file, reason), 0);
    EXPECT_FALSE(file.impl);
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line: " << reason;

    // A closed file refuses every call but closing, which succeeds.
    std::int16_t sample = 0;
    std::uint32_t frames = 1;
    std::uint32_t outBytes = 7;
    EXPECT_NE(AudioFileReadFrames(file, 0, &frames, &sample, &outBytes), 0);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(outBytes, 0u);
    AudioDataFormat format;
    EXPECT_NE(AudioFileGetDataFormat(file, format), 0);
    EXPECT_NE(AudioFileGetSourceFormat(file, format), 0);
    EXPECT_FALSE(AudioFileIsConverted(file));
    EXPECT_EQ(AudioFileClose(file), 0);
  }
}

// Reads blocks until a read returns fewer frames than asked or fails; `status` is that read's.
std::vector<std::int16_t> ReadUntilShort(AudioFile& file, int& status) {
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> block(kBlock);
  for (;;) {
    std::uint32_t frames = kBlock;
    std::uint32_t bytes = 0;
    status = AudioFileReadFrames(file, static_cast<std::int64_t>(all.size()), &frames, block.data(), &bytes);
    all.insert(all.end(), block.begin(), block.begin() + frames);
    if (status != 0 || frames < kBlock) return all;
  }
}

// A file that cannot be read to its end gives what it holds and then fails, with a reason; the
// same file whole reads to its end without fault. Cut where the data is, so the frames before
// the cut are known exactly.
TEST_F(AudioFileTest, DamagedFilesGiveWhatTheyHoldThenFail) {
  constexpr std::size_t kWritten = 40000;
  struct Case {
    const char* name;
    int format;
    int rate;
    int channels;
    double keep;             // fraction of the data bytes kept (1: whole)
    bool corrupt;            // bytes in the middle of the data overwritten instead of cut
    const char* reasonPart;  // "" for a file that reads whole
  };
  const Case cases[] = {
      {"whole pass.wav", SF_FORMAT_WAV, 32000, 1, 1.0, false, ""},
      {"whole convert.flac", SF_FORMAT_FLAC, 44100, 2, 1.0, false, ""},
      {"cut pass.wav", SF_FORMAT_WAV, 32000, 1, 0.6, false, "cut off"},
      {"cut convert.wav", SF_FORMAT_WAV, 44100, 2, 0.6, false, "cut off"},
      {"cut pass.aiff", SF_FORMAT_AIFF, 32000, 1, 0.6, false, "cut off"},
      {"cut pass.flac", SF_FORMAT_FLAC, 32000, 1, 0.5, false, "damaged"},
      {"cut convert.flac", SF_FORMAT_FLAC, 44100, 2, 0.5, false, "damaged"},
      {"corrupt convert.flac", SF_FORMAT_FLAC, 44100, 1, 1.0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf(c.name);
    WriteFile(path, c.format | SF_FORMAT_PCM_16, c.rate, c.channels, Sine(c.rate, c.channels, kWritten));
    const std::uintmax_t size = fs::file_size(path);
    if (c.corrupt) {
      std::vector<char> bytes = ReadBytes(path);
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000; ++i) bytes[i] = static_cast<char>(0x5a ^ bytes[i]);
      WriteBytes(path, bytes);
    } else if (c.keep < 1.0) {
      fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(size) * c.keep));
    }
    AudioFile file;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
    int status = 0;
    const std::vector<std::int16_t> out = ReadUntilShort(file, status);
    const double whole = static_cast<double>(kWritten) * 32000.0 / c.rate;
    if (!c.corrupt && c.keep == 1.0) {
      EXPECT_EQ(status, 0) << AudioFileErrorText(file);
      EXPECT_TRUE(AudioFileErrorText(file).empty());
      EXPECT_LE(std::fabs(static_cast<double>(out.size()) - whole), 1.0);
      continue;
    }
    EXPECT_NE(status, 0) << "read " << out.size() << " frames without fault";
    const std::string why = AudioFileErrorText(file);
    EXPECT_NE(why.find(c.reasonPart), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    // What was delivered is the sound up to the damage, not more than the file holds.
    EXPECT_LT(static_cast<double>(out.size()), whole);
    if (!c.corrupt) {
      EXPECT_GT(static_cast<double>(out.size()), whole * c.keep * 0.5);
    }
    // The end is read again and again by the player: the fault stays, the frames too.
    std::uint32_t again = kBlock;
    std::vector<std::int16_t> block(kBlock);
    const std::int64_t last = static_cast<std::int64_t>(out.size() / kBlock * kBlock);
    EXPECT_NE(AudioFileReadFrames(file, last, &again, block.data(), nullptr), 0);
    EXPECT_EQ(again, out.size() - static_cast<std::size_t>(last));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + again, out.begin() + last));
  }
}

// A 16-bit mono 32000 Hz file from a FIFO, read to its end and its final block read again, as
// the player does at the end of a file: the same frames as from the file, and no fault.
TEST_F(AudioFileTest, FifoReadToItsEndIsWholeAndItsEndReadsAgain) {
  const std::string path = PathOf("file.wav");
  const std::vector<std::int16_t> samples = Pattern(10000);
  WriteShorts(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, samples);
  const std::string fifo = PathOf("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    const std::vector<char> bytes = ReadBytes(path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  AudioFile file;
  std::string reason;
  const int opened = AudioFileOpen(fifo.c_str(), file, reason);
  int status = 1;
  std::vector<std::int16_t> out;
  if (opened == 0) out = ReadUntilShort(file, status);
  writer.join();
  ASSERT_EQ(opened, 0) << reason;
  EXPECT_EQ(status, 0) << AudioFileErrorText(file);
  EXPECT_EQ(out, samples);
  for (int i = 0; i < 3; ++i) {
    std::uint32_t frames = kBlock;
    std::vector<std::int16_t> block(kBlock);
    const std::int64_t last = static_cast<std::int64_t>(samples.size() / kBlock * kBlock);
    EXPECT_EQ(AudioFileReadFrames(file, last, &frames, block.data(), nullptr), 0);
    ASSERT_EQ(frames, samples.size() - static_cast<std::size_t>(last));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + frames, samples.begin() + last));
  }
}

// NaN and the infinities in a float file carry no sound: they read exactly as zeros there would
// (resampled or not), are counted, and leave the rest of the sound as it was.
TEST_F(AudioFileTest, NonFiniteSamplesReadAsSilenceAndAreCounted) {
  for (const int rate : {32000, 44100}) {
    SCOPED_TRACE(rate);
    std::vector<double> clean = Sine(rate, 2, 20000);
    std::vector<double> bad = clean;
    const std::size_t at[] = {101, 5000, 5001, 12345, 39999};
    const double values[] = {std::nan(""), INFINITY, -INFINITY, std::nan(""), INFINITY};
    for (std::size_t i = 0; i < std::size(at); ++i) {
      bad[at[i]] = values[i];
      clean[at[i]] = 0.0;
    }
    const std::string cleanPath = PathOf("clean.wav");
    const std::string badPath = PathOf("bad.wav");
    WriteFile(cleanPath, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, clean);
    WriteFile(badPath, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, bad);
    AudioFile a;
    AudioFile b;
    std::string reason;
    ASSERT_EQ(AudioFileOpen(cleanPath.c_str(), a, reason), 0) << reason;
    ASSERT_EQ(AudioFileOpen(badPath.c_str(), b, reason), 0) << reason;
    EXPECT_EQ(ReadAllInBlocks(b), ReadAllInBlocks(a));
    EXPECT_EQ(AudioFileNonFiniteSamples(b), std::size(at));
    EXPECT_EQ(AudioFileNonFiniteSamples(a), 0u);
  }
}

TEST_F(AudioFileTest, BadArgumentsAreRefused) {
  const std::string path = PathOf("args.wav");
  WriteShorts(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, Pattern(100));
  AudioFile file;
  std::string reason;
  EXPECT_NE(AudioFileOpen(nullptr, file, reason), 0);
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(AudioFileOpen("", file, reason), 0);
  EXPECT_FALSE(reason.empty());
  ASSERT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
  std::int16_t buffer[16] = {};
  std::uint32_t frames = 16;
  std::uint32_t bytes = 0;
  EXPECT_NE(AudioFileReadFrames(file, -1, &frames, buffer, &bytes), 0);
  EXPECT_EQ(frames, 0u);
  frames = 16;
  EXPECT_NE(AudioFileReadFrames(file, 0, &frames, nullptr, &bytes), 0);
  EXPECT_NE(AudioFileReadFrames(file, 0, nullptr, buffer, &bytes), 0);
  frames = 0;
  EXPECT_EQ(AudioFileReadFrames(file, 0, &frames, buffer, &bytes), 0);
  EXPECT_EQ(frames, 0u);
  // Still readable after the refused calls.
  frames = 16;
  EXPECT_EQ(AudioFileReadFrames(file, 0, &frames, buffer, &bytes), 0);
  EXPECT_EQ(frames, 16u);
  EXPECT_EQ(AudioFileClose(file), 0);
  EXPECT_EQ(AudioFileClose(file), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stereo stream of two ears: each channel is what that channel alone gives, whatever the
// format, rate and block boundaries; a mono (or averaged) stream fills both channels.

namespace {

// The delivered stream of `path` with `channels` per frame, read as the driver reads: blocks of
// 2048 frames, then the final block read again (from the history) and compared.
std::vector<std::int16_t> ReadStream(const std::string& path, std::uint32_t channels, std::string* line) {
  AudioFile file;
  std::string reason;
  EXPECT_EQ(AudioFileOpen(path.c_str(), file, reason), 0) << reason;
  if (channels != 1) {
    EXPECT_EQ(AudioFileSetChannels(file, channels, reason), 0) << reason;
  }
  AudioDataFormat format;
  EXPECT_EQ(AudioFileGetDataFormat(file, format), 0);
  EXPECT_EQ(format.channelsPerFrame, channels);
  EXPECT_EQ(format.bytesPerFrame, 2 * channels);
  if (line != nullptr) *line = AudioFileConversionText(file);
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> block(kBlock * channels);
  std::int64_t index = 0;
  for (;;) {
    std::uint32_t frames = kBlock;
    std::uint32_t bytes = 0;
    EXPECT_EQ(AudioFileReadFrames(file, index, &frames, block.data(), &bytes), 0);
    EXPECT_EQ(bytes, frames * 2 * channels);
    all.insert(all.end(), block.begin(), block.begin() + frames * channels);
    if (frames < kBlock) break;
    index += frames;
  }
  std::uint32_t again = kBlock;
  std::vector<std::int16_t> repeat(kBlock * channels);
  EXPECT_EQ(AudioFileReadFrames(file, index, &again, repeat.data(), nullptr), 0);
  EXPECT_TRUE(std::equal(repeat.begin(), repeat.begin() + again * channels,
                         all.end() - static_cast<std::ptrdiff_t>(again * channels)));
  return all;
}

// Different sounds per channel: a 1 kHz sine left, noise-like values right.
std::vector<double> TwoSignals(int rate, std::size_t frames) {
  std::vector<double> v(frames * 2);
  const std::vector<std::int16_t> noise = Pattern(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    v[2 * n] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate);
    v[2 * n + 1] = 0.25 * static_cast<double>(noise[n]) / 32768.0;
  }
  return v;
}

}  // namespace

TEST_F(AudioFileTest, StereoStreamChannelsAreEachChannelAlone) {
  struct Case {
    const char* name;
    int format;
    int rate;
    int channels;  // of the file
    const char* line;  // the conversion line after the file name, "" for none
  };
  const Case cases[] = {
      {"pass.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 2, ""},
      {"rate.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 2, " (44100 Hz, 2 channels, 24-bit) to 32000 Hz stereo 16-bit"},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, 2, " (32000 Hz, 2 channels, float) to 32000 Hz stereo 16-bit"},
      {"down.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 2, " (48000 Hz, 2 channels, 16-bit) to 32000 Hz stereo 16-bit"},
      {"mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, ""},
      {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, " (22050 Hz, 1 channel, 16-bit) to 32000 Hz mono 16-bit"},
      {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, " (48000 Hz, 6 channels, 24-bit) to 32000 Hz mono 16-bit, its channels averaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = static_cast<std::size_t>(c.rate) / 2 + 4321;  // many blocks, a part
    const std::vector<double> two = TwoSignals(c.rate, frames);
    std::vector<double> all(frames * static_cast<std::size_t>(c.channels));
    for (std::size_t n = 0; n < frames; ++n) {
      for (int ch = 0; ch < c.channels; ++ch) all[n * c.channels + ch] = two[2 * n + (ch % 2)];
    }
    const std::string path = PathOf(c.name);
    WriteFile(path, c.format, c.rate, c.channels, all);
    std::string line;
    const std::vector<std::int16_t> stereo = ReadStream(path, 2, &line);
    EXPECT_EQ(line, *c.line == '\0' ? std::string() : std::string("Converting ") + c.name + c.line);
    ASSERT_EQ(stereo.size() % 2, 0U);
    // What each channel must be: the file of that channel alone (a stereo file), else the
    // file's own mono stream.
    std::array<std::vector<std::int16_t>, 2> expected;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      if (c.channels == 2) {
        std::vector<double> one(frames);
        for (std::size_t n = 0; n < frames; ++n) one[n] = two[2 * n + ch];
        const std::string alone = PathOf(std::to_string(ch) + c.name);
        WriteFile(alone, c.format, c.rate, 1, one);
        expected[ch] = ReadStream(alone, 1, nullptr);
      } else {
        expected[ch] = ReadStream(path, 1, nullptr);
      }
      ASSERT_EQ(stereo.size() / 2, expected[ch].size());
      std::size_t differ = 0;
      for (std::size_t n = 0; n < expected[ch].size(); ++n) differ += stereo[2 * n + ch] != expected[ch][n];
      EXPECT_EQ(differ, 0U) << "channel " << ch;
    }
    if (c.channels == 2) {
      EXPECT_NE(expected[0], expected[1]) << "the fixture's two channels must differ";
    }
  }
}
