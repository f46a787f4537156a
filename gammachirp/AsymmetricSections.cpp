#include "gammachirp/AsymmetricSections.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace {

// 1.864975755315181^k and 2.1448^k for the four sections, through the library's pow at run time
// as every design took them (the bases are read as volatile so that the compiler, which would
// round a power it folds correctly, cannot fold them: the library's pow may round otherwise in
// the last bit). Computed once: they were 8 of the 12 pow calls of each design, about 40 000
// calls at each start.
struct ACFpowers {
  std::array<double, 4> radius{};
  std::array<double, 4> offset{};
};

const ACFpowers& ACFpowersGet() {
  static const ACFpowers powers = [] {
    volatile double radiusBase = 1.864975755315181;
    volatile double offsetBase = 2.1448;
    ACFpowers p;
    for (int k = 0; k < 4; ++k) {
      p.radius[static_cast<std::size_t>(k)] = std::pow(static_cast<double>(radiusBase), k);
      p.offset[static_cast<std::size_t>(k)] = std::pow(static_cast<double>(offsetBase), k);
    }
    return p;
  }();
  return powers;
}

}  // namespace

void ACFdesign(const ACFshape& shape, double f, double bw, double T, std::span<double, 8> num,
               std::span<double, 8> den, double& gain) {
  constexpr double kPi = std::numbers::pi;
  const ACFpowers& powers = ACFpowersGet();
  const double h = std::cos(6.283185307179586 * f * T);
  for (int k = 0; k < 4; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    const double rk = std::exp(powers.radius[ks] * shape.rScale * 2.0 * kPi * shape.b * bw * T);
    const double deltak = powers.offset[ks] * shape.deltaScale * shape.c * shape.b * bw;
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
