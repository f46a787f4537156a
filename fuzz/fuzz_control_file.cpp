// Any text as control.csv: the settings are read without crashing, every hearing loss lands
// inside the gain matrices' rows, a redesign is asked for exactly when RFS was switched on or
// off, and every note points inside the text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/Globals.h"
#include "processor/CSVio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings settings;
  settings.RFS = 1;
  settings.HL.fill(-7);  // an entry no line reached keeps this
  CSVcontrolNotes notes;
  const int forced = CSVreadIntText(text, settings, &notes);
  if (forced != (settings.RFS == 0 ? 1 : 0)) std::abort();
  for (const std::int32_t hl : settings.HL) {
    if (hl != -7 && (hl < 0 || hl > 57)) std::abort();
  }
  for (const CSVlineNote& n : notes.lines) {
    if (static_cast<std::size_t>(n.begin) + n.length > size) std::abort();
    if ((notes.utf16 || notes.crOnly) && n.note != CSVnote::none) std::abort();
  }
  return 0;
}
