/*
 * Widens a bandwidth linear in frequency by a factor growing with the loss.
 */
#include "gammachirp/ComputeBw.h"

#include <cmath>


double ComputeBw(std::int32_t rfs, std::int32_t hl, double f) {
  double k = 1.0;
  if (rfs != 0) {
    if (f >= 500.0) {
      k = hl > 57 ? 3.8 : std::pow(10.0, 0.01 * hl);
    } else {
      const double d = f / 1000.0 - 0.5;
      // At 0 Hz, d is -0.5 and the exponent keeps about 80%.
      k = hl > 57 ? 2.7 : std::pow(10.0, 0.01 * hl * (1.0 - d * d / 1.23));
    }
  }
  return k * 24.7 * (1.0 + 0.00437 * f);
}
