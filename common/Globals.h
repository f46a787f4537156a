// Settings shared by every module of the simulator.
//
// Naming rules used throughout the code base:
//   - global settings are in capitals (CNUMSAMPLESINBUFFER, CTS, ...);
//   - a module's functions are its prefix followed by a verb in lower camel case, and take the
//     module's record first: PGCfiltering(pgc, ...), HPACsetHL(hpac, ...), CB2read(cb, ...);
//   - the verbs recur: initiate, allocateMemory, initiateBuffers, computeCoeffs, filtering,
//     saveBuffers / reloadBuffers, destroy;
//   - frequencies in Hz, times in seconds, angles in radians, levels and losses in dB, all double
//     unless stated; samples are signed 16-bit only at the boundary of the processor.
#pragma once

#include <cstdint>

// Samples per block (2048). Set by the driver before anything else; every array of one block
// has this length.
extern std::int32_t CNUMSAMPLESINBUFFER;

// Sampling period in seconds (1/32000). Set by the driver; every filter design uses it.
extern double CTS;

// Bytes per queue buffer: CNUMSAMPLESINBUFFER x bytes per frame of the played stream.
extern std::uint32_t CBUFFERSIZEBYTES;

// Loudness recruitment and reduced frequency selectivity: 0 = off, anything else = on.
// Set to 0 by ProcInitiate and from control.csv before every block.
extern std::int32_t LR;
extern std::int32_t RFS;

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
