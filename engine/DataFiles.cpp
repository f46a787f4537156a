/*
 * Finds the data installed beside the program and turns what the processor recorded into console
 * lines: the findings at start, the events of each control-file poll, and the clipping total at
 * the end. The processing code stores facts in its report, event and counter fields, and the
 * functions here format them afterwards. Ordinary news goes to `info` and trouble to `warnings`.
 * Reporting events also empties the list they came from, whereas the start and end reports change
 * nothing.
 */
#include "engine/DataFiles.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/Globals.h"

// Goes up two levels from the executable: /usr/local/bin/Dunmorel gives /usr/local/share/dunmorel.
// Whether that folder exists is not checked.
std::string EngineInstalledDataDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With an error_code, read_symlink reports failure here instead of throwing, as when /proc is
  // not mounted.
  if (ec || exe.empty()) {
    return {};
  }
  return (exe.parent_path().parent_path() / "share" / "dunmorel").string();
}

namespace {

// Prints at most one line for one gain table; a source other than installed or missing prints
// nothing. `small` selects the channels the table serves: true for those below 500 Hz, false for
// 500 Hz and up.
void reportTable(const Processor& proc, ProcTableSource source, const std::string& path,
                 const char* name, bool small, std::FILE* info, std::FILE* warnings) {
  if (source == ProcTableSource::installed) {
    std::fprintf(info, "No %s in the working directory: using %s\n", name, path.c_str());
  } else if (source == ProcTableSource::missing) {
    // -1 means no channel found yet: `first` stops at the first match while `last` moves with each
    // one. Both index fc below, so the chosen side needs at least one channel, and the printed
    // range is exact as long as fc rises with the channel number.
    int first = -1;
    int last = -1;
    for (int i = 0; i < kNumChannels; ++i) {
      if ((proc.fc[static_cast<std::size_t>(i)] < 500.0) == small) {
        first = first < 0 ? i : first;
        last = i;
      }
    }
    // A table the caller named is reported by the name given.
    const char* shown = path.empty() ? name : path.c_str();
    // The casts drop the fraction of a frequency, so 499.7 would print as 499.
    std::fprintf(warnings, "Warning: %s not found: channels %d-%d (%d-%d Hz) will be silent\n", shown,
                 first, last, static_cast<int>(proc.fc[static_cast<std::size_t>(first)]),
                 static_cast<int>(proc.fc[static_cast<std::size_t>(last)]));
  }
}

}  // namespace

// A failed start prints its faults and returns, so the lines below describe a processor that can
// run.
void EngineReportStart(const Processor& proc, std::FILE* info, std::FILE* warnings) {
  if (ProcStartFailed(proc.report)) {
    // Nothing else was set up: the faults are all there is to tell.
    for (const std::string* fault : {&proc.report.gainLargeFault, &proc.report.gainSmallFault}) {
      if (!fault->empty()) std::fprintf(warnings, "Error: %s\n", fault->c_str());
    }
    return;
  }
  if (!proc.report.outputLogOpen) {
    std::fprintf(warnings,
                 "Warning: output.csv cannot be created in the working directory: no output log is written\n");
  }
  // Anything else that stands at control.csv, or a gain table passed over or refused, has a line
  // of its own.
  if (!proc.report.controlFileReady && proc.report.controlState == CSVfileState::absent) {
    std::fprintf(warnings,
                 "Warning: control.csv cannot be created in the working directory: the neutral settings stay in force\n");
  }
  for (const std::string& line : ProcStartLines(proc)) {
    std::fprintf(warnings, "Warning: %s\n", line.c_str());
  }
  // The two calls split the channels at 500 Hz between them, so with both tables missing each
  // channel is named in one of the two warnings.
  reportTable(proc, proc.report.gainLargeSource, proc.report.gainLargePath, "gainLarge.csv", false,
              info, warnings);
  reportTable(proc, proc.report.gainSmallSource, proc.report.gainSmallPath, "gainSmall.csv", true,
              info, warnings);
}

void EngineReportEvents(Processor& proc, std::FILE* warnings) {
  EngineReportControlEvents(proc.control, std::span(proc.fc).first(kNumChannels), warnings);
}

// Prints the waiting events in the order stored and then empties the list, which is why `control`
// is not const. `fc` is passed on for the wording of each event.
void EngineReportControlEvents(ProcControl& control, std::span<const double> fc, std::FILE* warnings) {
  if (control.events.count == 0) {
    return;
  }
  for (const ProcEvent& e : std::span(control.events.items).first(control.events.count)) {
    std::fprintf(warnings, "Warning: %s\n", ProcControlEventText(control, fc, e).c_str());
  }
  // Events that were counted but not kept share one closing line, so a badly damaged file cannot
  // flood the console.
  if (control.events.dropped > 0) {
    std::fprintf(warnings, "Warning: %s: %u more lines read differently from what they say\n",
                 control.path.c_str(), static_cast<unsigned>(control.events.dropped));
  }
  std::fflush(warnings);
  // Zero counts are enough to empty the list, because the items are read no further than `count`.
  control.events.count = 0;
  control.events.dropped = 0;
}

void EngineReportEnd(const Engine& engine, std::FILE* info) {
  if (engine.clippedSamples == 0) {
    return;
  }
  // The floor of 1 keeps the divisor from being zero. For example, 50 clipped of 20000 gives 0.25
  // %.
  const double percent =
      100.0 * static_cast<double>(engine.clippedSamples) / static_cast<double>(std::max<std::int64_t>(engine.outputSamples, 1));
  std::fprintf(info, "%lld of %lld output samples (%.3g %%) were clipped to the 16-bit range\n",
               static_cast<long long>(engine.clippedSamples), static_cast<long long>(engine.outputSamples), percent);
}

std::string FullScaleStartText(double fullScaleDb) {
  char line[160];
  // snprintf cuts the text at the buffer's size rather than overrunning it. The shift is the
  // stated level minus the model's: with the 87.3 dB of the help text, a stated 100 gives +12.70
  // dB.
  std::snprintf(line, sizeof line,
                "Full scale of the input: %g dB SPL (the model's own scale is %g dB SPL: the sound is moved by %+.2f dB on its level axis)",
                fullScaleDb, kProcModelFullScaleDb, fullScaleDb - kProcModelFullScaleDb);
  return line;
}
