/*
 * Synthesises 16-bit tones and periodic noise, and measures levels by summing squares or DFT bins.
 * CalNoise builds a spectrum with set magnitudes and seeded phases, turns it into samples with the
 * inverse CalFft and scales it to the level asked for. CalOctaveBandLevelsDb goes the other way,
 * through the forward transform. CalFft divides by n in neither direction, so each caller accounts
 * for that factor itself.
 */
#include "calibration/CalSignals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace {

constexpr double kRate = 32000.0;

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined; 40000.0 becomes 32767.
std::int16_t ToSample(double v) {
  return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}

// Power density of a noise shape at f (Hz), up to a constant factor.
double NoiseDensity(CalNoiseShape shape, double f) {
  switch (shape) {
    case CalNoiseShape::pink:
      return f >= 50.0 && f <= 12000.0 ? 1.0 / f : 0.0;
    case CalNoiseShape::speechShaped:
      if (f < 100.0 || f > 8000.0) return 0.0;
      if (f <= 500.0) return 1.0;
      // The density is a power, hence dB / 10 in the exponent: 1000 Hz gives 10^-0.9, about 0.126.
      // At 500 Hz it gives 1, so it joins the flat part without a step.
      return std::pow(10.0, -0.9 * std::log2(f / 500.0));  // -9 dB per octave
  }
  return 0.0;
}

std::size_t NextPowerOfTwo(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

}  // namespace

void CalFft(std::vector<std::complex<double>>& x, bool inverse) {
  const std::size_t n = x.size();
  // j counts with its bits reversed: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when
  // i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t len = 2; len <= n; len *= 2) {
    const std::size_t half = len / 2;
    std::vector<std::complex<double>> w(half);
    // Each twiddle from its own angle, not by repeated multiplication: no drift with size.
    for (std::size_t k = 0; k < half; ++k) {
      w[k] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k) /
                                 static_cast<double>(len));
    }
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const std::complex<double> t = w[k] * x[i + k + half];
        // The upper half is written first, since both results need the old x[i + k].
        x[i + k + half] = x[i + k] - t;
        x[i + k] = x[i + k] + t;
      }
    }
  }
}

double CalCheckPhase(int k) {
  // Only the fraction of a turn is kept: k = 2 gives 1.236 turns, so 0.236.
  const double turns = k * (std::sqrt(5.0) - 1.0) / 2.0;
  return 2.0 * std::numbers::pi * (turns - std::floor(turns));
}

std::vector<std::int16_t> CalTone(double hz, double levelDb, std::size_t samples, double phase) {
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, levelDb / 20.0);
  std::vector<std::int16_t> v(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    v[i] = ToSample(amplitude *
                    std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase));
  }
  return v;
}

std::vector<std::int16_t> CalNoise(CalNoiseShape shape, double levelDb, std::size_t samples,
                                   std::uint64_t seed) {
  constexpr std::size_t n = kCalNoisePeriod;
  std::mt19937_64 rng(seed);
  std::vector<std::complex<double>> spectrum(n);
  // Bins 0 and n / 2 stay zero, and the mirrored conjugates make the inverse transform real. A
  // number is drawn even where the density is zero, so a bin's phase depends on seed and k, not on
  // the shape.
  for (std::size_t k = 1; k < n / 2; ++k) {
    // The top 53 bits fit a double exactly, giving a fraction in [0, 1).
    const double phase = static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2.0 * std::numbers::pi;
    const double f = static_cast<double>(k) * kRate / static_cast<double>(n);
    spectrum[k] = std::polar(std::sqrt(NoiseDensity(shape, f)), phase);
    spectrum[n - k] = std::conj(spectrum[k]);
  }
  CalFft(spectrum, true);
  double power = 0.0;
  for (const auto& c : spectrum) power += c.real() * c.real();
  // Dividing by the measured RMS of one period also cancels the density's arbitrary factor and the
  // transform's missing 1 / n.
  const double scale = std::pow(10.0, levelDb / 20.0) / std::sqrt(power / static_cast<double>(n));
  std::vector<std::int16_t> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = ToSample(spectrum[i % n].real() * scale);
  return v;
}

double CalLevelDb(std::span<const std::int16_t> x, std::size_t first, std::size_t count) {
  double s = 0.0;
  // Samples past the end of x count as silence, as the divisor stays count.
  for (std::size_t i = first; i < first + count && i < x.size(); ++i) {
    s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  }
  if (s == 0.0 || count == 0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(s / static_cast<double>(count));
}

std::vector<double> CalOctaveBandLevelsDb(std::span<const std::int16_t> x,
                                          std::span<const double> centresHz) {
  const std::size_t n = NextPowerOfTwo(std::max<std::size_t>(x.size(), 2));
  std::vector<std::complex<double>> X(n);
  for (std::size_t i = 0; i < x.size(); ++i) X[i] = static_cast<double>(x[i]);
  CalFft(X, false);
  std::vector<double> levels;
  for (double centre : centresHz) {
    const double lo = centre / std::numbers::sqrt2;
    const double hi = centre * std::numbers::sqrt2;
    double power = 0.0;
    // Bins k and n - k together hold a real signal's power at k fs / n (Parseval: sum |X|^2 / n
    // is the sum of x^2).
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * kRate / static_cast<double>(n);
      // The half-open range keeps a bin on an edge shared by two bands from counting twice.
      if (f >= lo && f < hi) power += 2.0 * std::norm(X[k]) / static_cast<double>(n);
    }
    // Mean power over the samples of x, as CalLevelDb measures it.
    levels.push_back(10.0 * std::log10(power / static_cast<double>(x.size())));
  }
  return levels;
}
