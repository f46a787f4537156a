// Test support: the 16-bit samples of a PCM WAV file, read without a sound-file library, so the
// tests of the signal-processing core need nothing but the core.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The samples of the file's data chunk (interleaved as stored); empty when it has none.
inline std::vector<std::int16_t> ReadWavSamples(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<std::int16_t> v(count);
      std::memcpy(v.data(), bytes.data() + pos + 8, count * 2);
      return v;
    }
    pos += 8 + size + (size & 1U);
  }
  return {};
}
