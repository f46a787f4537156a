// Test support: the golden files' record of a run (tests/golden/speech.*.golden): the per-block
// RMS levels, two decimals, and a checksum of every logged sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

struct Golden {
  std::size_t blocks = 0;
  std::string checksum;
  std::vector<std::string> rmsDb;  // per block, two decimals, "-inf" for silence
};

// FNV-1a over the 16-bit samples, low byte first.
inline std::uint64_t GoldenFnv1a(const std::vector<long>& samples) {
  std::uint64_t h = 1469598103934665603ULL;
  for (long x : samples) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
    for (int b = 0; b < 2; ++b) {
      h ^= (u >> (8 * b)) & 0xFFU;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

// The record of a log of 2048-sample blocks (the samples of output.csv).
inline Golden GoldenMeasure(const std::vector<long>& log) {
  Golden g;
  g.blocks = log.size() / 2048;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(GoldenFnv1a(log)));
  g.checksum = hex;
  for (std::size_t b = 0; b < g.blocks; ++b) {
    double s = 0.0;
    for (std::size_t n = 0; n < 2048; ++n) s += double(log[b * 2048 + n]) * double(log[b * 2048 + n]);
    const double rms = std::sqrt(s / 2048.0);
    char text[32];
    if (rms == 0.0) {
      std::snprintf(text, sizeof text, "-inf");
    } else {
      std::snprintf(text, sizeof text, "%.2f", 20.0 * std::log10(rms / 32768.0));
    }
    g.rmsDb.emplace_back(text);
  }
  return g;
}

// A golden file's text back into its record ('#' lines are comments).
inline Golden GoldenParse(const std::string& text) {
  Golden g;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    std::string key, value;
    l >> key >> value;
    if (key == "blocks") {
      g.blocks = std::stoul(value);
    } else if (key == "checksum") {
      g.checksum = value;
    } else {
      g.rmsDb.push_back(value);
    }
  }
  return g;
}
