// Any text as a gain table: nothing is stored outside the 58 x 121 matrix.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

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
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  CSVreadDoubleFrom(in, g->matrix);
  for (double v : g->before) if (v != -7.0) std::abort();
  for (double v : g->after) if (v != -7.0) std::abort();
  return 0;
}
