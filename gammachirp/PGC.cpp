/*
 * Runs one filter channel sample by sample, with forward analysis and reversed synthesis going
 * through the same step and the same recursive state. The order in PGCinitiate matters: the
 * coefficients need fr and an outGain of 1, and the peak frequency needs the bw they set. Saving
 * and reloading bracket a synthesis because it advances the delay lines and oscillator from which
 * the next analysis block continues.
 */
#include "gammachirp/PGC.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "common/Globals.h"
#include "gammachirp/AsymmetricSections.h"
#include "gammachirp/ComputeBw.h"

namespace {


// One step of the filter for input x; returns the step's output. Shared by the analysis and the
// synthesis, which must run exactly the same arithmetic.
inline double PGCstep(PGC& pgc, double x) {
  // Both rotation lines need the old pair; updating oscRe in place first would feed the rotated
  // value into oscIm. The rest of the step uses this unrotated phase too, so the first step after
  // a reset runs at phase (1, 0).
  const double c = pgc.oscRe;
  const double s = pgc.oscIm;
  pgc.oscRe = c * pgc.cosOmega - s * pgc.sinOmega;
  pgc.oscIm = c * pgc.sinOmega + pgc.cosOmega * s;

  const double uRe = x * c;
  const double uIm = x * (-s);

  // The remodulation takes the all-pole outputs of four steps ago, not the ones just computed.
  double qRe;
  double qIm;
  CB4allPoleStep(pgc.re, uRe, pgc.a, &qRe);
  CB4allPoleStep(pgc.im, uIm, pgc.a, &qIm);
  // This is the real part of q times the oscillator. Demodulation leaves half a real tone's
  // amplitude at baseband, which the factor 2 restores.
  double y = 2.0 * pgc.G * (c * qRe + (-s) * qIm);

  for (std::size_t k = 0; k < 4; ++k) {
    y = CB2section(pgc.ac[k], y, pgc.num[k][0], pgc.num[k][1], pgc.den[k][0], pgc.den[k][1]);
  }
  return y * pgc.outGain;
}

}  // namespace

void PGCinitiate(PGC& pgc, double fr) {
  pgc.fr = fr;
  pgc.omega = fr * 6.283185307179586 * CTS;
  pgc.outGain = 1.0;
  pgc.cosOmega = std::cos(pgc.omega);
  pgc.sinOmega = std::sin(pgc.omega);
  pgc.oscRe = 1.0;
  pgc.oscIm = 0.0;
  pgc.savedOscRe = pgc.oscRe;
  pgc.savedOscIm = pgc.oscIm;
  PGCallocateMemory(pgc);
  PGCcomputeCoeffs(pgc);
  PGCinitiateBuffers(pgc);
  PGCcomputePeakFreq(pgc);
}

void PGCallocateMemory(PGC& pgc) {
  // Release first: if an allocation below fails, the record is left without arrays, which the
  // filtering functions recognise.
  std::vector<double>().swap(pgc.out);
  std::vector<double>().swap(pgc.tail);
  if (CNUMSAMPLESINBUFFER < 0) {
    throw std::invalid_argument("PGCallocateMemory: negative block length");
  }
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  // Both arrays are built as locals and moved in together, so a failure on the second cannot leave
  // only one in the record.
  std::vector<double> out(n, 0.0);
  std::vector<double> tail(n / 2, 0.0);
  pgc.out = std::move(out);
  pgc.tail = std::move(tail);
}

void PGCcomputeCoeffs(PGC& pgc) {
  const double T = CTS;
  pgc.bw = ComputeBwNormal(pgc.fr);  // analysis filters never widen

  const double r = std::exp(pgc.bw * (-11.37256540599505) * T);
  // Gives the all-pole step gain 1 at zero frequency. With r = 0.5, a is (-2, 1.5, -0.5, 0.0625),
  // 1 plus their sum is 0.0625, and G is 0.0625 as well.
  pgc.G = std::pow(1.0 - r, 4);
  pgc.a[0] = -4.0 * r;
  pgc.a[1] = 6.0 * std::pow(r, 2);
  pgc.a[2] = -4.0 * std::pow(r, 3);
  pgc.a[3] = std::pow(r, 4);

  // The chirp: the four asymmetric sections, each normalised to gain 1 at the centre frequency.
  std::array<double, 8> num{};
  std::array<double, 8> den{};
  ACFdesign(kACFgammachirp, pgc.fr, pgc.bw, T, num, den, pgc.outGain);
  for (std::size_t k = 0; k < 4; ++k) {
    pgc.num[k] = {num[2 * k], num[2 * k + 1]};
    pgc.den[k] = {den[2 * k], den[2 * k + 1]};
  }
  pgc.outGain = pgc.outGain * 0.16231404522944404;
}

void PGCinitiateBuffers(PGC& pgc) {
  CB4initiate(pgc.re);
  CB4initiate(pgc.im);
  for (CyclicBuffer2& cb : pgc.ac) {
    CB2initiate(cb);
  }
}

void PGCcomputePeakFreq(PGC& pgc) { pgc.fp = (-5.3576) * pgc.bw * 0.25 + pgc.fr; }

void PGCfiltering(PGC& pgc, std::span<const std::int16_t> samples) {
  assert(samples.size() == static_cast<std::size_t>(CNUMSAMPLESINBUFFER));
  const std::size_t n = samples.size();
  if (pgc.out.size() != n) {
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    pgc.out[i] = PGCstep(pgc, static_cast<double>(samples[i]));
  }
}

void PGCsynthFiltering(PGC& pgc, std::span<const double> in, std::span<double> acc) {
  assert(in.size() == static_cast<std::size_t>(CNUMSAMPLESINBUFFER));
  assert(acc.size() == static_cast<std::size_t>(CNUMSAMPLESINBUFFER));
  const std::size_t n = in.size();
  const std::size_t half = n / 2;
  if (acc.size() != n || pgc.out.size() != n || pgc.tail.size() != half) {
    return;
  }
  const std::size_t steps = n + half;  // 3N/2
  // With n = 8 there are 12 steps: 0..3 read in[7..4] and their outputs are dropped, 4..7 read
  // in[3..0] and add to acc[7..4], and 8..11 read tail[0..3] and add to acc[3..0].
  for (std::size_t i = 0; i < steps; ++i) {
    double x;
    if (i < n) {
      x = in[n - 1 - i];
    } else {
      const std::size_t j = i - n;
      x = pgc.tail[j];
      // The old value must be taken before this overwrite. With n = 8, steps 8..11 store in[7..4],
      // after acc[7..4] has been written, which is why the two spans must not overlap.
      pgc.tail[j] = in[2 * n - 1 - i];
    }
    const double y = PGCstep(pgc, x);
    if (i >= half) {
      acc[steps - 1 - i] += y;
    }
  }
}

void PGCsaveBuffers(PGC& pgc) {
  CB4save(pgc.re);
  CB4save(pgc.im);
  for (CyclicBuffer2& cb : pgc.ac) {
    CB2save(cb);
  }
  // The phase belongs with the delay lines: re and im hold baseband values relative to it.
  pgc.savedOscRe = pgc.oscRe;
  pgc.savedOscIm = pgc.oscIm;
}

void PGCreloadBuffers(PGC& pgc) {
  CB4reload(pgc.re);
  CB4reload(pgc.im);
  for (CyclicBuffer2& cb : pgc.ac) {
    CB2reload(cb);
  }
  pgc.oscRe = pgc.savedOscRe;
  pgc.oscIm = pgc.savedOscIm;
}

void PGCdestroy(PGC& pgc) {
  std::vector<double>().swap(pgc.tail);
  std::vector<double>().swap(pgc.out);
}
