/*
 * Runs the processor around the filter chains: it sets up tables, filters and settings, turns each
 * block of 16-bit samples into output in place, and words the messages for the user. ProcInitiate
 * has to come first, then ProcProcess (which polls the control file) or ProcProcessWith (which
 * takes the caller's settings) once per block. Both end in either the vector chain or
 * ProcRunChain, which share the same filter records and accumulator. Remarks on the control file
 * are queued as events during a block and only turned into text when a caller asks. ProcCloseLog
 * and ProcDestroy end the run.
 */
#include "processor/Processor.h"

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/SampleFormat.h"
#include "processor/CSVio.h"

namespace {

constexpr const char* kOutputFile = "output.csv";
constexpr const char* kGainLargeFile = "gainLarge.csv";
constexpr const char* kGainSmallFile = "gainSmall.csv";
constexpr double kSmallTableBelowHz = 500.0;

// Maps a frequency in Hz to a scale on which equal steps suit the spacing of the filters: 100 Hz
// gives about 3.37, 8000 Hz about 33.29. ProcComputeFc holds the inverse written out, so the
// constants of the two must change together.
double erbNumber(double f) { return 21.4 * std::log10(0.00437 * f + 1.0); }

// Reads the table the caller named, if any, and nothing else; otherwise looks in the working
// directory first, then in the installed data folder. A file that is no regular file of sane
// size counts as absent (and is named in `skipped`); one that is there but no valid table stops
// the program (`fault`).
ProcTableSource loadGainTable(const std::string& installedDir, const std::string& named, const char* name,
                              GainMatrix& m, std::string& pathRead, std::string& skipped, std::string& fault) {
  pathRead.clear();
  skipped.clear();
  fault.clear();
  auto faultText = [](const std::string& path, const CSVgainResult& r) {
    std::string t = path + ": line " + std::to_string(r.line);
    if (r.column > 0) t += ", column " + std::to_string(r.column);
    return t + ": " + r.reason;
  };
  auto skippedText = [](const std::string& path, const CSVgainResult& r) {
    return path + " " + CSVstateText(r.file.state, r.file.error, kGainFileMaxBytes);
  };
  // A named table that cannot be read yields missing at once; neither the working directory nor
  // the installed folder is tried in its place. pathRead names it even then.
  if (!named.empty()) {
    pathRead = named;
    const CSVgainResult given = CSVreadGainTable(named.c_str(), m);
    if (given.file.state != CSVfileState::ok) {
      skipped = skippedText(named, given);
      return ProcTableSource::missing;
    }
    if (!given.valid) {
      fault = faultText(named, given);
      return ProcTableSource::invalid;
    }
    return ProcTableSource::named;
  }
  const CSVgainResult local = CSVreadGainTable(name, m);
  if (local.file.state == CSVfileState::ok) {
    pathRead = name;
    if (!local.valid) {
      fault = faultText(name, local);
      return ProcTableSource::invalid;
    }
    return ProcTableSource::workingDirectory;
  }
  // An unreadable file here does not end the search. The note stays in `skipped` while the
  // installed folder is tried, so the result can be `installed` with a note that ProcStartLines
  // still shows.
  if (local.file.state != CSVfileState::absent) {
    skipped = skippedText(name, local) + ": not read";
  }
  if (!installedDir.empty()) {
    const std::string path = installedDir + "/" + name;
    const CSVgainResult installed = CSVreadGainTable(path.c_str(), m);
    if (installed.file.state == CSVfileState::ok) {
      pathRead = path;
      if (!installed.valid) {
        fault = faultText(path, installed);
        return ProcTableSource::invalid;
      }
      return ProcTableSource::installed;
    }
  }
  return ProcTableSource::missing;
}

// Fingerprint of a remark, so that noteControlText can compare it with the last one told without
// keeping the line's text. The note seeds the hash, so the same text with another note counts as
// new.
std::uint64_t hashLine(std::string_view text, CSVnote note) {
  std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(note);
  for (const char c : text) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  // 0 is the mark in toldLine for a line with nothing told, so a real hash may not take that
  // value.
  return h == 0 ? 1 : h;
}

// Queues an event in a fixed array, without allocating during a block. When the array is full the
// earlier events stay and the new one is only counted in `dropped`; ProcClearEvents makes room
// again.
void raise(ProcControl& c, const ProcEvent& e) {
  if (c.events.count < c.events.items.size()) {
    c.events.items[c.events.count++] = e;
  } else {
    ++c.events.dropped;
  }
}

// Tells a change of what stands at control.csv. A missing file is silent: editors remove and
// recreate the file while saving, and the settings simply stay.
void noteControlState(ProcControl& c, const CSVreadResult& r) {
  // Absent leaves c.state untouched. A file that goes from ok to absent to ok therefore raises
  // nothing, while one that goes from unusable to absent to ok still raises controlUsableAgain.
  if (r.state == CSVfileState::absent || r.state == c.state) {
    return;
  }
  // Absent can stand in c.state only from the start, when no file was found. Its first successful
  // read is no recovery, so it is not announced.
  const bool wasBad = c.state != CSVfileState::ok && c.state != CSVfileState::absent;
  if (r.state == CSVfileState::ok) {
    if (wasBad) {
      ProcEvent e;
      e.kind = ProcEventKind::controlUsableAgain;
      raise(c, e);
    }
  } else {
    ProcEvent e;
    e.kind = ProcEventKind::controlUnusable;
    e.state = r.state;
    e.error = r.error;
    raise(c, e);
  }
  c.state = r.state;
}

// Raises each remark when it first applies and stays quiet while it persists from poll to poll.
// The told marks follow the present state, so a fault that is mended and then comes back is told
// again. `settings` must already hold the values read from `text`, because the carriage-return
// remark quotes LR from it.
void noteControlText(ProcControl& c, const Settings& settings, std::string_view text) {
  const CSVcontrolNotes& notes = c.notes;
  if (notes.utf16 && !c.toldUtf16) {
    ProcEvent e;
    e.kind = ProcEventKind::controlUtf16;
    raise(c, e);
  }
  c.toldUtf16 = notes.utf16;
  if (notes.crOnly && !c.toldCrOnly) {
    ProcEvent e;
    e.kind = ProcEventKind::controlCrOnly;
    e.value = settings.LR;
    raise(c, e);
  }
  c.toldCrOnly = notes.crOnly;
  for (std::size_t k = 0; k < notes.lines.size(); ++k) {
    const CSVlineNote& n = notes.lines[k];
    if (n.note == CSVnote::none) {
      // A line that reads well forgets its old remark, so the same mistake made again later raises
      // a new event.
      c.toldLine[k] = 0;
      continue;
    }
    const std::string_view line = text.substr(n.begin, n.length);
    const std::uint64_t h = hashLine(line, n.note);
    if (c.toldLine[k] == h) {
      continue;
    }
    c.toldLine[k] = h;
    ProcEvent e;
    e.kind = ProcEventKind::controlLine;
    e.line = static_cast<int>(k) + 1;
    e.note = n.note;
    e.value = n.value;
    // The event keeps its own copy, cut to the size of its array, because `line` points into the
    // control buffer that the next poll overwrites.
    e.textLength = static_cast<std::uint8_t>(std::min(line.size(), e.text.size()));
    std::copy_n(line.data(), e.textLength, e.text.data());
    raise(c, e);
  }
}

// Told whatever brought the settings (the control file, a caller's own record): the losses of
// a listener only act through recruitment and widened filters.
void noteInaudible(ProcControl& c, const Settings& s) {
  const bool inaudible = s.LR == 0 && s.RFS == 0 &&
                         std::any_of(s.HL.begin(), s.HL.end(), [](std::int32_t hl) { return hl > 0; });
  // Raised only on the change to inaudible, and armed again as soon as LR or RFS is switched on or
  // all losses return to 0.
  if (inaudible && !c.toldInaudible) {
    ProcEvent e;
    e.kind = ProcEventKind::lossesInaudible;
    raise(c, e);
  }
  c.toldInaudible = inaudible;
}

std::string settingName(std::span<const double> fc, int line) {
  if (line == 1) return "LR";
  if (line == 2) return "RFS";
  return "the loss of the " + std::to_string(static_cast<int>(fc[static_cast<std::size_t>(line - 3)])) +
         " Hz channel";
}

std::string shown(const ProcEvent& e) {
  std::string q = "\"";
  for (std::size_t i = 0; i < e.textLength; ++i) {
    const auto c = static_cast<unsigned char>(e.text[i]);
    q += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return q + (e.textLength == e.text.size() ? "...\"" : "\"");
}

}  // namespace

std::int16_t ProcOutputSample(double v) { return SampleSaturateTruncate(v); }

bool ProcOutputClipped(double v) { return SampleClips(v); }

// Places the filters at equal steps on the erbNumber scale and maps each back to Hz. The range is
// divided by 24, so filter 0 lies at fmin, filter 24 at fmax, and filter 25 one step above it. For
// 100 to 8000 Hz the step is about 1.247 and the top filter comes out near 9.2 kHz. That extra
// filter gives channel 24 its upper neighbour.
void ProcComputeFc(Processor& proc, double fmin, double fmax) {
  const double eMin = erbNumber(fmin);
  const double eMax = erbNumber(fmax);
  const double step = (eMax - eMin) / 24.0;
  for (int i = 0; i < kNumFilters; ++i) {
    proc.fc[static_cast<std::size_t>(i)] =
        (std::pow(10.0, (i * step + eMin) / 21.4) - 1.0) / 0.00437;
  }
}

void ProcAllocateMemory(Processor& proc) {
  proc.gainLarge = std::make_unique<GainMatrix>();
  proc.gainSmall = std::make_unique<GainMatrix>();
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  proc.accumulator.assign(n, 0.0);
  proc.fastChain = std::make_unique<ProcFastChain>();
  ProcFastChainInitiate(*proc.fastChain, n);
  // Sized once here so that logging a block need not allocate. A 16-bit sample takes at most six
  // characters in decimal, as in -32768, which leaves two of its eight for separators.
  proc.logText.assign(n * 8, '\0');
}

// Brings the processor to the state the first block needs. The order matters: buffers before
// threads, gain tables before any file is created or emptied, and filters before the compensation
// that uses their peaks. Failures do not return a code but are left in proc.report, to be asked
// through ProcStartFailed.
void ProcInitiate(Processor& proc) {
  proc.settings = Settings{};
  proc.applied = Settings{};
  proc.report = ProcStartReport{};
  proc.simd = SimdPathFromEnvironment(&proc.report.simdRequestIgnored);
  ProcComputeFc(proc, 100.0, 8000.0);
  ProcAllocateMemory(proc);
  // Only after ProcAllocateMemory, since the workers need an initiated chain.
  if (proc.threads > 1) {
    ProcFastChainStartThreads(*proc.fastChain, proc.threads);
  }

  // The gain tables first: when one is invalid the program stops, and then it must not have
  // emptied the output log of an earlier run nor created a control file.
  proc.report.gainLargeSource =
      loadGainTable(proc.installedDataDir, proc.gainLargeFile, kGainLargeFile, *proc.gainLarge,
                    proc.report.gainLargePath, proc.report.gainLargeSkipped, proc.report.gainLargeFault);
  proc.report.gainSmallSource =
      loadGainTable(proc.installedDataDir, proc.gainSmallFile, kGainSmallFile, *proc.gainSmall,
                    proc.report.gainSmallPath, proc.report.gainSmallSkipped, proc.report.gainSmallFault);

  // Mode "w" empties an existing file, hence the check for a failed start. A stream brought by the
  // caller takes precedence, and then no file is opened.
  if (proc.writeOutputLog && proc.outputLogStream == nullptr && !ProcStartFailed(proc.report)) {
    proc.outputFile.reset(std::fopen(kOutputFile, "w"));
  }
  // Also true when no log is wanted: false means only that a wanted log could not be opened.
  proc.report.outputLogOpen =
      proc.outputFile != nullptr || proc.outputLogStream != nullptr || !proc.writeOutputLog;

  proc.control.path = proc.controlFile;
  proc.control.fromFile = proc.readControlFile;
  // Must precede the read below, which fills the text buffer sized here.
  ProcControlInitiate(proc.control, CSVfileState::ok);
  proc.saturatedSamples = 0;
  proc.outputSamples = 0;
  proc.inputClippedSamples = 0;
  proc.inputSamples = 0;
  if (ProcStartFailed(proc.report)) {
    // The program stops: nothing is created.
  } else if (!proc.readControlFile) {
    proc.report.controlFileReady = true;  // nothing to warn about: the caller brings the settings
    proc.report.controlState = CSVfileState::ok;
  } else {
    const char* path = proc.control.path.c_str();
    // This read only finds out whether the file is usable. Its values are not parsed here; the
    // neutral settings stay until the poll of the first ProcProcess.
    const CSVreadResult found = CSVreadBounded(path, proc.control.text);
    proc.report.controlState = found.state;
    proc.report.controlError = found.error;
    if (found.state == CSVfileState::ok) {
      proc.report.controlFileReady = true;
    } else if (found.state == CSVfileState::absent) {
      int error = 0;
      proc.report.controlFileCreated =
          CSVwriteDefaultControl(path, std::span(proc.fc).first(kNumChannels), &error);
      proc.report.controlFileReady = proc.report.controlFileCreated;
      // The error of the attempt to create the file replaces that of the read, because absence
      // itself is nothing to report.
      proc.report.controlError = error;
    }
    // Anything else at control.csv stays as it is, and is told once, here: the poll tells only
    // changes from this state.
    proc.control.state = found.state;
  }

  // The gammachirp filters first: the compensation filters are placed relative to their peaks.
  for (std::size_t k = 0; k < kNumFilters; ++k) {
    PGCinitiate(proc.pgc[k], proc.fc[k]);
  }
  // Undesigned: every block sets each channel's losses before it filters (ProcRunChain, the
  // vector chain), so the first block designs them all for the settings it runs with. Designed
  // here with HL 0, they were made a second time there whenever RFS or a loss was on.
  for (std::size_t i = 0; i < kNumChannels; ++i) {
    // With the centre frequencies set above, channels 0 to 5 (up to about 414 Hz) take the small
    // table, and channel 6 (about 507 Hz) is the first to take the large one.
    const GainMatrix& matrix = proc.fc[i] >= kSmallTableBelowHz ? *proc.gainLarge : *proc.gainSmall;
    // Channel i needs the peak of filter i + 1 as well, which is why there is one filter more than
    // there are channels.
    HPACinitiateUndesigned(proc.hpac[i], matrix, proc.pgc[i].fp, proc.pgc[i + 1].fp);
  }
}

// Scalar chain: for each channel it analyses, compensates and resynthesises, adding the result
// into proc.accumulator, which the caller must have zeroed. Each pass analyses only the filter
// above, as its own was done by the pass before. The top filter serves only as the level source of
// channel 24 and is never resynthesised. Channels must run in ascending order, both for the level
// source and because floating-point sums depend on the order of adding.
void ProcRunChain(Processor& proc, const Settings& settings, std::span<const std::int16_t> samples,
                  bool forced) {
  for (std::size_t i = 0; i < kNumChannels; ++i) {
    PGC& own = proc.pgc[i];
    PGC& next = proc.pgc[i + 1];
    if (i == 0) {
      // Filter 0 has no earlier pass that could have analysed it.
      PGCfiltering(own, samples);
    }
    PGCfiltering(next, samples);
    const std::int32_t hl = settings.HL[i];
    const std::int32_t hlLev = SettingsLevelLoss(settings, static_cast<int>(i));
    if (forced) {
      // No loss is ever -1, so both coefficient sets are recomputed, with the losses in force
      // and the widths RFS now gives.
      proc.hpac[i].HL = -1;
      proc.hpac[i].HLlev = -1;
    }
    HPACsetHL(proc.hpac[i], hl, hlLev, settings.RFS);
    // The next channel's analysis output is the level source; channel i+1 overwrites it only in
    // its own compensation step, after this one.
    HPACfiltering(proc.hpac[i], own.out, next.out, settings.LR, settings.RFS);
    // Synthesis runs through the same filter record and changes its state. Saving before and
    // reloading after lets the next block's analysis continue from where this block's analysis
    // ended.
    PGCsaveBuffers(own);
    PGCsynthFiltering(own, own.out, proc.accumulator);
    PGCreloadBuffers(own);
  }
}

void ProcControlInitiate(ProcControl& c, CSVfileState state) {
  c.text.assign(kControlFileMaxBytes + 1, '\0');
  c.events = ProcEvents{};
  c.notes = CSVcontrolNotes{};
  c.state = state;
  c.toldLine.fill(0);
  c.toldUtf16 = c.toldCrOnly = c.toldInaudible = false;
}

// Reads the control file once and applies it to `settings`. When the file cannot be read,
// `settings` keeps its values and `forced` is 0, so the sound goes on unchanged. `forced` may be
// null.
CSVfileState ProcControlPoll(ProcControl& c, Settings& settings, int* forced) {
  if (forced != nullptr) *forced = 0;
  const CSVreadResult r = CSVreadBounded(c.path.c_str(), c.text);
  noteControlState(c, r);
  if (r.state != CSVfileState::ok) {
    return r.state;
  }
  const std::string_view text(c.text.data(), r.size);
  // Parsing comes before noteControlText, which needs both the notes and the settings this call
  // fills in.
  const int redesign = CSVreadIntText(text, settings, &c.notes);
  noteControlText(c, settings, text);
  if (forced != nullptr) *forced = redesign;
  return r.state;
}

int ProcPollControl(Processor& proc) {
  if (!proc.readControlFile) {
    return 0;
  }
  int forced = 0;
  ProcControlPoll(proc.control, proc.settings, &forced);
  return forced;
}

void ProcProcess(Processor& proc, std::span<std::int16_t> samples) {
  // The returned flag can be ignored: ProcProcessWith works out for itself whether a redesign is
  // due, by comparing with the settings of the block before.
  ProcPollControl(proc);
  ProcProcessWith(proc, proc.settings, samples);
}

// Processes one block in place: `samples` is read as input and overwritten with the output. It
// must not be longer than the accumulator, from which samples.size() values are read at the end.
// The caller's settings are not altered; a confined copy is used and remembered in proc.applied.
void ProcProcessWith(Processor& proc, const Settings& settings, std::span<std::int16_t> samples) {
  Settings confined = settings;
  for (std::int32_t& hl : confined.HL) {
    // Losses are confined before the comparison below, so proc.applied always holds values in
    // range: a loss of 70 becomes 57 and one of -3 becomes 0.
    hl = std::clamp<std::int32_t>(hl, 0, kMaxHearingLoss);
  }
  // Has to be asked before proc.applied is overwritten, or the settings would be compared with
  // themselves and no change would be seen.
  const bool forced = SettingsForceRedesign(proc.applied, confined);
  proc.applied = confined;
  noteInaudible(proc.control, confined);
  // The full-scale calibration moves the sound along the model's level axis here, on the 16-bit
  // samples every chain reads, and back on the accumulator below, before the output stage
  // truncates, so the way back loses no resolution. At g = 1 neither loop runs.
  const double gain = proc.inputGain;
  const bool scaled = gain != 1.0;
  if (scaled) {
    std::uint64_t clipped = 0;
    for (std::int16_t& x : samples) {
      bool c = false;
      // A gain above 1 can push samples out of range. At gain 10 a sample of 4000 would be 40000,
      // so it is limited to the 16-bit range and counted; the division after the chain cannot
      // bring the lost peak back.
      x = SampleGainRound(x, gain, &c);
      clipped += static_cast<std::uint64_t>(c);
    }
    proc.inputClippedSamples += clipped;
    proc.inputSamples += samples.size();
  }
  // Both chains add into the accumulator, so anything left from the last block would sound again
  // in this one.
  std::fill(proc.accumulator.begin(), proc.accumulator.end(), 0.0);
  const bool ranFast = proc.simd != SimdPath::scalar && SimdPathAvailable(proc.simd) &&
                       proc.fastChain != nullptr &&
                       ProcFastChainRun(*proc.fastChain, proc, proc.simd, confined, samples, forced);
  // A refusal by the vector chain leaves the filter records and the accumulator untouched, so the
  // scalar chain can run the same block from the same state.
  if (!ranFast) {
    ProcRunChain(proc, confined, samples, forced);
  }

  if (scaled) {
    for (double& v : proc.accumulator) v /= gain;
  }
  // ProcOutputSample and ProcOutputClipped of every sample, on the whole block at once.
  proc.saturatedSamples +=
      SampleSaturateTruncateBlock(proc.accumulator.data(), samples.data(), samples.size());
  proc.outputSamples += samples.size();
  std::FILE* log = proc.outputLogStream != nullptr ? proc.outputLogStream : proc.outputFile.get();
  if (log != nullptr && proc.writeOutputLog && proc.logError == 0) {
    const std::size_t bytes = CSVformatSamples(samples, proc.logText);
    // A short write need not set errno. Clearing it first keeps an old value from being taken for
    // the cause, and EIO stands in when none is given.
    errno = 0;
    if (std::fwrite(proc.logText.data(), 1, bytes, log) != bytes) {
      // Once a write failed the log has a hole; nothing more is written to it.
      proc.logError = errno != 0 ? errno : EIO;
    }
  }
}

// Flushes and closes the log file and returns the first error met over the whole run, or 0.
// Buffered data may fail to reach the disk only here, so the result matters even when every block
// was written. A stream brought by the caller is neither flushed nor closed. A second call finds
// no file and returns the same value.
int ProcCloseLog(Processor& proc) {
  if (proc.outputFile && proc.logError == 0) {
    errno = 0;
    if (std::fflush(proc.outputFile.get()) != 0 || std::ferror(proc.outputFile.get()) != 0) {
      proc.logError = errno != 0 ? errno : EIO;
    }
  }
  if (proc.outputFile) {
    errno = 0;
    // release() gives up ownership before the close, so the file is not closed again when
    // outputFile is reset or destroyed. The file is closed even after an earlier error, which is
    // then kept.
    if (std::fclose(proc.outputFile.release()) != 0 && proc.logError == 0) {
      proc.logError = errno != 0 ? errno : EIO;
    }
  }
  return proc.logError;
}

// Only an invalid table stops the start. A missing one does not, so callers have to look at the
// table sources for that.
bool ProcStartFailed(const ProcStartReport& report) {
  return report.gainLargeSource == ProcTableSource::invalid || report.gainSmallSource == ProcTableSource::invalid;
}

std::vector<std::string> ProcStartLines(const Processor& proc) {
  const ProcStartReport& r = proc.report;
  std::vector<std::string> lines;
  if (r.controlState != CSVfileState::ok && r.controlState != CSVfileState::absent) {
    lines.push_back(ProcControlStartText(proc.control, r.controlState, r.controlError));
  }
  for (const std::string* t : {&r.gainLargeSkipped, &r.gainSmallSkipped}) {
    if (!t->empty()) lines.push_back(*t);
  }
  return lines;
}

std::string ProcControlStartText(const ProcControl& c, CSVfileState state, int error) {
  return c.path + " " + CSVstateText(state, error, kControlFileMaxBytes) +
         ": it is left as it is, and the neutral settings stay in force until it can be read";
}

// The view points into the processor's own queue: use it before ProcClearEvents or the next block
// changes the entries.
std::span<const ProcEvent> ProcPendingEvents(const Processor& proc) {
  return std::span(proc.control.events.items).first(proc.control.events.count);
}

// Empties the queue but leaves the told marks alone, so remarks already delivered are not raised
// again while their cause persists.
void ProcClearEvents(Processor& proc) {
  proc.control.events.count = 0;
  proc.control.events.dropped = 0;
}

std::string ProcEventText(const Processor& proc, const ProcEvent& e) {
  return ProcControlEventText(proc.control, std::span(proc.fc).first(kNumChannels), e);
}

std::string ProcControlEventText(const ProcControl& c, std::span<const double> fc, const ProcEvent& e) {
  const std::string& file = c.path;
  switch (e.kind) {
    case ProcEventKind::controlUnusable:
      return file + " " + CSVstateText(e.state, e.error, kControlFileMaxBytes) +
             ": not read, the settings in force are kept";
    case ProcEventKind::controlUsableAgain:
      return file + " can be read again: its settings are in force";
    case ProcEventKind::controlUtf16:
      return file + " is UTF-16 text or holds NUL bytes: its lines do not read as written "
             "(save it as plain text)";
    case ProcEventKind::controlCrOnly:
      return file + " ends its lines with carriage returns only: it reads as one line, LR = " +
             std::to_string(e.value) + ", and nothing else (save it with line feeds)";
    case ProcEventKind::lossesInaudible:
      return (c.fromFile ? file + " sets" : std::string("the settings given set")) +
             " hearing losses, but with LR = 0 and RFS = 0 they change nothing: set LR or RFS to 1 to hear them";
    // The only kind that needs more than a fixed sentence; its text is put together from the note
    // below.
    case ProcEventKind::controlLine:
      break;
  }
  const std::string head = file + ": line " + std::to_string(e.line) + " " + shown(e);
  const std::string name = settingName(fc, e.line);
  const std::string value = std::to_string(e.value) + (e.line > 2 ? " dB" : "");
  switch (e.note) {
    case CSVnote::noValue:
      return head + " has no value after \"=\": " + name + " stays " + value +
             " (a line counts by its position, so the lines below it keep their places)";
    case CSVnote::noNumber:
      return head + " holds no number: " + name + " reads as 0" +
             (e.line <= 2 ? " (off; only a number other than 0 switches it on)" : " dB");
    case CSVnote::trailingText:
      return head + ": " + name + " reads as " + value + " (only the digits up to the first other character count)";
    case CSVnote::outOfRange:
      return head + ": " + name + " reads as " + value +
             (e.line > 2 ? " (losses are 0 to 57 dB)" : " (the largest whole number there is)");
    case CSVnote::none:
      break;
  }
  return head;
}

std::string ProcSaturationText(const Processor& proc) {
  if (proc.saturatedSamples == 0) {
    return {};
  }
  // The lower bound of 1 keeps the divisor from being zero. With 5 of 3200 samples, "%.3g" gives
  // 0.156.
  const double percent = 100.0 * static_cast<double>(proc.saturatedSamples) /
                         static_cast<double>(std::max<std::uint64_t>(proc.outputSamples, 1));
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.3g", percent);
  return std::to_string(proc.saturatedSamples) + " of " + std::to_string(proc.outputSamples) +
         " output samples (" + pct + " %) were clipped to the 16-bit range";
}

// Gain that moves input of the given full scale onto the model's level axis. At the model's own
// 87.3 dB it is 1 and ProcProcessWith skips the scaling; 20 dB more, 107.3, gives 10.
double ProcFullScaleGain(double fullScaleDb) {
  return std::pow(10.0, (fullScaleDb - kProcModelFullScaleDb) / 20.0);
}

namespace {
const char* const kFullScaleRange =
    "the full scale of the input is given in dB SPL, from 40 to 140 (87.3: the model's own scale)";
}  // namespace

std::string ProcFullScaleRefusal(double db) {
  // Tested first because both range comparisons are false for a NaN, which would otherwise be
  // accepted.
  if (!std::isfinite(db)) {
    return std::string("is not a finite number: ") + kFullScaleRange;
  }
  if (db < kProcFullScaleMinDb || db > kProcFullScaleMaxDb) {
    return std::string("is out of range: ") + kFullScaleRange;
  }
  return {};
}

// Returns an empty string and sets `db` on success; otherwise returns the reason and leaves `db`
// as it was.
std::string ProcFullScaleParse(std::string_view text, double& db) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const std::string quoted = "\"" + std::string(text) + "\" ";
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the number to reach the end of the text refuses "87.3dB". This comes before the
  // range test, so 1e999 is out of range but "1e999x" is not a number.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return quoted + "is not a number: " + kFullScaleRange;
  }
  if (ec == std::errc::result_out_of_range) {
    return quoted + "is out of range: " + kFullScaleRange;
  }
  // from_chars also accepts "inf" and "nan", so the parsed value still needs this test.
  if (std::string why = ProcFullScaleRefusal(value); !why.empty()) {
    return quoted + why;
  }
  db = value;
  return {};
}

// Same contract as ProcFullScaleParse, for a whole number from 1 to kProcMaxThreads. "0" and "15"
// are out of range, while "4.0" and "-1" are no whole numbers, since an unsigned from_chars stops
// at the point and takes no minus sign.
std::string ProcThreadsParse(std::string_view text, std::size_t& threads) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const std::string range = "1 to " + std::to_string(kProcMaxThreads) + " threads";
  const std::string quoted = "\"" + std::string(text) + "\" ";
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return quoted + "is not a whole number: " + range;
  }
  if (ec == std::errc::result_out_of_range || value < 1 || value > kProcMaxThreads) {
    return quoted + "is out of range: " + range;
  }
  threads = static_cast<std::size_t>(value);
  return {};
}

// Takes its counts as arguments, unlike ProcSaturationText, and returns an empty string when
// nothing was clipped.
std::string ProcInputClipText(std::uint64_t clipped, std::uint64_t total) {
  if (clipped == 0) {
    return {};
  }
  const double percent = 100.0 * static_cast<double>(clipped) / static_cast<double>(std::max<std::uint64_t>(total, 1));
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.3g", percent);
  return std::to_string(clipped) + " of " + std::to_string(total) + " input samples processed (" + pct +
         " %) were clipped to the 16-bit range by the full-scale gain";
}

// Gives up what ProcInitiate set up, so the processor needs ProcInitiate again before another
// block. Call ProcCloseLog first if write errors matter: the reset here reports none.
void ProcDestroy(Processor& proc) {
  proc.outputFile.reset();
  proc.gainLarge.reset();
  proc.gainSmall.reset();
  proc.fastChain.reset();
  for (PGC& pgc : proc.pgc) {
    PGCdestroy(pgc);
  }
  for (HPAC& hpac : proc.hpac) {
    HPACdestroy(hpac);
  }
}
