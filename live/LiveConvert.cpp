#include "live/LiveConvert.h"

#include <algorithm>
#include <cmath>

#include "common/SampleFormat.h"

LiveConverter::~LiveConverter() {
  if (soxr != nullptr) soxr_delete(soxr);
}

bool LiveConverterInitiate(LiveConverter& c, double from, double to, std::size_t maxIn, std::string& reason) {
  c.ratio = to / from;
  c.in.assign(maxIn, 0.0F);
  c.out.assign(static_cast<std::size_t>(std::ceil(static_cast<double>(maxIn) * c.ratio)) + 64, 0.0F);
  if (from == to) {
    return true;
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  c.soxr = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  if (c.soxr == nullptr) {
    reason = "cannot convert from " + std::to_string(std::lround(from)) + " Hz to " +
             std::to_string(std::lround(to)) + " Hz: " + (error != nullptr ? error : "unknown error");
    return false;
  }
  // soxr tells its delay only once it has input, and it works in chunks, so the delay a frame
  // meets rises and falls with the chunk. The figure to announce is the lag of a second of
  // silence converted the way the live loop converts, in pieces; the real input then meets
  // the same lag.
  LiveConverter probe;
  probe.ratio = c.ratio;
  probe.in.assign(maxIn, 0.0F);
  probe.out.assign(c.out.size(), 0.0F);
  probe.soxr = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  if (probe.soxr == nullptr) {
    reason = "cannot convert from " + std::to_string(std::lround(from)) + " Hz to " +
             std::to_string(std::lround(to)) + " Hz";
    return false;
  }
  std::size_t fed = 0;
  std::size_t made = 0;
  while (fed < static_cast<std::size_t>(from)) {
    made += LiveConverterRun(probe, maxIn);
    fed += maxIn;
  }
  c.delaySeconds = (static_cast<double>(fed) * c.ratio - static_cast<double>(made)) / to;
  return true;
}

std::size_t LiveConverterRun(LiveConverter& c, std::size_t n) {
  if (c.soxr == nullptr) {
    std::copy_n(c.in.begin(), n, c.out.begin());
    return n;
  }
  // The output room exceeds n x ratio, so soxr takes all of the input in one call.
  std::size_t used = 0;
  std::size_t made = 0;
  soxr_process(c.soxr, c.in.data(), n, &used, c.out.data(), c.out.size(), &made);
  return made;
}

double LiveConverterDelay(const LiveConverter& c, double /*outRate*/) { return c.delaySeconds; }

void LiveMixToMono(std::span<const std::int16_t> frames, std::uint32_t channels, std::span<float> mono) {
  const std::size_t n = std::min(frames.size() / channels, mono.size());
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < channels; ++c) sum += static_cast<float>(frames[f * channels + c]);
    mono[f] = sum / (32768.0F * static_cast<float>(channels));
  }
}

void LiveSpreadFromMono(std::span<const float> mono, std::uint32_t channels, std::span<std::int16_t> frames) {
  const std::size_t n = std::min(mono.size(), frames.size() / channels);
  for (std::size_t i = 0; i < n; ++i) {
    std::fill_n(frames.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, SampleFromFullScale(mono[i]));
  }
}
