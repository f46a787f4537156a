// Any text as a gain table: nothing is stored outside the 58 x 121 matrix, a rejected table
// leaves the matrix as it was, and an accepted one holds only finite gains from 0 to kMaxGain.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/Globals.h"
#include "processor/CSVio.h"

namespace {
struct Guarded {
  std::array<double, 16> before;
  GainMatrix matrix;
  std::array<double, 16> after;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto g = std::make_unique<Guarded>();
  g->before.fill(-7.0);
  g->after.fill(-7.0);
  for (auto& row : g->matrix) row.fill(-7.0);
  CSVgainResult result;
  const bool valid =
      CSVparseGainTable(std::string_view(reinterpret_cast<const char*>(data), size), g->matrix, result);
  for (double v : g->before) if (v != -7.0) std::abort();
  for (double v : g->after) if (v != -7.0) std::abort();
  for (const auto& row : g->matrix) {
    for (double v : row) {
      if (valid ? !(std::isfinite(v) && v >= 0.0 && v <= kMaxGain) : v != -7.0) std::abort();
    }
  }
  if (!valid && (result.line < 1 || result.reason.empty())) std::abort();
  return 0;
}
