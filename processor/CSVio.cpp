#include "processor/CSVio.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// atoi's reading, without its undefined behaviour on overflow: leading white space, an optional
// sign, digits up to the first non-digit; out-of-range values saturate.
std::int32_t parseInt(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' ||
                              field[i] == '\r' || field[i] == '\v' || field[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    v = v * 10 + (field[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) {
      v = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) {
    v = -v;
  }
  return static_cast<std::int32_t>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

void stripLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
}

}  // namespace

bool CSVlineValue(std::string_view line, std::int32_t* value) {
  std::size_t p = line.find_first_not_of('=');
  if (p == std::string_view::npos) {
    return false;
  }
  const std::size_t eq = line.find('=', p);
  if (eq == std::string_view::npos) {
    return false;
  }
  p = line.find_first_not_of(',', eq + 1);
  if (p == std::string_view::npos) {
    // Nothing after the "=" but commas: no value field. An "=" at the very end of the line is a
    // value field that holds no number, which reads as 0.
    if (eq + 1 == line.size()) {
      *value = 0;
      return true;
    }
    return false;
  }
  const std::size_t end = line.find(',', p);
  *value = parseInt(line.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
  return true;
}

int CSVreadInt(const char* path, Settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return 0;
  }
  return CSVreadIntFrom(in, settings);
}

int CSVreadIntFrom(std::istream& in, Settings& settings) {
  const Settings before = settings;
  std::string line;
  std::int32_t v = 0;
  if (std::getline(in, line)) {
    stripLineEnd(line);
    if (CSVlineValue(line, &v)) {
      settings.LR = v;
    }
  }
  if (std::getline(in, line)) {
    stripLineEnd(line);
    if (CSVlineValue(line, &v)) {
      settings.RFS = v;
    }
  }
  for (std::size_t k = 0; k < settings.HL.size() && std::getline(in, line); ++k) {
    stripLineEnd(line);
    if (CSVlineValue(line, &v)) {
      settings.HL[k] = std::clamp<std::int32_t>(v, 0, kMaxHearingLoss);
    }
  }
  return SettingsForceRedesign(before, settings) ? 1 : 0;
}

bool CSVreadDouble(const char* path, GainMatrix& rows) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  CSVreadDoubleFrom(in, rows);
  return true;
}

void CSVreadDoubleFrom(std::istream& in, GainMatrix& rows) {
  std::string line;
  std::string piece;
  for (std::size_t r = 0; r < rows.size() && std::getline(in, line); ++r) {
    stripLineEnd(line);
    std::size_t col = 0;
    std::size_t p = 0;
    while (col < rows[r].size()) {
      p = line.find_first_not_of(',', p);
      if (p == std::string::npos) {
        break;
      }
      std::size_t end = line.find(',', p);
      if (end == std::string::npos) {
        end = line.size();
      }
      piece.assign(line, p, end - p);
      // atof's reading: leading white space skipped, a piece that is not a number gives 0.
      rows[r][col] = std::strtod(piece.c_str(), nullptr);
      ++col;
      p = end;
    }
  }
}

bool CSVwriteDefaultControl(const char* path, std::span<const double> fc) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    return false;
  }
  const Settings neutral;
  bool ok = std::fprintf(f, "LR = %d\n", static_cast<int>(neutral.LR)) > 0;
  ok = ok && std::fprintf(f, "RFS = %d\n", static_cast<int>(neutral.RFS)) > 0;
  for (std::size_t i = 0; ok && i < fc.size(); ++i) {
    ok = std::fprintf(f, "%d Hz = ", static_cast<int>(fc[i])) > 0 && std::fprintf(f, "%d\n", 0) > 0;
  }
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

std::size_t CSVformatSamples(std::span<const std::int16_t> samples, std::span<char> text) {
  char* p = text.data();
  char* const end = text.data() + text.size();
  for (const std::int16_t s : samples) {
    if (end - p < 8) {
      break;
    }
    p = std::to_chars(p, end, static_cast<int>(s)).ptr;
    *p++ = ',';
    *p++ = ' ';
  }
  return static_cast<std::size_t>(p - text.data());
}
