// The fit of one gain-matrix row (both tables) to a set of signals.
//
// Unknowns: the 242 entries of the row in dB (121 of gainSmall, then 121 of gainLarge).
// Residuals, solved by damped Gauss-Newton (Levenberg-Marquardt) with a Cholesky solve:
//   - per signal, the deviation e of the heard level from the input level (dB), twice: as e,
//     and as (c e / aim)^p, which grows so fast beyond the signal's bound that the worst
//     signals relative to their bounds set the result (close to a minimax fit) while the
//     least-squares term keeps the rest in place; p = 4, then p = 8 from that result (a
//     continuation towards the minimax), c = 2^(4 / p) so the term is the same at the bound;
//   - per table, the second difference of neighbouring entries (smoothness), their first
//     difference (weak between levels the signals reach, strong beyond them, so that the table
//     is continued flat where no signal tells it anything), and the amount by which a step
//     exceeds kCalMaxStepDb.
// Deterministic: one thread, a fixed order of every sum.
#pragma once

#include <span>
#include <vector>

#include "calibration/CalModel.h"

inline constexpr double kCalMaxStepDb = 2.5;  // aimed at, so that 3 dB holds with margin

struct CalFitItem {
  const CalResponse* response = nullptr;
  double weight = 1.0;
  // The deviation this signal may have (dB): the near-minimax term measures the deviation in
  // units of it, so that a signal with a tight bound (1 kHz) is held tighter than one with a
  // loose bound (5 kHz), and the worst signal relative to its own bound sets the result.
  double aimDb = 2.0;
  double correctionDb = 0.0;  // real output level minus the model's, from the last check
};

// Returns the row in dB, starting from `startDb` (kCalEntries values).
std::vector<double> CalFitRow(std::span<const CalFitItem> items, std::span<const double> startDb);

// The heard level minus the input level (dB) of one item for the row `db`.
double CalDeviationDb(const CalFitItem& item, std::span<const double> db);
