// dunmorel-figure-data: computes the data behind the figures in docs/ and writes it as CSV
// files into the folder named on the command line. docs/make_figures.py runs it and draws the
// figures; nothing here draws.
//
//   gammachirp_responses.csv   magnitude (dB) of the 26 analysis filters on a log grid
//   gammachirp_filters.csv     centre, peak and bandwidth of each, and the measured peak
//   compensation_levels.csv    signal-path compensation filter of one channel at 7 levels
//   compensation_designs.csv   centre frequency and gain of those 7 designs
//   compensation_channel.csv   the channel, its decimation and decimated sampling rate
//   level_curves.csv           1 kHz tone through the whole processor, 5 settings
//   deviation.csv              heard minus input level of tones over frequency and level, with
//                              the installed tables, neutral and with wider filters
//
// Units: frequencies in Hz, magnitudes and levels in dB; dBFS is re the RMS of a full-scale
// (peak 32767) sine. Runs the processor in a temporary working directory of its own, so the
// caller's control.csv, gain tables and output.csv are never touched.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "calibration/CalModel.h"
#include "calibration/CalSignals.h"
#include "common/Globals.h"
#include "compensation/HPAC.h"
#include "engine/DataFiles.h"
#include "processor/CSVio.h"
#include "gammachirp/PGC.h"
#include "processor/Processor.h"

namespace fs = std::filesystem;

namespace {

constexpr double kFullScaleSineRms = 32767.0 / std::numbers::sqrt2;

// One writer per output file; the constructor throws when the file cannot be created, so a
// half-written data set is never taken for a whole one.
class CsvFile {
 public:
  explicit CsvFile(const fs::path& path) : path_(path), f_(std::fopen(path.c_str(), "w")) {
    if (f_ == nullptr) {
      throw std::runtime_error("cannot create " + path.string());
    }
  }
  ~CsvFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  std::FILE* get() const { return f_; }
  // Flushes and closes; reports a write that failed (a full disk) as an error.
  void close() {
    const bool failed = std::ferror(f_) != 0;
    const bool closeFailed = std::fclose(f_) != 0;
    f_ = nullptr;
    if (failed || closeFailed) {
      throw std::runtime_error("cannot write " + path_.string());
    }
  }

 private:
  fs::path path_;
  std::FILE* f_;
};

// A number for the CSV: %.10g, or "nan" for a level of silence (log of 0).
void putNumber(std::FILE* f, double v, const char* sep) {
  if (std::isfinite(v)) {
    std::fprintf(f, "%.10g%s", v, sep);
  } else {
    std::fprintf(f, "nan%s", sep);
  }
}

std::vector<double> logGrid(double lo, double hi, int points) {
  std::vector<double> f(static_cast<std::size_t>(points));
  const double step = std::log(hi / lo) / (points - 1);
  for (int i = 0; i < points; ++i) {
    f[static_cast<std::size_t>(i)] = lo * std::exp(step * i);
  }
  f.back() = hi;
  return f;
}

// |sum h[n] e^(-j 2 pi f n T)|: the filter's frequency response, exact at any f as long as h
// has decayed to nothing by its end. The phasor is advanced by multiplication; over the few
// ten thousand samples used here its rounding stays far below the plotted resolution.
double dtftMagnitude(const std::vector<double>& h, double f, double T) {
  const double w = 2.0 * std::numbers::pi * f * T;
  const std::complex<double> step = std::polar(1.0, -w);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  for (double v : h) {
    sum += v * phasor;
    phasor *= step;
  }
  return std::abs(sum);
}

double toDb(double magnitude) { return 20.0 * std::log10(magnitude); }

// a) The 26 passive gammachirp analysis filters, designed as the processor designs them: the
// impulse response of each over several blocks, then its magnitude on a log grid.
void writeGammachirpResponses(const fs::path& dir) {
  constexpr int kBlocks = 8;            // 0.5 s: even the 100 Hz filter has long decayed
  constexpr std::int16_t kImpulse = 10000;
  constexpr int kGridPoints = 600;
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);

  auto proc = std::make_unique<Processor>();
  ProcComputeFc(*proc, 100.0, 8000.0);
  const std::vector<double> grid = logGrid(50.0, 16000.0, kGridPoints);

  std::vector<std::vector<double>> dbColumns(kNumFilters);
  CsvFile filters(dir / "gammachirp_filters.csv");
  std::fprintf(filters.get(), "filter,fc_hz,fp_hz,bw_hz,measured_peak_hz,peak_db\n");

  std::vector<std::int16_t> block(n);
  std::vector<double> h(n * kBlocks);
  for (int k = 0; k < kNumFilters; ++k) {
    PGC pgc;
    PGCinitiate(pgc, proc->fc[static_cast<std::size_t>(k)]);
    for (int b = 0; b < kBlocks; ++b) {
      std::fill(block.begin(), block.end(), std::int16_t{0});
      if (b == 0) block[0] = kImpulse;
      PGCfiltering(pgc, block);
      for (std::size_t i = 0; i < n; ++i) {
        h[static_cast<std::size_t>(b) * n + i] = pgc.out[i] / kImpulse;
      }
    }
    std::vector<double>& db = dbColumns[static_cast<std::size_t>(k)];
    db.resize(grid.size());
    std::size_t best = 0;
    for (std::size_t g = 0; g < grid.size(); ++g) {
      db[g] = toDb(dtftMagnitude(h, grid[g], CTS));
      if (db[g] > db[best]) best = g;
    }
    // The peak itself, found on a fine grid between the neighbours of the coarse maximum.
    const double lo = grid[best == 0 ? 0 : best - 1];
    const double hi = grid[std::min(best + 1, grid.size() - 1)];
    double peakHz = grid[best];
    double peakDb = db[best];
    constexpr int kFine = 400;
    for (int i = 0; i <= kFine; ++i) {
      const double f = lo + (hi - lo) * i / kFine;
      const double v = toDb(dtftMagnitude(h, f, CTS));
      if (v > peakDb) {
        peakDb = v;
        peakHz = f;
      }
    }
    std::fprintf(filters.get(), "%d,", k);
    putNumber(filters.get(), pgc.fr, ",");
    putNumber(filters.get(), pgc.fp, ",");
    putNumber(filters.get(), pgc.bw, ",");
    putNumber(filters.get(), peakHz, ",");
    putNumber(filters.get(), peakDb, "\n");
    PGCdestroy(pgc);
  }
  filters.close();

  CsvFile out(dir / "gammachirp_responses.csv");
  std::fprintf(out.get(), "freq_hz");
  for (int k = 0; k < kNumFilters; ++k) std::fprintf(out.get(), ",filter_%d_db", k);
  std::fprintf(out.get(), "\n");
  for (std::size_t g = 0; g < grid.size(); ++g) {
    putNumber(out.get(), grid[g], "");
    for (int k = 0; k < kNumFilters; ++k) {
      std::fprintf(out.get(), ",");
      putNumber(out.get(), dbColumns[static_cast<std::size_t>(k)][g], "");
    }
    std::fprintf(out.get(), "\n");
  }
  out.close();
}

// b) The signal-path compensation filter of one channel at a few levels: B(z)/A(z) of the four
// sections of the level's design, times its gain, on the unit circle of the decimated rate.
double compensationMagnitude(const HPAC& hpac, int level, double f) {
  const auto base = static_cast<std::size_t>(kHPACcoeffsPerDesign * level);
  const std::complex<double> zInv = std::polar(1.0, -2.0 * std::numbers::pi * f * hpac.decTs);
  const std::complex<double> zInv2 = zInv * zInv;
  std::complex<double> h = 1.0;
  for (std::size_t k = 0; k < kHPACsections; ++k) {
    const double b1 = hpac.numTable[base + 2 * k];
    const double b2 = hpac.numTable[base + 2 * k + 1];
    const double a1 = hpac.denTable[base + 2 * k];
    const double a2 = hpac.denTable[base + 2 * k + 1];
    h *= (1.0 + b1 * zInv + b2 * zInv2) / (1.0 + a1 * zInv + a2 * zInv2);
  }
  return std::abs(h) * hpac.gainTable[static_cast<std::size_t>(level)];
}

void writeCompensationLevels(const fs::path& dir, int channel) {
  constexpr std::array<int, 7> kLevels{0, 20, 40, 60, 80, 100, 120};
  constexpr int kGridPoints = 800;

  auto proc = std::make_unique<Processor>();
  ProcComputeFc(*proc, 100.0, 8000.0);
  PGC own;
  PGC next;
  PGCinitiate(own, proc->fc[static_cast<std::size_t>(channel)]);
  PGCinitiate(next, proc->fc[static_cast<std::size_t>(channel + 1)]);
  auto unitGains = std::make_unique<GainMatrix>();
  for (auto& row : *unitGains) row.fill(1.0);
  HPAC hpac;
  HPACinitiate(hpac, *unitGains, own.fp, next.fp);

  const double nyquist = 0.5 / hpac.decTs;
  {
    CsvFile info(dir / "compensation_channel.csv");
    std::fprintf(info.get(), "channel,fc_hz,fp_hz,dec_factor,dec_rate_hz\n%d,", channel);
    putNumber(info.get(), own.fr, ",");
    putNumber(info.get(), own.fp, ",");
    std::fprintf(info.get(), "%d,", hpac.decFactor);
    putNumber(info.get(), 1.0 / hpac.decTs, "\n");
    info.close();
  }
  {
    CsvFile designs(dir / "compensation_designs.csv");
    std::fprintf(designs.get(), "level_db,centre_hz,gain\n");
    for (int level : kLevels) {
      // The centre each design is normalised at, as the design tables place it.
      const double centre = (level * 0.0109 + 0.466) * hpac.fp;
      std::fprintf(designs.get(), "%d,", level);
      putNumber(designs.get(), centre, ",");
      putNumber(designs.get(), hpac.gainTable[static_cast<std::size_t>(level)], "\n");
    }
    designs.close();
  }
  CsvFile out(dir / "compensation_levels.csv");
  std::fprintf(out.get(), "freq_hz");
  for (int level : kLevels) std::fprintf(out.get(), ",L%d_db", level);
  std::fprintf(out.get(), "\n");
  for (int g = 1; g <= kGridPoints; ++g) {
    const double f = nyquist * g / kGridPoints;
    putNumber(out.get(), f, "");
    for (int level : kLevels) {
      std::fprintf(out.get(), ",");
      putNumber(out.get(), toDb(compensationMagnitude(hpac, level, f)), "");
    }
    std::fprintf(out.get(), "\n");
  }
  out.close();
  HPACdestroy(hpac);
  PGCdestroy(own);
  PGCdestroy(next);
}

// A working directory of our own for the processor, removed again on the way out; the
// previous working directory is restored first.
class TempWorkDir {
 public:
  TempWorkDir() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "dunmorel-figures-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary working directory");
    }
    path_ = pattern;
    fs::current_path(path_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

 private:
  fs::path previous_;
  fs::path path_;
};

// The installed (calibrated) tables, which the figures show the simulator with.
void loadInstalledTables(GainMatrix& small, GainMatrix& large) {
  const std::string dir = EngineInstalledDataDir();
  if (!CSVreadGainTable((dir + "/gainSmall.csv").c_str(), small).valid ||
      !CSVreadGainTable((dir + "/gainLarge.csv").c_str(), large).valid) {
    throw std::runtime_error("no installed gain tables in " + dir);
  }
}

struct Setting {
  const char* name;
  std::int32_t lr;
  std::int32_t rfs;
  std::int32_t hl;  // the same hearing loss in every channel, dB
  bool unitTables = false;
};

void writeControl(const Processor& proc, const Setting& s) {
  CsvFile f("control.csv");
  std::fprintf(f.get(), "LR = %d\nRFS = %d\n", s.lr, s.rfs);
  for (int i = 0; i < kNumChannels; ++i) {
    std::fprintf(f.get(), "%d Hz = %d\n", static_cast<int>(proc.fc[static_cast<std::size_t>(i)]), s.hl);
  }
  f.close();
}

double rmsDbfs(const double* x, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += x[i] * x[i];
  return toDb(std::sqrt(sum / static_cast<double>(count)) / kFullScaleSineRms);
}

// c) A 1 kHz tone through the whole processor, one fresh processor per input level, with the
// installed tables for four settings and with unit tables for the neutral one. The output is measured once the onset and the synthesis lag
// are well past. Also kept: the input's own level after 16-bit rounding (it departs from the
// nominal one at the bottom of the range) and the level before the 16-bit output stage, whose
// truncation toward zero silences an output that stays below one unit. Input levels in 1 dB
// steps, so that the onset of a recruiting ear's output can be read to the dB.
void writeLevelCurves(const fs::path& dir) {
  constexpr double kToneHz = 1000.0;
  constexpr int kBlocks = 12;         // 0.77 s
  constexpr int kFirstMeasured = 4;   // from 0.26 s on
  const std::array<Setting, 5> settings{{
      {"neutral unit tables", 0, 0, 0, true},
      {"neutral", 0, 0, 0},
      {"LR=1 HL=30", 1, 0, 30},
      {"LR=1 HL=50", 1, 0, 50},
      {"RFS=1 HL=40", 0, 1, 40},
  }};
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  const std::size_t measuredFrom = static_cast<std::size_t>(kFirstMeasured) * n;
  const std::size_t total = static_cast<std::size_t>(kBlocks) * n;

  const fs::path outPath = fs::absolute(dir / "level_curves.csv");
  CsvFile out(outPath);
  std::fprintf(out.get(),
               "setting,input_dbfs_nominal,input_dbfs,output_dbfs,unquantised_dbfs\n");

  const std::string installed = EngineInstalledDataDir();
  TempWorkDir work;

  auto proc = std::make_unique<Processor>();
  ProcComputeFc(*proc, 100.0, 8000.0);

  std::vector<double> input(total);
  std::vector<double> output(total);
  std::vector<double> unquantised(total);
  std::vector<std::int16_t> block(n);
  for (const Setting& s : settings) {
    writeControl(*proc, s);
    const std::string tables = s.unitTables ? installed + "/unity" : installed;
    for (int dbfs = -90; dbfs <= 0; ++dbfs) {
      const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
      proc = std::make_unique<Processor>();
      proc->writeOutputLog = false;
      proc->gainLargeFile = tables + "/gainLarge.csv";
      proc->gainSmallFile = tables + "/gainSmall.csv";
      ProcInitiate(*proc);
      if (proc->report.gainLargeSource != ProcTableSource::named ||
          proc->report.gainSmallSource != ProcTableSource::named) {
        throw std::runtime_error("no gain tables in " + tables);
      }
      for (int b = 0; b < kBlocks; ++b) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t m = static_cast<std::size_t>(b) * n + i;
          const double x = std::round(amplitude * std::sin(2.0 * std::numbers::pi * kToneHz * m * CTS));
          block[i] = static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
          input[m] = block[i];
        }
        ProcProcess(*proc, block);
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t m = static_cast<std::size_t>(b) * n + i;
          output[m] = block[i];
          unquantised[m] = proc->accumulator[i];
        }
      }
      std::fprintf(out.get(), "%s,%d,", s.name, dbfs);
      putNumber(out.get(), rmsDbfs(input.data() + measuredFrom, total - measuredFrom), ",");
      putNumber(out.get(), rmsDbfs(output.data() + measuredFrom, total - measuredFrom), ",");
      putNumber(out.get(), rmsDbfs(unquantised.data() + measuredFrom, total - measuredFrom), "\n");
      ProcDestroy(*proc);
    }
  }
  out.close();
}

// d) Heard minus input level (dB) of tones on a grid of frequency (sixth octaves, 200 Hz to
// 8 kHz) and level (20 to 95 dB re one unit RMS, 5 dB steps) with the installed tables: neutral, and
// with wider filters (RFS 1) at 20 and 40 dB of loss, measured as the calibration's tests
// measure (the device output, queue volume included, after the onset).
void writeDeviation(const fs::path& dir) {
  GainMatrix small{};
  GainMatrix large{};
  loadInstalledTables(small, large);
  CsvFile out(dir / "deviation.csv");
  std::fprintf(out.get(), "rfs,hl,freq_hz,level_db,deviation_db\n");
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  const std::array<std::array<int, 2>, 3> settings{{{0, 0}, {1, 20}, {1, 40}}};
  for (const auto& [rfs, hl] : settings) {
    const Settings settings = CalSettings(rfs, hl);
    for (int k = 0; k <= 32; ++k) {
      const double hz = std::min(8000.0, 200.0 * std::pow(2.0, k / 6.0));
      for (int step = 0; step <= 15; ++step) {
        const double level = 20.0 + 5.0 * step;
        CalSignal s;
        s.samples = CalTone(hz, level, 4 * n);
        s.first = 2 * n;
        s.count = 2 * n;
        const std::vector<std::int16_t> heard = CalDeviceOutput(s, small, large, settings);
        const double d = CalLevelDb(heard, s.first, s.count) - CalLevelDb(s.samples, s.first, s.count);
        std::fprintf(out.get(), "%d,%d,", rfs, hl);
        putNumber(out.get(), hz, ",");
        putNumber(out.get(), level, ",");
        putNumber(out.get(), d, "\n");
      }
    }
  }
  out.close();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("usage: dunmorel-figure-data OUTDIR\n"
               "  Writes the CSV data of the figures in docs/ into OUTDIR (created if missing).\n",
               stderr);
    return 2;
  }
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  try {
    const fs::path dir = fs::absolute(argv[1]);
    fs::create_directories(dir);
    writeGammachirpResponses(dir);
    writeCompensationLevels(dir, 12);
    writeLevelCurves(dir);
    writeDeviation(dir);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
