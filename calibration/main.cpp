// dunmorel-calibrate: computes the gain tables gainLarge.csv and gainSmall.csv so that the
// simulator is transparent with neutral settings and with reduced frequency selectivity alone.
//
//   dunmorel-calibrate [--threads N] OUTDIR
//   dunmorel-calibrate [--threads N] [--bound-speech WAV] --bound-models FILE | --bound-check DIR
//
// The second form serves scripts/gain-bound.sh, which measures how close any row 0 could come
// on the tests' own signals (see "The bound" below); it writes no tables.
// Method (see also the README, "Calibration: gain tables and the level scale"):
//   Row 0 (used whenever RFS is off) is fitted to tones from 204 Hz to 6.2 kHz in twelfth-octave
//   steps, and to tones of 250, 500, 1000, 2000 and 4000 Hz (a whole number of samples a
//   period) at four starting phases each, all at 21.875 to 85.625 dB in 1.25 dB steps and
//   86.5 dB; to pink and speech-shaped noise at 35 to 75 dB, and to speech-shaped noise whose
//   level swings by 30 dB at a syllable rate (55 to 70 dB), so that the device output (the
//   queue volume included) has the input's level.
//   Rows 1, 5, .., 57 (used with RFS on, row = the channel's hearing loss) are fitted each to
//   tones from 420 Hz to 4.2 kHz in third-octave steps at 32.5 to 82.5 dB in 10 dB steps and
//   86.5 dB, with RFS 1 and that hearing loss in every channel, starting from row 0; the rows
//   between are interpolated linearly in dB. The training levels and frequencies (for the tones
//   of a whole number of samples a period: the phases) lie between those of the tests, so the
//   tests see the tables generalise.
//   For each signal the processor's output power is a quadratic function of the row's 242
//   entries (calibration/CalModel.h); the row is fitted to all signals at once
//   (calibration/CalFit.h), then every signal is run through the real output path with the
//   fitted tables, the targets are corrected by the difference to the model (the 16-bit output
//   stage), and the row is fitted again.
//   Each signal carries the deviation it may have (1.5 dB at 1 kHz, 2 dB over 250..4000 Hz and
//   for noise, 2.8 dB up to 5.3 kHz, where 3 dB is allowed, 6 dB beyond, 0.2 dB for the
//   syllabic noise): the near-minimax term of the fit counts
//   deviations in units of it, so the tables spend their freedom where the bound is tight
//   instead of balancing 1 kHz against 5 kHz. The fit is run twice, the second time with a
//   steeper near-minimax term from the first result (calibration/CalFit.cpp).
// Deterministic: the signals are computed, each model and check runs on records of its own, the
// results are combined in a fixed order on one thread, and the gains are written with six
// significant digits. The number of threads changes only the run time.
// Run time: about 7.7 CPU-minutes, 100 s with 6 threads (see README).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calibration/CalFit.h"
#include "calibration/CalModel.h"
#include "calibration/CalSignals.h"
#include "platform/AudioFile.h"
#include "processor/CSVio.h"

namespace {

constexpr const char* kProgram = "dunmorel-calibrate";
constexpr std::size_t kN = kBlockSamples;
constexpr int kChecksNeutral = 1;  // rounds of correction by the real output path
constexpr int kChecksWide = 1;
constexpr int kRowStep = 4;  // rows 1, 5, .., 57 are fitted (57 = 1 + 14 kRowStep)

struct Job {
  CalSignal signal;
  double hz = 0.0;     // 0 for noise
  double levelDb = 0.0;
  double aimDb = 2.0;  // the deviation allowed for this kind of signal
  bool core = false;   // a tone of the range the worst deviation is reported for
};

// Runs f(i) for i = 0..count-1 on `threads` threads; every f writes only its own result.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1U, threads); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) f(i);
    });
  }
  for (auto& t : pool) t.join();
}

Job ToneJob(double hz, double levelDb, double weight, double phase = 0.0) {
  Job j;
  j.hz = hz;
  j.levelDb = levelDb;
  j.signal.samples = CalTone(hz, levelDb, 4 * kN, phase);
  j.signal.first = 2 * kN;  // the onset and the synthesis lag are past
  j.signal.count = 2 * kN;
  j.signal.weight = weight;
  return j;
}

Job NoiseJob(CalNoiseShape shape, double levelDb, double weight, std::uint64_t seed) {
  Job j;
  j.levelDb = levelDb;
  // Two periods after an onset of one: a whole period measured, whatever the delay.
  j.signal.samples = CalNoise(shape, levelDb, 2 * kCalNoisePeriod + 2 * kN, seed);
  j.signal.first = 2 * kN + kCalNoisePeriod / 2;
  j.signal.count = kCalNoisePeriod;
  j.signal.weight = weight;
  return j;
}

// Tone levels: steps between the levels of the tests, up to 86.5 dB, the loudest sine that
// 16 bits hold unclipped (87.3 dB is full scale). Steps below 86 dB are kept, so that with
// fine steps a level just above 85 dB is trained too: the deviation of tones around 500 Hz
// peaks between 84 and 86.5 dB.
std::vector<double> ToneLevels(double from, double step) {
  std::vector<double> v;
  for (double level = from; level < 86.0; level += step) v.push_back(level);
  v.push_back(86.5);
  return v;
}

// Speech-shaped noise whose level swings by 30 dB at a syllable rate (two swings per noise
// period, 3.9 Hz), scaled to levelDb RMS: a signal that, like running speech, spends its
// loud moments at higher levels than its RMS, so the fit sees where the overall level of speech
// comes from. It is not the bundled speech the tests listen to.
Job SyllabicJob(double levelDb, double weight, double aimDb, std::uint64_t seed) {
  Job j = NoiseJob(CalNoiseShape::speechShaped, levelDb, weight, seed);
  constexpr double kSwingDb = 30.0;
  std::vector<double> v(j.signal.samples.size());
  double power = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i % (kCalNoisePeriod / 2)) /
                         static_cast<double>(kCalNoisePeriod / 2);
    const double envDb = 0.5 * kSwingDb * (std::cos(phase) - 1.0);
    v[i] = static_cast<double>(j.signal.samples[i]) * std::pow(10.0, envDb / 20.0);
    if (i >= j.signal.first && i < j.signal.first + j.signal.count) power += v[i] * v[i];
  }
  const double scale =
      std::pow(10.0, levelDb / 20.0) / std::sqrt(power / static_cast<double>(j.signal.count));
  for (std::size_t i = 0; i < v.size(); ++i) {
    j.signal.samples[i] = static_cast<std::int16_t>(std::clamp(std::round(v[i] * scale), -32768.0, 32767.0));
  }
  j.aimDb = aimDb;
  return j;
}

std::vector<Job> NeutralJobs() {
  std::vector<Job> jobs;
  // Twelfth-octave steps, half a step off the third-octave frequencies of the tests (1000 Hz
  // times 2^(n/3)): the deviation ripples between neighbouring channels (a fifth of an octave
  // apart at the top), and the fit has to see the peaks and dips of that ripple. Levels in
  // 1.25 dB steps, 0.625 dB off the tests' 5 dB grid: at 5 dB steps the entries between two
  // training levels were left to the smoothness terms, and a tone between them (4 kHz at 80 dB)
  // fell 0.8 dB below both; at 2.5 dB steps the 500 Hz tone at 85 dB still rose 0.25 dB above
  // the training levels either side. The weights are halved with the step, so the signals
  // weigh as much against the smoothness terms as before.
  const std::vector<double> levels = ToneLevels(21.875, 1.25);
  for (int m = -28;; ++m) {
    const double hz = 1000.0 * std::pow(2.0, (m + 0.5) / 12.0);
    if (hz < 200.0) continue;
    if (hz > 6300.0) break;
    for (double level : levels) {
      // Weights and bounds: the range a user needs most (250..4000 Hz, 30..85 dB, 2 dB), 1 kHz
      // above all (1.5 dB); up to 5 kHz (3 dB, aimed at 2.8); the rest keeps the tables
      // sensible.
      const bool levels = level >= 27.0 && level <= 88.0;  // 28.125 .. 86.5
      const bool core = hz >= 240.0 && hz <= 4000.0 && levels;
      const bool near = hz <= 5300.0 && levels;
      const bool oneK = std::abs(hz - 1000.0) < 150.0;
      Job j = ToneJob(hz, level, 0.5 * (core ? (oneK ? 4.0 : 1.0) : (near ? 0.5 : 0.1)));
      j.aimDb = core ? (oneK ? 1.5 : 2.0) : (near ? 2.8 : 6.0);
      j.core = core;
      jobs.push_back(std::move(j));
    }
  }
  // Tones of a whole number of samples a period: the audiometric frequencies, which users
  // play. Their level is read at the same few points of every cycle, so what is heard
  // depends on where the cycle starts (4000 Hz, eight samples a period: by up to 0.8 dB), and
  // a tone of exactly 4000 Hz lies up to 0.35 dB below tones 10 Hz either side; the
  // twelfth-octave tones above never show it. Four starting phases each,
  // spread over the cycle and over a quarter of it (the pattern at 4000 Hz repeats every two
  // samples), none of them a phase the tests use; together they weigh as one tone.
  constexpr int kPhases = 4;
  for (double hz : {250.0, 500.0, 1000.0, 2000.0, 4000.0}) {
    const bool oneK = hz == 1000.0;
    for (int k = 0; k < kPhases; ++k) {
      const double phase = (10 * k + 1) * std::numbers::pi / 16.0;  // pi/16 + k (pi/2 + pi/8)
      for (double level : levels) {
        const bool core = level >= 27.0 && level <= 88.0;
        Job j = ToneJob(hz, level, 0.5 * (core ? (oneK ? 4.0 : 1.0) : 0.1) / kPhases, phase);
        j.aimDb = core ? (oneK ? 1.5 : 2.0) : 6.0;
        j.core = core;
        jobs.push_back(std::move(j));
      }
    }
  }
  // Noise up to 75 dB: above that its peaks clip.
  for (double level = 35.0; level <= 75.0; level += 10.0) {
    jobs.push_back(NoiseJob(CalNoiseShape::pink, level, 3.0, 11));
    jobs.push_back(NoiseJob(CalNoiseShape::speechShaped, level, 3.0, 12));
  }
  // Speech-like noise held to 0.2 dB around the level of running speech: the overall level of
  // speech is set by its loud moments, where the 500 Hz region of the tables runs high.
  for (double level : {55.0, 62.5, 70.0}) jobs.push_back(SyllabicJob(level, 3.0, 0.2, 13));
  return jobs;
}

std::vector<Job> WideJobs() {
  std::vector<Job> jobs;
  for (int k = 0; k < 11; ++k) {
    const double hz = 420.0 * std::pow(2.0, k / 3.0);
    for (double level : ToneLevels(32.5, 10.0)) {
      const bool core = hz <= 4200.0 && level <= 88.0;
      Job j = ToneJob(hz, level, core ? 1.0 : 0.3);
      j.core = core;
      jobs.push_back(std::move(j));
    }
  }
  return jobs;
}

struct RowResult {
  std::vector<double> db;
  std::vector<double> realDb;  // per job: heard level minus input level, real path
  double worstDb = 0.0;  // largest |deviation| of the real path over the core signals
};

// Fits one row for the signals `jobs` with the hearing loss hl in every channel; `tables` holds
// the current tables, whose row `row` is replaced by the result.
RowResult FitRow(const std::vector<Job>& jobs, int row, const Settings& settings, GainMatrix& small,
                 GainMatrix& large, std::vector<double> startDb, int checks, unsigned threads) {
  std::vector<CalResponse> responses(jobs.size());
  ParallelFor(jobs.size(), threads, [&](std::size_t i) {
    responses[i] = CalModelResponse(jobs[i].signal, settings);
  });
  std::vector<CalFitItem> items(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    items[i].response = &responses[i];
    items[i].weight = jobs[i].signal.weight;
    items[i].aimDb = jobs[i].aimDb;
  }
  RowResult result;
  result.db = std::move(startDb);
  const auto r = static_cast<std::size_t>(row);
  for (int round = 0; round <= checks; ++round) {
    result.db = CalFitRow(items, result.db);
    for (std::size_t L = 0; L < kNumLevels; ++L) {
      small[r][L] = std::pow(10.0, result.db[L] / 20.0);
      large[r][L] = std::pow(10.0, result.db[kNumLevels + L] / 20.0);
    }
    // The real path with these tables, rounded as they will be written.
    GainMatrix s = small;
    GainMatrix l = large;
    for (std::size_t L = 0; L < kNumLevels; ++L) {
      char text[32];
      std::snprintf(text, sizeof text, "%.6g", s[r][L]);
      s[r][L] = std::atof(text);
      std::snprintf(text, sizeof text, "%.6g", l[r][L]);
      l[r][L] = std::atof(text);
    }
    std::vector<double> real(jobs.size());
    ParallelFor(jobs.size(), threads, [&](std::size_t i) {
      const std::vector<std::int16_t> out = CalDeviceOutput(jobs[i].signal, s, l, settings);
      real[i] = CalLevelDb(out, jobs[i].signal.first, jobs[i].signal.count);
    });
    result.worstDb = 0.0;
    result.realDb.clear();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const double inDb = 10.0 * std::log10(responses[i].inputPower);
      const double modelDb = CalDeviationDb(items[i], result.db) - items[i].correctionDb;
      const double realDb = real[i] - inDb;
      if (round < checks) items[i].correctionDb = realDb - modelDb;
      result.realDb.push_back(realDb);
      if (jobs[i].core) result.worstDb = std::max(result.worstDb, std::abs(realDb));
    }
  }
  return result;
}

bool WriteTable(const std::filesystem::path& path, const GainMatrix& m) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (const auto& row : m) {
    for (std::size_t L = 0; L < row.size(); ++L) {
      std::fprintf(f, L + 1 < row.size() ? "%.6g," : "%.6g\n", row[L]);
    }
  }
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

// ---- The bound: the test's own signals --------------------------------------------------------
//
// How close to the input level could any row 0 come on the very signals the tests check? The
// tests' tones (third octaves 250..5000 Hz and 4500 Hz, 30..85 dB, each at the 16 starting
// phases tests/calibration/test_targets.cpp uses) and noises, with the windows the tests measure:
// --bound-models writes their quadratic models, scripts/gain-bound.py fits row 0 to them for
// the smallest largest deviation in units of each signal's bound (a table fitted to the test,
// never shipped), and --bound-check measures a pair of tables on the real output path the same
// way. The renderer aligns its output with the input by dropping the first EngineDelayFrames
// (half a block), so the tests' window [first, first + count) of the aligned output is
// [first + N/2, first + N/2 + count) of what the device receives.

struct BoundJob {
  CalSignal signal;  // the window in the device's timing
  double hz = 0.0;   // 0: pink noise, -1: speech-shaped noise
  double levelDb = 0.0;
  int phase = 0;
  double aimDb = 2.0;
  double inDb = 0.0;  // the input's level over the tests' window
};

// A sound file as the stream the simulator plays (32000 Hz, 16-bit, mono); empty if unreadable.
std::vector<std::int16_t> ReadStream(const char* path) {
  AudioFile file;
  std::string reason;
  std::vector<std::int16_t> samples;
  if (AudioFileOpen(path, file, reason) != 0) return samples;
  std::vector<std::int16_t> block(kN);
  for (;;) {
    std::uint32_t frames = kN;
    std::uint32_t bytes = 0;
    if (AudioFileReadFrames(file, static_cast<std::int64_t>(samples.size()), &frames, block.data(),
                            &bytes) != 0) {
      return {};
    }
    samples.insert(samples.end(), block.begin(), block.begin() + frames);
    if (frames < kN) break;
  }
  AudioFileClose(file);
  return samples;
}

// The tests' signals; with `speech` (the bundled speech file) that too, whole, as the tests
// measure it: its overall level within 0.6 dB.
std::vector<BoundJob> BoundJobs(const std::vector<std::int16_t>& speech) {
  std::vector<BoundJob> jobs;
  const std::size_t delay = kN / 2;
  auto add = [&](BoundJob j, std::size_t first, std::size_t count) {
    j.inDb = CalLevelDb(j.signal.samples, first, count);
    j.signal.first = first + delay;
    j.signal.count = count;
    jobs.push_back(std::move(j));
  };
  for (double hz : {250.0, 315.0, 400.0, 500.0, 630.0, 800.0, 1000.0, 1250.0, 1600.0, 2000.0,
                    2500.0, 3150.0, 4000.0, 4500.0, 5000.0}) {
    for (int level = 30; level <= 85; level += 5) {
      for (int k = 0; k < kCalCheckPhases; ++k) {
        BoundJob j;
        j.hz = hz;
        j.levelDb = level;
        j.phase = k;
        j.aimDb = hz == 1000.0 ? 1.5 : (hz > 4000.0 ? 3.0 : 2.0);
        j.signal.samples = CalTone(hz, level, 6 * kN, CalCheckPhase(k));
        add(std::move(j), 3 * kN, 2 * kN);
      }
    }
  }
  for (CalNoiseShape shape : {CalNoiseShape::pink, CalNoiseShape::speechShaped}) {
    for (double level : {40.0, 60.0, 80.0}) {
      BoundJob j;
      j.hz = shape == CalNoiseShape::pink ? 0.0 : -1.0;
      j.levelDb = level;
      j.signal.samples = CalNoise(shape, level, 2 * kCalNoisePeriod + 2 * kN, 77);
      add(std::move(j), 2 * kN + kCalNoisePeriod / 2, kCalNoisePeriod);
    }
  }
  if (!speech.empty()) {
    // The renderer pads the last block with silence and flushes the delay with silent blocks.
    BoundJob j;
    j.hz = -2.0;
    j.aimDb = 0.6;
    j.signal.samples = speech;
    j.signal.samples.resize((speech.size() + delay + kN - 1) / kN * kN, 0);
    add(std::move(j), 0, speech.size());
  }
  return jobs;
}

// Binary, native doubles, per signal: hz, level, phase, aim, input dB, count, K, the K entries,
// the (K + 1)^2 Gram matrix (calibration/CalModel.h).
bool WriteBoundModels(const char* path, const std::vector<std::int16_t>& speech, unsigned threads) {
  const std::vector<BoundJob> jobs = BoundJobs(speech);
  std::vector<CalResponse> responses(jobs.size());
  const Settings settings = CalSettings(0, 0);
  ParallelFor(jobs.size(), threads, [&](std::size_t i) {
    responses[i] = CalModelResponse(jobs[i].signal, settings);
  });
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const CalResponse& r = responses[i];
    std::vector<double> v{jobs[i].hz, jobs[i].levelDb, static_cast<double>(jobs[i].phase),
                          jobs[i].aimDb, jobs[i].inDb, static_cast<double>(r.count),
                          static_cast<double>(r.entries.size())};
    for (int e : r.entries) v.push_back(e);
    v.insert(v.end(), r.gram.begin(), r.gram.end());
    std::fwrite(v.data(), sizeof(double), v.size(), f);
  }
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

// Prints "hz level phase aim deviation" per signal (deviation: heard minus input level, dB, on
// the real output path with the tables in `dir`), then the worst of each group.
bool CheckBound(const std::filesystem::path& dir, const std::vector<std::int16_t>& speech,
                unsigned threads) {
  GainMatrix small;
  GainMatrix large;
  if (!CSVreadGainTable((dir / "gainSmall.csv").c_str(), small).valid ||
      !CSVreadGainTable((dir / "gainLarge.csv").c_str(), large).valid) {
    return false;
  }
  const std::vector<BoundJob> jobs = BoundJobs(speech);
  const Settings settings = CalSettings(0, 0);
  std::vector<double> dev(jobs.size());
  ParallelFor(jobs.size(), threads, [&](std::size_t i) {
    const std::vector<std::int16_t> out = CalDeviceOutput(jobs[i].signal, small, large, settings);
    dev[i] = CalLevelDb(out, jobs[i].signal.first, jobs[i].signal.count) - jobs[i].inDb;
  });
  std::array<double, 5> lo;
  std::array<double, 5> hi;
  lo.fill(HUGE_VAL);
  hi.fill(-HUGE_VAL);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::printf("%g %g %d %g %.4f\n", jobs[i].hz, jobs[i].levelDb, jobs[i].phase, jobs[i].aimDb,
                dev[i]);
    const double hz = jobs[i].hz;
    const int g = hz == -2.0 ? 4 : hz <= 0.0 ? 3 : (hz == 1000.0 ? 1 : (hz > 4000.0 ? 2 : 0));
    lo[static_cast<std::size_t>(g)] = std::min(lo[static_cast<std::size_t>(g)], dev[i]);
    hi[static_cast<std::size_t>(g)] = std::max(hi[static_cast<std::size_t>(g)], dev[i]);
  }
  const char* names[5] = {"tones 250..4000 Hz (not 1 kHz)", "1 kHz", "4500, 5000 Hz", "noise",
                          "speech"};
  for (int g = 0; g < (speech.empty() ? 4 : 5); ++g) {
    const auto u = static_cast<std::size_t>(g);
    std::fprintf(stderr, "%s: %+.2f .. %+.2f dB\n", names[u], lo[u], hi[u]);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const char* outDir = nullptr;
  bool usage = false;
  bool report = false;
  bool neutralOnly = false;
  const char* boundModels = nullptr;
  const char* boundCheck = nullptr;
  const char* boundSpeech = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      const int t = std::atoi(argv[++i]);
      if (t < 1) usage = true;
      threads = static_cast<unsigned>(std::max(t, 1));
    } else if (std::strcmp(argv[i], "--report") == 0) {
      report = true;
    } else if (std::strcmp(argv[i], "--neutral-only") == 0) {
      neutralOnly = true;
    } else if (std::strcmp(argv[i], "--bound-models") == 0 && i + 1 < argc) {
      boundModels = argv[++i];
    } else if (std::strcmp(argv[i], "--bound-check") == 0 && i + 1 < argc) {
      boundCheck = argv[++i];
    } else if (std::strcmp(argv[i], "--bound-speech") == 0 && i + 1 < argc) {
      boundSpeech = argv[++i];
    } else if (outDir == nullptr && argv[i][0] != '-') {
      outDir = argv[i];
    } else {
      usage = true;
    }
  }
  if (!usage && (boundModels != nullptr || boundCheck != nullptr)) {
    CNUMSAMPLESINBUFFER = kBlockSamples;
    CTS = 1.0 / kSampleRate;
    std::vector<std::int16_t> speech;
    if (boundSpeech != nullptr && (speech = ReadStream(boundSpeech)).empty()) {
      std::fprintf(stderr, "%s: %s: cannot read the sound\n", kProgram, boundSpeech);
      return 1;
    }
    if (boundModels != nullptr && !WriteBoundModels(boundModels, speech, threads)) {
      std::fprintf(stderr, "%s: %s: cannot write the models\n", kProgram, boundModels);
      return 1;
    }
    if (boundCheck != nullptr && !CheckBound(boundCheck, speech, threads)) {
      std::fprintf(stderr, "%s: %s: cannot read gainSmall.csv and gainLarge.csv\n", kProgram,
                   boundCheck);
      return 1;
    }
    return 0;
  }
  if (usage || outDir == nullptr) {
    std::fprintf(stderr,
                 "usage: %s [--threads N] OUTDIR\n"
                 "  Computes the calibrated gain tables and writes OUTDIR/gainLarge.csv and\n"
                 "  OUTDIR/gainSmall.csv. The result does not depend on N.\n"
                 "usage: %s [--threads N] [--bound-speech WAV] [--bound-models FILE] [--bound-check DIR]\n"
                 "  The tests' own neutral signals (and the speech WAV): writes their output\n"
                 "  models to FILE (for scripts/gain-bound.py), or measures the tables in DIR\n"
                 "  on them.\n",
                 kProgram, kProgram);
    return 2;
  }
  const std::filesystem::path dir(outDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "%s: %s: cannot create the folder\n", kProgram, outDir);
    return 1;
  }

  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  const auto start = std::chrono::steady_clock::now();
  GainMatrix small;
  GainMatrix large;
  for (auto& row : small) row.fill(1.0);
  for (auto& row : large) row.fill(1.0);

  const RowResult neutral =
      FitRow(NeutralJobs(), 0, CalSettings(0, 0), small, large, std::vector<double>(kCalEntries, 0.0), kChecksNeutral, threads);
  std::fprintf(stderr, "row 0 (RFS off): worst deviation %.2f dB\n", neutral.worstDb);
  if (report) {
    const std::vector<Job> jobs = NeutralJobs();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      std::printf("0 %.1f %.1f %.2f\n", jobs[i].hz, jobs[i].levelDb, neutral.realDb[i]);
    }
  }

  if (neutralOnly) {
    for (std::size_t r = 1; r < kNumHLRows; ++r) {
      small[r] = small[0];
      large[r] = large[0];
    }
  }
  // The rows with RFS on, each fitted from row 0 on a thread of its own: independent of each
  // other, so the order in which they finish does not matter.
  const std::vector<Job> wide = neutralOnly ? std::vector<Job>{} : WideJobs();
  std::vector<RowResult> rows(kNumHLRows);
  std::atomic<int> done{0};
  ParallelFor(neutralOnly ? 0 : (kNumHLRows - 2) / kRowStep + 1, threads, [&](std::size_t i) {
    const int h = kRowStep * static_cast<int>(i) + 1;
    GainMatrix s = small;
    GainMatrix l = large;
    rows[static_cast<std::size_t>(h)] = FitRow(wide, h, CalSettings(1, h), s, l, neutral.db, kChecksWide, 1);
    const int d = ++done;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\rrows 1..57 (RFS on): %2d of %d fitted   [%.0f s]", d,
                 (kNumHLRows - 2) / kRowStep + 1, seconds);
  });
  std::fputc('\n', stderr);
  // The rows between: interpolated linearly in dB between the fitted ones. The bandwidth grows
  // by 2.3 % per dB of loss, so rows a few dB apart differ little and smoothly.
  for (int h = 2; h < kNumHLRows - 1 && !neutralOnly; ++h) {
    const int lo = 1 + (h - 1) / kRowStep * kRowStep;
    if (lo == h) continue;
    const int hi = lo + kRowStep;
    const double t = static_cast<double>(h - lo) / kRowStep;
    RowResult& r = rows[static_cast<std::size_t>(h)];
    const RowResult& below = rows[static_cast<std::size_t>(lo)];
    const RowResult& above = rows[static_cast<std::size_t>(hi)];
    r.db.resize(kCalEntries);
    for (std::size_t j = 0; j < kCalEntries; ++j) r.db[j] = (1.0 - t) * below.db[j] + t * above.db[j];
  }
  double worst = 0.0;
  for (int h = 1; h < kNumHLRows && !neutralOnly; ++h) {
    const auto r = static_cast<std::size_t>(h);
    worst = std::max(worst, rows[r].worstDb);
    for (std::size_t L = 0; L < kNumLevels; ++L) {
      small[r][L] = std::pow(10.0, rows[r].db[L] / 20.0);
      large[r][L] = std::pow(10.0, rows[r].db[kNumLevels + L] / 20.0);
    }
  }
  std::fprintf(stderr, "rows 1..57 (RFS on): worst deviation %.2f dB\n", worst);
  if (report && !neutralOnly) {
    for (int h = 1; h < kNumHLRows; h += kRowStep) {
      for (std::size_t i = 0; i < wide.size(); ++i) {
        std::printf("%d %.1f %.1f %.2f\n", h, wide[i].hz, wide[i].levelDb,
                    rows[static_cast<std::size_t>(h)].realDb[i]);
      }
    }
  }

  if (!WriteTable(dir / "gainSmall.csv", small) || !WriteTable(dir / "gainLarge.csv", large)) {
    std::fprintf(stderr, "%s: %s: cannot write the tables\n", kProgram, outDir);
    return 1;
  }
  return 0;
}
