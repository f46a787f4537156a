// Test support: the simulator's own files as the tests need them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/ScopedWorkDir.h"

// A gain table of 58 rows of 121 gains of 1: with it the gain matrices have no effect.
inline std::string UnitGainTableText() {
  std::string t;
  for (int r = 0; r < 58; ++r) {
    t += "1";
    for (int c = 1; c < 121; ++c) t += ",1";
    t += "\n";
  }
  return t;
}

// gainLarge.csv and gainSmall.csv of unit gains in the working directory.
inline void WriteUnitGainTables() {
  const std::string t = UnitGainTableText();
  WriteWholeFile("gainLarge.csv", t);
  WriteWholeFile("gainSmall.csv", t);
}

// The samples of output.csv ("%d, " each).
inline std::vector<long> ParseOutputLog(const std::string& text) {
  std::vector<long> v;
  std::istringstream in(text);
  long x = 0;
  char comma = 0;
  while (in >> x >> comma) v.push_back(x);
  return v;
}
