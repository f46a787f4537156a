// The asymmetric section cascade: four second-order sections, each a pair of complex zeros and
// poles at the same radius and at angles on either side of the centre, that tilt a filter's
// response to one side. The passive gammachirp filter uses it for its chirp (c < 0: the upper
// side falls faster), the compensation filters for their high-pass asymmetry (c > 0). One loop
// designs both, so their designs cannot drift apart.
//
// Units: frequencies and bandwidths in Hz, the sampling period in seconds. Pure computation; no
// allocation.
#pragma once

#include <span>

struct ACFshape {
  double b;           // bandwidth factor of the sections
  double c;           // asymmetry: negative for the gammachirp, positive for compensation
  double rScale;      // section k's pole radius: exp(1.864975755315181^k rScale 2 pi b bw T)
  double deltaScale;  // section k's offset from f: 2.1448^k deltaScale c b bw (Hz)
  // The square of the radius through pow (the gammachirp) or as a product (compensation). The two
  // differ in the last bit for about one radius in a thousand (the bank's own 26 gammachirp
  // filters at 32000 Hz happen to agree); each family keeps the rounding it always had, so every
  // design stays what it was, bit for bit, at any rate and frequency.
  bool squareByPow;
};

inline constexpr ACFshape kACFgammachirp{1.81, -2.96, -0.778799138971464, 0.300088892514576, true};
inline constexpr ACFshape kACFcompensation{2.17, 2.2, -0.93856256681686, 0.29935481112524, false};

// Designs the cascade centred at f with bandwidth bw for the sampling period T: num and den
// receive (b1, b2) and (a1, a2) of sections 0..3 (zeros 1 + b1 z^-1 + b2 z^-2, poles alike).
// A section angle that would fall below 0 Hz is put at 0. Multiplies into `gain`, section by
// section, the factor that makes each section's magnitude 1 at f.
void ACFdesign(const ACFshape& shape, double f, double bw, double T, std::span<double, 8> num,
               std::span<double, 8> den, double& gain);
