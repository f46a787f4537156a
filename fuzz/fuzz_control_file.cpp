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
  Settings settings;
  settings.RFS = 1;
  settings.HL.fill(-7);  // an entry no line reached keeps this
  const int forced = CSVreadIntFrom(in, settings);
  if (forced != 0 && (forced != 1 || settings.RFS != 0)) std::abort();
  for (const std::int32_t hl : settings.HL) {
    if (hl != -7 && (hl < 0 || hl > 57)) std::abort();
  }
  return 0;
}
