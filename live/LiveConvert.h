// Conversion between a live device's frames and the processor's 32000 Hz mono: channels mixed to
// mono by their mean on the way in (a stereo microphone's two sides reach one listener), mono
// copied to every channel on the way out, and a streaming libsoxr rate converter where the
// rates differ (none where they are equal, so those samples pass bit for bit).
//
// Units: rates in Hz, counts in samples (mono) unless named frames; float samples full scale
// [-1, 1). Allocation: LiveConverterInitiate only (and soxr's own, once, while it fills).
#pragma once

#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct LiveConverter {
  soxr_t soxr = nullptr;    // null: equal rates
  double ratio = 1.0;       // output rate / input rate
  std::vector<float> in;    // the caller fills in[0, n) ...
  std::vector<float> out;   // ... and LiveConverterRun leaves its output here
  double delaySeconds = 0;  // the lag of the output behind the input, measured at initiation
  LiveConverter() = default;
  LiveConverter(const LiveConverter&) = delete;
  LiveConverter& operator=(const LiveConverter&) = delete;
  ~LiveConverter();
};

// For up to maxIn input samples a call. False with the reason when soxr cannot be set up.
bool LiveConverterInitiate(LiveConverter& c, double from, double to, std::size_t maxIn, std::string& reason);

// Converts in[0, n) (n <= maxIn) into out; returns the count of output samples.
std::size_t LiveConverterRun(LiveConverter& c, std::size_t n);

// The converter's delay, in seconds: its filter and the chunk it waits to fill, measured when it
// was made (0 for equal rates).
double LiveConverterDelay(const LiveConverter& c, double outRate);

// frames interleaved 16-bit frames of `channels` to mono full-scale floats (the mean).
void LiveMixToMono(std::span<const std::int16_t> frames, std::uint32_t channels, std::span<float> mono);

// mono full-scale floats to 16-bit frames of `channels` (the same sample in each), by the
// input rule of the file reader (x 32768, saturated, rounded half away from zero).
void LiveSpreadFromMono(std::span<const float> mono, std::uint32_t channels, std::span<std::int16_t> frames);
