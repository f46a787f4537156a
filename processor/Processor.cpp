#include "processor/Processor.h"

#include <algorithm>
#include <cmath>

#include "common/SampleFormat.h"
#include "processor/CSVio.h"

namespace {

constexpr const char* kControlFile = "control.csv";
constexpr const char* kOutputFile = "output.csv";
constexpr const char* kGainLargeFile = "gainLarge.csv";
constexpr const char* kGainSmallFile = "gainSmall.csv";
constexpr double kSmallTableBelowHz = 500.0;

double erbNumber(double f) { return 21.4 * std::log10(0.00437 * f + 1.0); }

// Reads the table the caller named, if any; otherwise looks in the working directory first,
// then in the installed data folder.
ProcTableSource loadGainTable(const std::string& installedDir, const std::string& named,
                              const char* name, GainMatrix& m, std::string& pathRead) {
  if (!named.empty()) {
    pathRead = named;
    return CSVreadDouble(named.c_str(), m) ? ProcTableSource::named : ProcTableSource::missing;
  }
  if (CSVreadDouble(name, m)) {
    pathRead = name;
    return ProcTableSource::workingDirectory;
  }
  if (!installedDir.empty()) {
    const std::string path = installedDir + "/" + name;
    if (CSVreadDouble(path.c_str(), m)) {
      pathRead = path;
      return ProcTableSource::installed;
    }
  }
  pathRead.clear();
  return ProcTableSource::missing;
}

}  // namespace

std::int16_t ProcOutputSample(double v) { return SampleSaturateTruncate(v); }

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
  proc.logText.assign(n * 8, '\0');
}

void ProcInitiate(Processor& proc) {
  proc.settings = Settings{};
  proc.applied = Settings{};
  proc.report = ProcStartReport{};
  proc.simd = SimdPathFromEnvironment(&proc.report.simdRequestIgnored);
  ProcComputeFc(proc, 100.0, 8000.0);
  ProcAllocateMemory(proc);

  if (proc.writeOutputLog) {
    proc.outputFile.reset(std::fopen(kOutputFile, "w"));
  }
  proc.report.outputLogOpen = proc.outputFile != nullptr || !proc.writeOutputLog;

  if (!proc.readControlFile) {
    proc.report.controlFileReady = true;  // nothing to warn about: the caller brings the settings
  } else if (std::FILE* control = std::fopen(kControlFile, "r"); control != nullptr) {
    std::fclose(control);
    proc.report.controlFileReady = true;
  } else {
    proc.report.controlFileCreated =
        CSVwriteDefaultControl(kControlFile, std::span(proc.fc).first(kNumChannels));
    proc.report.controlFileReady = proc.report.controlFileCreated;
  }

  proc.report.gainLargeSource =
      loadGainTable(proc.installedDataDir, proc.gainLargeFile, kGainLargeFile, *proc.gainLarge, proc.report.gainLargePath);
  proc.report.gainSmallSource =
      loadGainTable(proc.installedDataDir, proc.gainSmallFile, kGainSmallFile, *proc.gainSmall, proc.report.gainSmallPath);

  // The gammachirp filters first: the compensation filters are placed relative to their peaks.
  for (std::size_t k = 0; k < kNumFilters; ++k) {
    PGCinitiate(proc.pgc[k], proc.fc[k]);
  }
  for (std::size_t i = 0; i < kNumChannels; ++i) {
    const GainMatrix& matrix = proc.fc[i] >= kSmallTableBelowHz ? *proc.gainLarge : *proc.gainSmall;
    HPACinitiate(proc.hpac[i], matrix, proc.pgc[i].fp, proc.pgc[i + 1].fp);
  }
}

void ProcRunChain(Processor& proc, const Settings& settings, std::span<const std::int16_t> samples,
                  bool forced) {
  for (std::size_t i = 0; i < kNumChannels; ++i) {
    PGC& own = proc.pgc[i];
    PGC& next = proc.pgc[i + 1];
    if (i == 0) {
      PGCfiltering(own, samples);
    }
    PGCfiltering(next, samples);
    const std::int32_t hl = settings.HL[i];
    const std::int32_t hlLev = SettingsLevelLoss(settings, static_cast<int>(i));
    if (!forced) {
      HPACsetHL(proc.hpac[i], hl, hlLev, settings.RFS);
    } else {
      HPACsetHL(proc.hpac[i], -1, -1, settings.RFS);
      proc.hpac[i].HL = hl;
      proc.hpac[i].HLlev = hlLev;
    }
    // The next channel's analysis output is the level source; channel i+1 overwrites it only in
    // its own compensation step, after this one.
    HPACfiltering(proc.hpac[i], own.out, next.out, settings.LR, settings.RFS);
    PGCsaveBuffers(own);
    PGCsynthFiltering(own, own.out, proc.accumulator);
    PGCreloadBuffers(own);
  }
}

int ProcPollControl(Processor& proc) {
  if (!proc.readControlFile) {
    return 0;
  }
  return CSVreadInt(kControlFile, proc.settings);
}

void ProcProcess(Processor& proc, std::span<std::int16_t> samples) {
  ProcPollControl(proc);
  ProcProcessWith(proc, proc.settings, samples);
}

void ProcProcessWith(Processor& proc, const Settings& settings, std::span<std::int16_t> samples) {
  Settings confined = settings;
  for (std::int32_t& hl : confined.HL) {
    hl = std::clamp<std::int32_t>(hl, 0, kMaxHearingLoss);
  }
  const bool forced = SettingsForceRedesign(proc.applied, confined);
  proc.applied = confined;
  std::fill(proc.accumulator.begin(), proc.accumulator.end(), 0.0);
  const bool ranFast = proc.simd != SimdPath::scalar && SimdPathAvailable(proc.simd) &&
                       proc.fastChain != nullptr &&
                       ProcFastChainRun(*proc.fastChain, proc, proc.simd, confined, samples, forced);
  if (!ranFast) {
    ProcRunChain(proc, confined, samples, forced);
  }

  for (std::size_t n = 0; n < samples.size(); ++n) {
    samples[n] = ProcOutputSample(proc.accumulator[n]);
  }
  if (proc.outputFile) {
    const std::size_t bytes = CSVformatSamples(samples, proc.logText);
    std::fwrite(proc.logText.data(), 1, bytes, proc.outputFile.get());
  }
}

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
