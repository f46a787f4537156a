// Test signals and level measures of the calibration: tones, pink and speech-shaped noise, and
// their levels overall and in octave bands. Shared by the calibration program and the tests
// that check its targets, so both measure the same way.
//
// Levels are in dB re one sample unit RMS: a full-scale sine (peak 32767) is 87.3 dB, and a
// tone of L dB has the amplitude sqrt(2) 10^(L/20). Every signal is 16-bit, 32000 Hz, mono, and
// the same on every machine: the random phases come from std::mt19937_64, whose sequence the
// language fixes, turned into doubles by our own arithmetic (the library's distributions are
// not portable).
//
// Allocation: every function returns or fills a std::vector; nothing keeps state.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

// Noise spectra. Both are made with a random phase and an exact magnitude in every bin of a
// period of 16384 samples (0.512 s), so their level in any band is known beforehand.
enum class CalNoiseShape {
  pink,          // power density 1/f from 50 Hz to 12 kHz
  speechShaped,  // flat from 100 Hz to 500 Hz, then falling 9 dB per octave up to 8 kHz
};

inline constexpr std::size_t kCalNoisePeriod = 16384;

// A sine of `hz` at `levelDb` (dB re one unit RMS), `samples` long, starting at `phase`
// (radians; 0: sin 0 at the first sample), rounded to the nearest integer and clipped to 16 bits.
std::vector<std::int16_t> CalTone(double hz, double levelDb, std::size_t samples,
                                  double phase = 0.0);

// The starting phases at which the calibration's checks play each tone (the tests, and the bound
// of scripts/gain-bound.sh, which must see the same signals): phase 0 and then steps of the
// golden ratio of a cycle, which cover any fraction of the cycle evenly (the pattern at 4000 Hz
// repeats every two samples, a quarter of its cycle), none of them a phase the fit trains with.
inline constexpr int kCalCheckPhases = 16;
double CalCheckPhase(int k);

// One period of noise of the given shape at `levelDb` RMS (before rounding), repeated to
// `samples`. `seed` picks the phases.
std::vector<std::int16_t> CalNoise(CalNoiseShape shape, double levelDb, std::size_t samples,
                                   std::uint64_t seed);

// RMS level in dB re one unit of x[first, first + count); -inf for silence.
double CalLevelDb(std::span<const std::int16_t> x, std::size_t first, std::size_t count);

// Levels (dB re one unit RMS) of x in the octave bands centred on `centresHz`, each band from
// centre/sqrt(2) to centre sqrt(2): the power of the DFT bins inside it (the whole of x,
// zero-padded to a power of two), so the band levels of a signal sum to its overall level.
std::vector<double> CalOctaveBandLevelsDb(std::span<const std::int16_t> x,
                                          std::span<const double> centresHz);

// In-place radix-2 FFT (forward: e^-j), size a power of two. Exposed for the tests.
void CalFft(std::vector<std::complex<double>>& x, bool inverse);
