// Test support: sound files written and read with libsndfile (the tests link it).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

// Writes interleaved 16-bit frames.
inline bool WriteSound(const std::string& path, const std::vector<std::int16_t>& interleaved, int rate,
                       int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // The count is in frames, not samples: 10 stereo samples make 5 frames.
  sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  return sf_close(f) == 0;
}

// An unopenable file gives an empty vector, as a file without frames does, but then infoOut is
// left untouched.
inline std::vector<std::int16_t> ReadSound(const std::string& path, SF_INFO* infoOut = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<std::int16_t> v(static_cast<std::size_t>(info.frames * info.channels));
  // libsndfile converts the stored format to 16 bits, so files of different formats can be
  // compared sample by sample.
  sf_readf_short(f, v.data(), info.frames);
  sf_close(f);
  if (infoOut != nullptr) *infoOut = info;
  return v;
}
