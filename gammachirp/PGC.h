// Passive gammachirp auditory filter: one channel of the filterbank.
//
// A gammatone core (the input demodulated by a complex oscillator at the centre frequency, a
// fourth-order all-pole low-pass on each part, remodulated) followed by a cascade of four
// second-order sections that give the filter its asymmetric, chirping shape (b = 1.81,
// c = -2.96). The same filter step serves the forward analysis of a block and the time-reversed
// synthesis of the channel's compensated signal.
//
// Per block the processor runs PGCfiltering, and for the resynthesised channels
// PGCsaveBuffers, PGCsynthFiltering, PGCreloadBuffers, so that the synthesis starts from the
// state the analysis left and the analysis goes on as if the synthesis had not run.
//
// Allocation: PGCinitiate (through PGCallocateMemory) allocates `out` and `tail`;
// std::bad_alloc propagates out of it. No other function allocates; PGCdestroy releases.
// A record whose allocation failed (or that was destroyed) has `out` and `tail` empty, and
// PGCfiltering and PGCsynthFiltering leave everything untouched on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gammachirp/CyclicBuffer2.h"
#include "gammachirp/CyclicBuffer4.h"

struct PGC {
  double fr = 0.0;         // centre frequency, Hz
  double fp = 0.0;         // peak frequency, Hz: fr + (-5.3576) bw / 4, below fr
  double bw = 0.0;         // bandwidth (normal ERB at fr), Hz
  double omega = 0.0;      // fr 2 pi CTS, radians per sample
  double cosOmega = 0.0;
  double sinOmega = 0.0;
  double oscRe = 0.0;      // complex oscillator, rotated by omega every step, never renormalised
  double savedOscRe = 0.0;
  double oscIm = 0.0;
  double savedOscIm = 0.0;
  double G = 0.0;                   // gain of the all-pole step, (1 - r)^4
  std::array<double, 4> a{};        // a1..a4 of the all-pole step: (1 - r z^-1)^4 after its 1
  std::array<std::array<double, 2>, 4> num{};  // per section: (b1, b2)
  std::array<std::array<double, 2>, 4> den{};  // per section: (a1, a2)
  double outGain = 0.0;             // output gain (applied by analysis and synthesis alike)
  std::array<CyclicBuffer2, 4> ac{};  // state of the four second-order sections
  CyclicBuffer4 re{};                 // all-pole state of the real part
  CyclicBuffer4 im{};                 // all-pole state of the imaginary part
  std::vector<double> out;   // CNUMSAMPLESINBUFFER: analysis output, then the compensated signal
  std::vector<double> tail;  // CNUMSAMPLESINBUFFER / 2: second half of the previous block, reversed
};

// Designs the filter at centre frequency fr (Hz) and resets it: design fields, oscillator at
// (1, 0), zero-filled `out` and `tail`, delay lines cleared. Reads CTS and CNUMSAMPLESINBUFFER
// (which must not be negative: std::invalid_argument otherwise). The design never changes
// afterwards. Allocates; std::bad_alloc propagates and leaves `out` and `tail` empty.
void PGCinitiate(PGC& pgc, double fr);

// Analyses one block: samples holds CNUMSAMPLESINBUFFER signed 16-bit samples; the filter's
// output goes to pgc.out. Does not allocate. A block of another length (asserted in debug
// builds) or a record without arrays leaves everything untouched.
void PGCfiltering(PGC& pgc, std::span<const std::int16_t> samples);

// Time-reversed synthesis: filters `in` (CNUMSAMPLESINBUFFER doubles; the processor passes
// pgc.out) backwards, then the second half of the previous call's `in` kept in `tail`, and
// adds the outputs into `acc` (CNUMSAMPLESINBUFFER doubles) with a lag of half a block:
// acc[m] receives the output produced at the input sample CNUMSAMPLESINBUFFER / 2 samples
// before position m. Refills `tail` from `in`. Changes the recursive state, so bracket it with
// PGCsaveBuffers / PGCreloadBuffers. `in` may be pgc.out itself but must not overlap `acc`.
// Does not allocate. Spans of another length (asserted in debug builds) or a record without
// arrays leave everything untouched.
void PGCsynthFiltering(PGC& pgc, std::span<const double> in, std::span<double> acc);

// Copy the recursive state (re, im, the four ac, oscRe, oscIm) to its shadow copy, and back.
// `out` and `tail` are not part of it. Do not allocate.
void PGCsaveBuffers(PGC& pgc);
void PGCreloadBuffers(PGC& pgc);

// Releases `tail` and `out`; nothing else changes.
void PGCdestroy(PGC& pgc);

// Steps of PGCinitiate, exposed for tests.
void PGCallocateMemory(PGC& pgc);   // `out` and `tail`, zero-filled; allocates
// bw, G, a, num, den from fr, omega and CTS; multiplies the section normalisations and the final
// factor into outGain, which PGCinitiate sets to 1 beforehand.
void PGCcomputeCoeffs(PGC& pgc);
void PGCinitiateBuffers(PGC& pgc);  // clears re, im and the four ac
void PGCcomputePeakFreq(PGC& pgc);  // fp from fr and bw
