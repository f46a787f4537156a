// Any text as control.csv: the settings are read without crashing, and every hearing loss
// lands inside the gain matrices' rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/Globals.h"
#include "processor/CSVio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::array<std::int32_t, 26> hl{};
  hl.fill(-7);  // the guard after the 25 channels must stay untouched
  LR = 0;
  RFS = 1;
  const int forced = CSVreadIntFrom(in, std::span(hl).first(25));
  if (forced != 0 && (forced != 1 || RFS != 0)) std::abort();
  for (std::size_t i = 0; i < 25; ++i) {
    if (hl[i] != -7 && (hl[i] < 0 || hl[i] > 57)) std::abort();
  }
  if (hl[25] != -7) std::abort();
  return 0;
}
