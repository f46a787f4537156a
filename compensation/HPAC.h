// High-pass asymmetric compensation filter of one channel.
//
// Each channel holds two filters of the same kind, both cascades of four second-order sections
// (b = 2.17, c = 2.2), run at a decimated rate (every D-th sample):
//   - the level-estimation filter, centred at 1.08 times the peak frequency of the next
//     gammachirp filter up, which turns the next channel's signal into a sound level;
//   - the signal-path filter, centred at (0.466 + 0.0109 L) times the channel's own peak
//     frequency, designed in advance for every level L = 0..120 dB and kept in tables, so that
//     the per-sample filtering only picks a row.
//
// Units: frequencies and bandwidths in Hz, sampling periods in seconds, hearing losses and
// levels in integer dB.
//
// Allocation: HPACinitiate and HPACallocateMemory allocate the three tables (and may throw
// std::bad_alloc). Nothing else here allocates; in particular HPACsetHL redesigns into the
// existing tables and HPACfiltering does no allocation, locking, system call or design work.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/Globals.h"
#include "gammachirp/CyclicBuffer2.h"

inline constexpr int kHPACsections = 4;
inline constexpr int kHPACcoeffsPerDesign = 2 * kHPACsections;                  // 8
inline constexpr int kHPACtableSize = kNumLevels * kHPACcoeffsPerDesign;         // 968

struct HPAC {
  std::int32_t HL = 0;        // hearing loss of the channel, dB (signal-path width, gain row, recruitment)
  std::int32_t HLlev = 0;     // hearing loss that widens the level-estimation filter, dB
  std::int32_t decFactor = 1; // decimation factor D, at least 1
  double decTs = 0.0;         // D * CTS, sampling period of both filters, s
  double fp = 0.0;            // peak frequency of the channel's own gammachirp filter, Hz
  double fLev = 0.0;          // centre of the level-estimation filter, Hz
  double bwLev = 0.0;         // bandwidth of the level-estimation filter, Hz
  double gainLev = 0.0;       // normalisation gain of the level-estimation filter
  std::array<double, 8> numLev{};  // (b1, b2) of sections 0..3
  std::array<double, 8> denLev{};  // (a1, a2) of sections 0..3
  double level1 = 0.0;        // decaying peak of the level source
  double level2 = 0.0;        // decaying peak of the level-estimation output
  double decay = 0.0;         // decay factor per decimated sample
  std::array<CyclicBuffer2, 4> lev{};  // sections of the level-estimation filter
  std::array<CyclicBuffer2, 4> sig{};  // sections of the signal-path filter
  std::vector<double> numTable;   // 121 x 8: numerators of level L at 8L..8L+7
  std::vector<double> denTable;   // 121 x 8: denominators, same layout
  std::vector<double> gainTable;  // 121: normalisation gain of level L
  const GainMatrix* gainMatrix = nullptr;  // borrowed from the processor, not owned
  // Names the contents of numTable, denTable and gainTable: renewed (a number not used before)
  // whenever they are (re)allocated or designed, and given back by the design cache with the
  // contents it had, so that a copy of the tables in another layout (the fast compensation's)
  // knows which contents it holds.
  std::uint64_t tablesStamp = 0;
};

// Gives hpac.tablesStamp a new value (unique in the process). Call after writing the tables.
void HPACtablesChanged(HPAC& hpac);

// Sets the record up for a channel whose own gammachirp peak is fpOwn (Hz) and whose next
// gammachirp peak is fpNext (Hz): allocates the tables, resets the delay lines and the peaks,
// computes D, decTs and decay, designs the level-estimation filter (HLlev 0) and all 121
// signal-path designs (HL 0). Needs CTS. gainMatrix must outlive the record. Allocates; on
// std::bad_alloc the tables are left empty (the record is unusable) and the exception propagates.
void HPACinitiate(HPAC& hpac, const GainMatrix& gainMatrix, double fpOwn, double fpNext);

// HPACinitiate without the designs: HL and HLlev are -1 (no loss ever is), so the first
// HPACsetHL (or HPACsetHLcached) designs both, for the loss and RFS it is given, with the values
// HPACinitiate and then HPACsetHL would leave (HL 0 designs with the normal widths whatever RFS
// is, as ComputeBw gives for a loss of 0). Until then the record must not filter. For a caller
// that sets every channel's loss before its first block anyway: the 121 designs at start would
// only be made again when the first block has a loss or RFS on.
void HPACinitiateUndesigned(HPAC& hpac, const GainMatrix& gainMatrix, double fpOwn,
                            double fpNext);

// Allocates numTable and denTable (968 doubles each) and gainTable (121), zero-filled.
// Throws std::bad_alloc, after releasing whatever it had allocated.
void HPACallocateMemory(HPAC& hpac);

// Initiates the four level-estimation and the four signal-path delay lines.
void HPACinitiateBuffers(HPAC& hpac);

// Sets bwLev (normal bandwidth at fLev), decFactor, decTs and decay from fLev and CTS.
// A factor that works out at 0 or below, or not as a number, becomes 1; one beyond the range of
// a 32-bit integer is capped there.
void HPACcomputeDecFactor(HPAC& hpac);

// Fills the three tables: for every level L = 0..120 the design at (L 0.0109 + 0.466) fp with
// the bandwidth ComputeBw(rfs, HL, f). Does nothing if the tables are not allocated.
void HPACcomputeCoeffs(HPAC& hpac, std::int32_t rfs);

// Designs one four-section filter centred at f (Hz) with bandwidth bw (Hz) for the sampling
// period T (s): num and den receive (b1, b2) and (a1, a2) of sections 0..3, gain the factor that
// makes the cascade's magnitude 1 at f. Pure computation.
void HPACCcomputeHPACCoeffs(std::span<double, 8> num, std::span<double, 8> den, double& gain,
                            double f, double bw, double T);

// Brings the hearing losses (dB) up to date: a new hl redesigns the 121 signal-path designs, a
// new hlLev the level-estimation filter; an unchanged value redesigns nothing. Delay lines,
// peaks and D are kept. The processor forces a full redesign with (-1, -1). rfs (0 = off) goes
// to the bandwidth model. No allocation.
void HPACsetHL(HPAC& hpac, std::int32_t hl, std::int32_t hlLev, std::int32_t rfs);

// Sound level in dB from the two decaying peaks (linear sample units): 20 log10 of R times the
// mean of (level1/R)^1.5 and (level2/R)^0.5, plus 1, with R = 10^(50/20). At least 0 for peaks
// of 0 or more.
double HPACestimateLevel(double level1, double level2);

// The level as a row of the design tables: HPACestimateLevel truncated toward zero and capped
// at 120. Peaks that give no number (negative or not a number) give 0.
std::int32_t HPAClevelDb(double level1, double level2);

// Loudness-recruitment factor for level L (dB) and hearing loss HL (dB) with recruitment lr
// (0 = off): maps L linearly from [HL, 90] onto [0, 90] and returns mapped / L; 0 below HL, 1
// above 89 dB, and 1 whenever lr or HL is 0. A negative HL (no gain-matrix row exists for it)
// also gives 1.
double HPACrecruitmentScale(std::int32_t L, std::int32_t HL, std::int32_t lr);

// Replaces sig (the channel's gammachirp output) by the compensated signal, in place, with lev
// (the next channel's gammachirp output) as the level source. Every D-th sample, counted from
// the start of the block, is filtered with the design of the estimated level and scaled by the
// design's gain, D, the gain-matrix entry (row HL when RFS is on, else row 0; the row is kept
// to 0..57) and the recruitment factor (lr, 0 = off); all other samples become 0. Samples of
// sig beyond the end of lev become 0 without advancing the filters. A record without its tables
// (not initiated or destroyed) turns sig into silence. No allocation.
void HPACfiltering(HPAC& hpac, std::span<double> sig, std::span<const double> lev, std::int32_t lr,
                   std::int32_t rfs);

// Releases the three tables; the record keeps its other fields and must be initiated again
// before use.
void HPACdestroy(HPAC& hpac);
