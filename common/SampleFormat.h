// Conversions to signed 16-bit samples. Each rule lives here once, named for what it does;
// every layer that turns a number into a 16-bit sample calls one of these.
#pragma once

#include <cmath>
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

// The volume applied to one sample: sample x volume in double, then the output rule.
inline std::int16_t SampleScale(std::int16_t sample, float volume) {
  return SampleSaturateTruncate(static_cast<double>(sample) * static_cast<double>(volume));
}
