#include "gammachirp/AsymmetricSections.h"

#include <cmath>
#include <cstddef>
#include <numbers>

void ACFdesign(const ACFshape& shape, double f, double bw, double T, std::span<double, 8> num,
               std::span<double, 8> den, double& gain) {
  constexpr double kPi = std::numbers::pi;
  const double h = std::cos(6.283185307179586 * f * T);
  for (int k = 0; k < 4; ++k) {
    const double rk = std::exp(std::pow(1.864975755315181, k) * shape.rScale * 2.0 * kPi * shape.b *
                               bw * T);
    const double deltak = std::pow(2.1448, k) * shape.deltaScale * shape.c * shape.b * bw;
    const double phik = f - deltak >= 0.0 ? (f - deltak) * 2.0 * kPi * T : 0.0;
    const double psik = f + deltak >= 0.0 ? (f + deltak) * 2.0 * kPi * T : 0.0;
    const double rk2 = shape.squareByPow ? std::pow(rk, 2) : rk * rk;
    const double rk4 = std::pow(rk, 4.0);
    const double cosPhi = std::cos(phik);
    const double cosPsi = std::cos(psik);
    const std::size_t i = static_cast<std::size_t>(2 * k);
    num[i] = -2.0 * rk * cosPhi;
    num[i + 1] = rk2;
    den[i] = -2.0 * rk * cosPsi;
    den[i + 1] = rk2;
    // Squared magnitudes of the section's zeros and poles at f.
    const double n2 = (cosPhi - rk * h + rk2 * cosPhi) * (-4.0 * rk * h) + (rk4 + 1.0) +
                      2.0 * rk2 * std::cos(2.0 * phik);
    const double d2 = (cosPsi - rk * h + rk2 * cosPsi) * (-4.0 * rk * h) + (rk4 + 1.0) +
                      2.0 * rk2 * std::cos(2.0 * psik);
    gain = gain * (1.0 / std::sqrt(n2 / d2));
  }
}
