// Test support: the noise signals the tests and benchmarks feed the filters. The same seed gives
// the same samples on every run and machine (the generators are specified by the standard).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// Gaussian noise of standard deviation sd (sample units), rounded to 16 bits and saturated.
inline std::vector<std::int16_t> GaussianNoise16(std::size_t n, double sd, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, sd);
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(std::clamp(std::lround(d(rng)), -32768L, 32767L));
  return v;
}

// Noise uniform in [-amplitude, amplitude), as doubles.
inline std::vector<double> UniformNoise(std::size_t n, double amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// Speech-like noise: Gaussian noise (sd 4000) under a 3 Hz envelope, so levels vary as in
// speech; `channels` interleaved channels, each its own noise.
inline std::vector<std::int16_t> SpeechLikeNoise(std::size_t frames, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<std::int16_t> v(frames * static_cast<std::size_t>(channels));
  double env = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / 32000.0);
    for (int c = 0; c < channels; ++c) {
      v[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>(std::clamp(4000.0 * env * d(rng), -32768.0, 32767.0));
    }
  }
  return v;
}
