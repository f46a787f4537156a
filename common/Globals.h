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
//
// The audio layer and the programs (platform/, engine/, driver/, render/) name their families
// after the audio APIs they stand in for:
//   - the family's record, then a verb in upper camel case: AudioFileOpen, AudioFileReadFrames,
//     OutputQueueNewOutput, OutputQueueEnqueueBuffer, RunLoopRunInMode, EngineRunBlock,
//     EnginePush, RenderFile; the record comes first, as in the DSP core;
//   - a record that hides a library's handles holds a std::unique_ptr to <Record>Impl with its
//     own deleter (AudioFile, OutputQueue); the Impl is private to its folder;
//   - they return 0 for success and non-zero for failure, with a one-line reason in a
//     std::string& where the caller has something to tell the user; callbacks are a function
//     pointer and a void* of the caller's (OutputQueueCallback, EngineProcessFn);
//   - common/ headers are families too: Settings..., Sample...
//
// File-local helpers live in an anonymous namespace and are lower camel case verbs (say,
// parseInt, readFile, selectDevice); one that works on its module's record may carry the
// module's prefix instead, as the module's own functions do (PGCstep, HPAChasTables,
// EngineEmit). Tests name their helpers in upper camel case, as GoogleTest's own are.
// Layout: .clang-format at the top of the tree, for new code and files rewritten anyway.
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
