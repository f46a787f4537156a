// Process-wide constants and the fixed configuration of the filterbank.
//
// Naming rules used throughout the code base:
//   - the two process-wide constants are in capitals (CNUMSAMPLESINBUFFER, CTS): set once by a
//     program before its first processor is built and never changed while one is alive, so every
//     processor in a process shares them. Everything that differs between listeners or sessions
//     (LR, RFS, the losses) lives in a Settings record (common/Settings.h), never in a global;
//   - a module's functions are its prefix followed by a verb in lower camel case, and take the
//     module's record first: PGCfiltering(pgc, ...), HPACsetHL(hpac, ...), CB2read(cb, ...);
//   - the verbs recur: initiate, allocateMemory, initiateBuffers, computeCoeffs, filtering,
//     saveBuffers / reloadBuffers, destroy;
//   - frequencies in Hz, times in seconds, angles in radians, levels and losses in dB, all double
//     unless stated; samples are signed 16-bit only at the boundary of the processor.
#pragma once

#include <cstdint>

// Samples per block (2048 unless a test says otherwise). Every array of one block has this
// length.
extern std::int32_t CNUMSAMPLESINBUFFER;

// Sampling period in seconds (1/32000). Every filter design uses it.
extern double CTS;

// The fixed configuration of the filterbank.
inline constexpr int kNumChannels = 25;      // compensated channels i = 0..24
inline constexpr int kNumFilters = 26;       // gammachirp filters k = 0..25
inline constexpr int kNumHLRows = 58;        // hearing loss 0..57 dB: rows of a gain matrix
inline constexpr int kNumLevels = 121;       // level 0..120 dB: columns of a gain matrix
inline constexpr int kBlockSamples = 2048;   // the value the driver gives CNUMSAMPLESINBUFFER
inline constexpr double kSampleRate = 32000.0;

#include <array>

// Gain matrix: row = hearing loss in dB (0..57), column = level in dB (0..120); each entry is a
// linear gain. Owned by the processor, borrowed by the compensation filters.
using GainMatrix = std::array<std::array<double, kNumLevels>, kNumHLRows>;
