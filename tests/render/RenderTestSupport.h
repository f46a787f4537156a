// Shared pieces of the renderer's tests: fixtures written with libsndfile, the output log parsed.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"

// Writes interleaved 16-bit frames.
inline bool WriteSound(const std::string& path, const std::vector<std::int16_t>& interleaved, int rate,
                       int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // The library counts frames here, not samples, so the size is divided by the channel count: 4096
  // stereo samples make 2048 frames. A trailing incomplete frame is dropped, and channels must not
  // be zero.
  sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  return sf_close(f) == 0;
}

// Returns an empty vector when the file cannot be opened, and then leaves infoOut untouched, so a
// caller's zeroed info still shows 0 channels.
inline std::vector<std::int16_t> ReadSound(const std::string& path, SF_INFO* infoOut = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<std::int16_t> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, v.data(), info.frames);
  sf_close(f);
  if (infoOut != nullptr) *infoOut = info;
  return v;
}

// The same seed, frames and channels repeat the same samples within one standard library. The
// envelope starts at 0.5, peaks near frame 2667, reaches zero at frame 8000 and repeats about
// every 10667 frames.
inline std::vector<std::int16_t> SpeechLikeNoise(std::size_t frames, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<std::int16_t> v(frames * static_cast<std::size_t>(channels));
  double env = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    // Bursts of noise with a slow envelope, so levels vary as in speech.
    env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / 32000.0);
    // Channels share the envelope but draw separate noise, so stereo ears get different signals.
    for (int c = 0; c < channels; ++c) {
      // Clamping comes before the cast because converting an out-of-range double to int16 is
      // undefined.
      v[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>(std::clamp(4000.0 * env * d(rng), -32768.0, 32767.0));
    }
  }
  return v;
}

