// Auditory bandwidth model: the equivalent rectangular bandwidth (ERB) of normal hearing,
// widened according to a hearing loss when reduced frequency selectivity (RFS) is on.
#pragma once

#include <cstdint>

// rfs: reduced frequency selectivity, 0 = off, anything else = on; hl: hearing loss in dB;
// f: frequency in Hz. Returns a bandwidth in Hz. With RFS off the result is 24.7 (1 + 0.00437 f)
// whatever hl is; with hl 0 it is the same value whatever rfs is. A frequency that is not a
// number takes the below-500-Hz branch. Pure computation; never allocates.
double ComputeBw(std::int32_t rfs, std::int32_t hl, double f);

// The normal bandwidth (RFS off) at f, Hz.
inline double ComputeBwNormal(double f) { return ComputeBw(0, 0, f); }
