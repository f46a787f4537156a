// Four passive gammachirp filters side by side: the lanes of one vector.
//
// All filters of the bank see the same input sample in the analysis, and every channel's
// synthesis runs the same time-reversed schedule, so four filters fill the lanes of a vector
// register and step together. Every lane performs exactly the operations of the scalar filter
// step (PGC.cpp), in the same order, so its values are identical to the scalar filter's bit for
// bit; the cyclic delay lines become shift registers holding the same values (their cursors
// only addressed them).
//
// A group is loaded from four PGC records, stepped, and stored back, so the PGC records stay
// the state of the bank whichever path ran the last block. Signals of a group are interleaved
// by sample: element 4 n + l is sample n of lane l.
//
// Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/SimdPath.h"
#include "gammachirp/PGC.h"

inline constexpr std::size_t kPGClanes = 4;

using PGClaneValues = std::array<double, kPGClanes>;

struct PGClaneGroup {
  // Design, per lane.
  alignas(32) PGClaneValues cosOmega{};
  alignas(32) PGClaneValues sinOmega{};
  alignas(32) PGClaneValues twoG{};     // 2 G (exact: a doubling), the remodulation gain
  alignas(32) std::array<PGClaneValues, 4> a{};        // a1..a4 of the all-pole step
  alignas(32) std::array<PGClaneValues, 8> num{};      // (b1, b2) of sections 0..3
  alignas(32) std::array<PGClaneValues, 8> den{};      // (a1, a2) of sections 0..3
  alignas(32) PGClaneValues outGain{};
  // Whether num[2k + 1] and den[2k + 1] are the same double in every lane and section (the
  // designs make them so: both are the section's r^2): the kernels then compute that product
  // once. Set by PGClanesLoad.
  bool sharedSquares = false;
  // State, per lane.
  alignas(32) PGClaneValues oscRe{};
  alignas(32) PGClaneValues oscIm{};
  alignas(32) std::array<PGClaneValues, 4> re{};       // y[n-1] .. y[n-4] of the real part
  alignas(32) std::array<PGClaneValues, 4> im{};       // the same for the imaginary part
  alignas(32) std::array<PGClaneValues, 8> ac{};       // (w[n-1], w[n-2]) of sections 0..3
};

// Loads lane l from *filters[l] (design and current state). Lanes may repeat a filter.
void PGClanesLoad(PGClaneGroup& group, const std::array<const PGC*, kPGClanes>& filters);

// Stores the state of lane l into *filters[l] for the lanes with filters[l] not null; the
// delay lines keep their cursors and get the values the scalar steps would have left.
void PGClanesStore(const PGClaneGroup& group, const std::array<PGC*, kPGClanes>& filters);

// Where the synthesis of each lane finds its look-back and leaves the next one (the same array
// for a lane of its own; a spare lane reads a copy's and writes elsewhere).
struct PGClaneTails {
  std::array<const double*, kPGClanes> from{};
  std::array<double*, kPGClanes> to{};
};

// The kernels, one set per instruction set.
struct PGClanesKernels {
  // Analysis of n input samples (the same for every lane; the block's 16-bit samples as doubles,
  // converted once for all groups) into out (n x 4, interleaved); n >= 4.
  void (*filtering)(PGClaneGroup& group, const double* samples, std::size_t n, double* out);
  // Time-reversed synthesis of in (n x 4, interleaved) and of each lane's look-back (n/2, the
  // reversed second half of the previous block, read from tails.from), as PGCsynthFiltering
  // does per lane; the new look-back (from in) goes to tails.to, after every read. The outputs of
  // lanes 0 .. addLanes-1 (1..4) are added into acc[0..n) in lane order; with addLanes 0 nothing
  // is added and acc is not read (it may be null). Either way out[4 m + l] is lane l's output for
  // sample m when the call returns (out, n x 4, is working space before that). n is a multiple
  // of 4, at least 8.
  void (*synthFiltering)(PGClaneGroup& group, const double* in, const PGClaneTails& tails,
                         std::size_t n, double* out, double* acc, std::size_t addLanes);
  // Both in one pass, for a bank whose last two filters would leave a group half empty: lanes 0
  // and 1 analyse samples as filtering does (their output in lanes 0 and 1 of analysed, n x 4,
  // and their state left in the group after their n-th sample), and lanes 2 and 3 resynthesise
  // lane 2 of in with the look-back lookBack (n/2, refilled in place) as synthFiltering does
  // (the lane's output for sample m in synthesised[4 m + 2], n x 4; nothing is added). Lane 3
  // repeats lane 2; the other lanes of the outputs are left meaningless. n is a multiple of 4,
  // at least 8.
  void (*mixedFiltering)(PGClaneGroup& group, const double* samples, const double* in,
                         double* lookBack, std::size_t n, double* analysed, double* synthesised);
  // acc[m] = acc[m] + out[4 m] + out[4 m + 1] + ... over the first `lanes` lanes (0..4), in lane
  // order, as synthFiltering adds them: what a synthesis left in out, added later. n is a
  // multiple of 4.
  void (*addOutputs)(const double* out, double* acc, std::size_t n, std::size_t lanes);
};

// The kernels of `path` (which must be a vector path available on this CPU).
const PGClanesKernels& PGClanesKernelsFor(SimdPath path);

namespace pgclanes_baseline {
extern const PGClanesKernels kKernels;
}
namespace pgclanes_avx2 {
extern const PGClanesKernels kKernels;
}
