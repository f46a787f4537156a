// Conversions to signed 16-bit samples. Each rule lives here once, named for what it does;
// every layer that turns a number into a 16-bit sample calls one of these.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The output rule: saturate to [-32768, 32767], then truncate toward zero; not a number gives 0.
// Used for the processor's output stage and for the volume applied on the way to the device,
// so a sample that is played and the same sample rendered to a file are the same.
inline std::int16_t SampleSaturateTruncate(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v > 32767.0) {
    return 32767;
  }
  if (v < -32768.0) {
    return -32768;
  }
  return static_cast<std::int16_t>(v);
}

// True when the output rule loses more of `v` than truncation would: v at least a whole step
// beyond the 16-bit range (32768 and up, -32769 and down, the infinities). What the programs
// count as a clipped sample.
inline bool SampleClips(double v) { return v >= 32768.0 || v <= -32769.0; }

// The output rule on a block: out[i] = SampleSaturateTruncate(in[i]) for i < n; returns how many
// in[i] SampleClips. The same values as the rule sample by sample, two at a time in vector
// registers where the machine has them: this runs on every sample every program puts out.
std::uint64_t SampleSaturateTruncateBlock(const double* in, std::int16_t* out, std::size_t n);

// The volume on a block: out[i] = SampleScale(in[i], volume) for i < n; returns how many products
// in[i] x volume SampleClips. out may be in.
std::uint64_t SampleScaleBlock(const std::int16_t* in, std::int16_t* out, std::size_t n,
                               float volume);

// How many in[i] x volume (i < n) SampleClips, without the samples.
std::uint64_t SampleScaleClips(const std::int16_t* in, std::size_t n, float volume);

// The samples as doubles, exactly: out[i] = in[i] for i < n.
void SampleWidenBlock(const std::int16_t* in, double* out, std::size_t n);

// The input rule, for sound files converted on reading: one sample in [-1, 1) full scale to 16
// bits: x 32768, saturate to [-32768, 32767], then round half away from zero. Values of a float
// file beyond full scale saturate; not a number gives 0.
inline std::int16_t SampleFromFullScale(double x) {
  const double scaled = x * 32768.0;
  if (std::isnan(scaled)) {
    return 0;
  }
  const double limited = std::clamp(scaled, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::round(limited));
}

// The volume applied to one sample: sample x volume in double, then the output rule.
inline std::int16_t SampleScale(std::int16_t sample, float volume) {
  return SampleSaturateTruncate(static_cast<double>(sample) * static_cast<double>(volume));
}

// The full-scale calibration's input gain on one 16-bit sample: sample x gain in double, rounded
// half away from zero, saturated to [-32768, 32767]. *clipped is set when the saturation changed
// the rounded value, i.e. the gain pushed the sample beyond the 16-bit range.
// A gain that is not a number gives 0, as the other rules do (the settings refuse one anyway).
inline std::int16_t SampleGainRound(std::int16_t sample, double gain, bool* clipped) {
  const double r = std::round(static_cast<double>(sample) * gain);
  if (std::isnan(r)) {
    *clipped = false;
    return 0;
  }
  *clipped = r > 32767.0 || r < -32768.0;
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}
