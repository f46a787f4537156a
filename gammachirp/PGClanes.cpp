/*
 * Moves filter state between the cursor-addressed delay lines of PGC records and the age-ordered
 * arrays of a lane group, and picks the kernels that step such a group. Load and store go through
 * the same age-based accessors, so a record's cursors stay put and only its values change.
 */
#include "gammachirp/PGClanes.h"

#include <cstring>

namespace {

// Values of a four-slot line in the order the filter step reads them: y[n-1] first.
double CB4back(const CyclicBuffer4& cb, int k) {
  // Adding 4 keeps the remainder from going negative: cursor 0 with k = 3 gives slot 1.
  return cb.values[static_cast<std::size_t>((cb.readCursor - k + 4) % 4)];
}
double& CB4back(CyclicBuffer4& cb, int k) {
  return cb.values[static_cast<std::size_t>((cb.readCursor - k + 4) % 4)];
}
double CB2back(const CyclicBuffer2& cb, int k) {
  // k = 0 picks the slot under the cursor, k = 1 the other one.
  return (cb.readCursor == 0) == (k == 0) ? cb.value0 : cb.value1;
}
double& CB2back(CyclicBuffer2& cb, int k) {
  return (cb.readCursor == 0) == (k == 0) ? cb.value0 : cb.value1;
}

}  // namespace

void PGClanesLoad(PGClaneGroup& g, const std::array<const PGC*, kPGClanes>& filters) {
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    const PGC& p = *filters[l];
    g.cosOmega[l] = p.cosOmega;
    g.sinOmega[l] = p.sinOmega;
    g.twoG[l] = 2.0 * p.G;
    for (std::size_t k = 0; k < 4; ++k) {
      g.a[k][l] = p.a[k];
      g.num[2 * k][l] = p.num[k][0];
      g.num[2 * k + 1][l] = p.num[k][1];
      g.den[2 * k][l] = p.den[k][0];
      g.den[2 * k + 1][l] = p.den[k][1];
      g.re[k][l] = CB4back(p.re, static_cast<int>(k));
      g.im[k][l] = CB4back(p.im, static_cast<int>(k));
      g.ac[2 * k][l] = CB2back(p.ac[k], 0);
      g.ac[2 * k + 1][l] = CB2back(p.ac[k], 1);
    }
    g.outGain[l] = p.outGain;
    g.oscRe[l] = p.oscRe;
    g.oscIm[l] = p.oscIm;
  }
  bool shared = true;
  for (std::size_t k = 1; k < 8; k += 2) {
    // Compares bytes, so 0.0 and -0.0 count as different; one mismatch in any lane or section
    // clears the flag for the whole group.
    shared = shared && std::memcmp(g.num[k].data(), g.den[k].data(), sizeof g.num[k]) == 0;
  }
  g.sharedSquares = shared;
}

void PGClanesStore(const PGClaneGroup& g, const std::array<PGC*, kPGClanes>& filters) {
  for (std::size_t l = 0; l < kPGClanes; ++l) {
    if (filters[l] == nullptr) {
      continue;
    }
    PGC& p = *filters[l];
    for (std::size_t k = 0; k < 4; ++k) {
      // Ages count from the record's own unmoved cursor, so the next scalar read finds y[n-1]
      // first.
      CB4back(p.re, static_cast<int>(k)) = g.re[k][l];
      CB4back(p.im, static_cast<int>(k)) = g.im[k][l];
      CB2back(p.ac[k], 0) = g.ac[2 * k][l];
      CB2back(p.ac[k], 1) = g.ac[2 * k + 1][l];
    }
    p.oscRe = g.oscRe[l];
    p.oscIm = g.oscIm[l];
  }
}

const PGClanesKernels& PGClanesKernelsFor(SimdPath path) {
#if defined(__x86_64__) || defined(_M_X64)
  if (path == SimdPath::avx2) {
    return pgclanes_avx2::kKernels;
  }
#else
  (void)path;
#endif
  return pgclanes_baseline::kKernels;
}
