#include "calibration/CalFit.h"

#include <algorithm>
#include <cmath>

#include "engine/Engine.h"

namespace {

constexpr double kSmooth2 = 30.0;  // weight of a second difference (per dB): enough to keep the
                                   // tables smooth, little enough that they can follow the level
constexpr double kSmooth1 = 0.05;   // weight of a first difference between reached levels
constexpr double kFlat = 30.0;      // ... and beyond them: levels no signal reaches stay flat
constexpr double kReached = 1e-3;   // influence, relative to the largest, of a reached entry
constexpr double kStepPenalty = 3000.0;
constexpr int kIterations = 100;
// The near-minimax term is (c e / aim)^(2 p), with p raised stage by stage: p = 4 first (a
// smooth problem, from any start), then p = 8 from its result, which leans harder on the worst
// signals relative to their bounds. c = 2^(4 / p) keeps the term at 2^8 for a signal exactly at
// its bound in every stage, so its balance against the smoothness terms stays the same and a
// higher power does not buy a smaller maximum with ripple between the training points.
constexpr int kPowers[] = {4, 8};

std::vector<double> Linear(std::span<const double> db) {
  std::vector<double> g(db.size());
  for (std::size_t j = 0; j < db.size(); ++j) g[j] = std::pow(10.0, db[j] / 20.0);
  return g;
}

// Deviation of one item and its gradient with respect to the entries it uses (in the order of
// response.entries).
double Deviation(const CalFitItem& item, const std::vector<double>& g, std::vector<double>* grad) {
  const CalResponse& r = *item.response;
  const std::size_t k = r.entries.size() + 1;
  std::vector<double> v(k);
  v[0] = 1.0;
  for (std::size_t a = 1; a < k; ++a) v[a] = g[static_cast<std::size_t>(r.entries[a - 1])];
  std::vector<double> mv(k, 0.0);
  double q = 0.0;
  for (std::size_t a = 0; a < k; ++a) {
    double s = 0.0;
    const double* row = &r.gram[a * k];
    for (std::size_t c = 0; c < k; ++c) s += row[c] * v[c];
    mv[a] = s;
    q += v[a] * s;
  }
  const double volume = static_cast<double>(kEnginePlayVolume);
  const double e = 10.0 * std::log10(volume * volume * q / static_cast<double>(r.count) /
                                     r.inputPower) + item.correctionDb;
  if (grad != nullptr) {
    grad->resize(k - 1);
    // d(10 log10 q)/d(dB_j) = 10/ln10 * 2 (Mv)_j * G_j ln10/20 / q = (Mv)_j G_j / q
    for (std::size_t a = 1; a < k; ++a) (*grad)[a - 1] = mv[a] * v[a] / q;
  }
  return e;
}

struct System {
  std::vector<double> jtj;  // kCalEntries^2
  std::vector<double> jtr;  // kCalEntries
  double cost = 0.0;
};

void AddResidual(System& s, double r, const std::vector<std::pair<std::size_t, double>>& d) {
  s.cost += r * r;
  for (const auto& [a, da] : d) {
    s.jtr[a] += da * r;
    for (const auto& [c, dc] : d) s.jtj[a * kCalEntries + c] += da * dc;
  }
}

// How much each entry moves the deviations at `db`: the weighted sum of |de/d(dB)|, relative to
// the largest. Below kReached an entry counts as not reached by any signal.
std::vector<bool> Reached(std::span<const CalFitItem> items, std::span<const double> db) {
  const std::vector<double> g = Linear(db);
  std::vector<double> influence(kCalEntries, 0.0);
  std::vector<double> grad;
  for (const CalFitItem& item : items) {
    Deviation(item, g, &grad);
    for (std::size_t p = 0; p < grad.size(); ++p) {
      influence[static_cast<std::size_t>(item.response->entries[p])] += item.weight * std::abs(grad[p]);
    }
  }
  const double top = *std::max_element(influence.begin(), influence.end());
  std::vector<bool> reached(kCalEntries);
  for (std::size_t j = 0; j < kCalEntries; ++j) reached[j] = influence[j] >= kReached * top;
  return reached;
}

System Build(std::span<const CalFitItem> items, std::span<const double> db,
             const std::vector<bool>& reached, int power, bool withJacobian) {
  System s;
  if (withJacobian) {
    s.jtj.assign(static_cast<std::size_t>(kCalEntries) * kCalEntries, 0.0);
    s.jtr.assign(kCalEntries, 0.0);
  }
  const std::vector<double> g = Linear(db);
  std::vector<double> grad;
  for (const CalFitItem& item : items) {
    const double e = Deviation(item, g, withJacobian ? &grad : nullptr);
    const double w = std::sqrt(item.weight);
    const double r1 = w * e;
    const double c = std::pow(2.0, 4.0 / power);
    const double u = c * e / item.aimDb;
    const double r2 = w * std::pow(u, power);
    if (!withJacobian) {
      s.cost += r1 * r1 + r2 * r2;
      continue;
    }
    s.cost += r1 * r1 + r2 * r2;
    // Both residuals share the gradient direction: a rank-one update with the combined factor.
    const double d1 = w;
    const double d2 = w * power * std::pow(u, power - 1) * c / item.aimDb;
    const std::vector<int>& entries = item.response->entries;
    for (std::size_t p = 0; p < entries.size(); ++p) {
      const auto a = static_cast<std::size_t>(entries[p]);
      s.jtr[a] += (d1 * r1 + d2 * r2) * grad[p];
      const double f = (d1 * d1 + d2 * d2) * grad[p];
      double* row = &s.jtj[a * kCalEntries];
      for (std::size_t q = 0; q < entries.size(); ++q) {
        row[static_cast<std::size_t>(entries[q])] += f * grad[q];
      }
    }
  }
  for (std::size_t t = 0; t < 2; ++t) {
    const std::size_t base = t * kNumLevels;
    for (std::size_t L = 0; L + 1 < kNumLevels; ++L) {
      const std::size_t a = base + L;
      const double step = db[a + 1] - db[a];
      const double k1 = reached[a] && reached[a + 1] ? kSmooth1 : kFlat;
      const double w1 = std::sqrt(k1);
      if (withJacobian) {
        AddResidual(s, w1 * step, {{a, -w1}, {a + 1, w1}});
      } else {
        s.cost += k1 * step * step;
      }
      const double excess = std::abs(step) - kCalMaxStepDb;
      if (excess > 0.0) {
        const double wp = std::sqrt(kStepPenalty);
        const double sign = step > 0.0 ? 1.0 : -1.0;
        if (withJacobian) {
          AddResidual(s, wp * excess, {{a, -wp * sign}, {a + 1, wp * sign}});
        } else {
          s.cost += kStepPenalty * excess * excess;
        }
      }
      if (L + 2 < kNumLevels) {
        const double w2 = std::sqrt(kSmooth2);
        const double curve = db[a] - 2.0 * db[a + 1] + db[a + 2];
        if (withJacobian) {
          AddResidual(s, w2 * curve, {{a, w2}, {a + 1, -2.0 * w2}, {a + 2, w2}});
        } else {
          s.cost += kSmooth2 * curve * curve;
        }
      }
    }
  }
  return s;
}

// Solves A x = b for a symmetric positive definite A (n x n, row-major) in place; false when A
// is not positive definite.
bool CholeskySolve(std::vector<double>& A, std::vector<double>& b, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double d = A[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    A[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = A[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
      A[i * n + j] = s / d;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= A[i * n + k] * b[k];
    b[i] = s / A[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= A[k * n + i] * b[k];
    b[i] = s / A[i * n + i];
  }
  return true;
}

}  // namespace

double CalDeviationDb(const CalFitItem& item, std::span<const double> db) {
  return Deviation(item, Linear(db), nullptr);
}

std::vector<double> CalFitRow(std::span<const CalFitItem> items, std::span<const double> startDb) {
  std::vector<double> db(startDb.begin(), startDb.end());
  const std::vector<bool> reached = Reached(items, db);
  for (const int power : kPowers) {
    double lambda = 1e-3;
    System s = Build(items, db, reached, power, true);
    for (int it = 0; it < kIterations; ++it) {
      bool improved = false;
      for (int attempt = 0; attempt < 12 && !improved; ++attempt) {
        std::vector<double> A = s.jtj;
        std::vector<double> x(s.jtr.size());
        for (std::size_t j = 0; j < x.size(); ++j) {
          x[j] = -s.jtr[j];
          A[j * kCalEntries + j] += lambda * s.jtj[j * kCalEntries + j] + 1e-9;
        }
        if (!CholeskySolve(A, x, kCalEntries)) {
          lambda *= 10.0;
          continue;
        }
        std::vector<double> trial(db);
        for (std::size_t j = 0; j < trial.size(); ++j) trial[j] += x[j];
        const double cost = Build(items, trial, reached, power, false).cost;
        if (cost < s.cost) {
          db = trial;
          lambda = std::max(lambda / 3.0, 1e-7);
          improved = true;
        } else {
          lambda *= 10.0;
        }
      }
      if (!improved) break;
      const double previous = s.cost;
      s = Build(items, db, reached, power, true);
      if (previous - s.cost < 1e-10 * previous) break;
    }
  }
  return db;
}
