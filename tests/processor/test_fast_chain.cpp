// The vector paths against the scalar chain: every accumulator value of every block identical
// bit for bit, over noise and the bundled speech, under every golden setting and under settings
// that change at every block (recruitment, widening and RFS switched off included). And the
// integer level taken from thresholds instead of log10, against the definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/Globals.h"
#include "common/SimdPath.h"
#include "compensation/HPACfast.h"
#include "processor/CSVio.h"
#include "processor/Processor.h"
#include "support/PcmWav.h"
#include "support/ScopedWorkDir.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"

namespace {

constexpr std::size_t kN = 2048;
const std::filesystem::path kSource = DUNMOREL_SOURCE_DIR;

// Unoptimised and sanitizer builds run the same comparisons over fewer blocks.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::size_t kMaxBlocks = 10;
#else
constexpr std::size_t kMaxBlocks = 1000;
#endif

std::vector<SimdPath> VectorPaths() {
  std::vector<SimdPath> v;
  for (SimdPath p : {SimdPath::baseline, SimdPath::avx2}) {
    if (SimdPathAvailable(p)) v.push_back(p);
  }
  return v;
}

struct Bank {
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  explicit Bank(SimdPath path) {
    proc->readControlFile = false;
    proc->writeOutputLog = false;
    ProcInitiate(*proc);
    proc->simd = path;
  }
  ~Bank() { ProcDestroy(*proc); }
};

// Runs the scalar chain and every vector path side by side over `in` with settings[b] at block
// b, and compares the accumulators after every block.
void ExpectIdenticalAccumulators(const std::vector<std::int16_t>& in,
                                 const std::vector<Settings>& settings, const std::string& what) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  CTS = 1.0 / 32000.0;
  WriteUnitGainTables();
  Bank reference(SimdPath::scalar);
  std::vector<std::unique_ptr<Bank>> fast;
  for (SimdPath p : VectorPaths()) fast.push_back(std::make_unique<Bank>(p));
  const std::size_t blocks = std::min(in.size() / kN, kMaxBlocks);
  std::vector<std::int16_t> block(kN);
  for (std::size_t b = 0; b < blocks; ++b) {
    const Settings& s = settings[b % settings.size()];
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(b * kN), kN, block.begin());
    ProcProcessWith(*reference.proc, s, block);
    const std::vector<double>& want = reference.proc->accumulator;
    for (const auto& f : fast) {
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(b * kN), kN, block.begin());
      ProcProcessWith(*f->proc, s, block);
      const std::vector<double>& got = f->proc->accumulator;
      for (std::size_t n = 0; n < kN; ++n) {
        if (std::bit_cast<std::uint64_t>(got[n]) != std::bit_cast<std::uint64_t>(want[n])) {
          FAIL() << what << ", " << SimdPathName(f->proc->simd) << ": block " << b << ", sample " << n
                 << ": " << got[n] << " instead of " << want[n];
        }
      }
    }
  }
}

// Every tests/golden/*.control.csv, by name.
std::vector<std::pair<std::string, Settings>> GoldenSettings() {
  std::vector<std::pair<std::string, Settings>> v;
  for (const auto& e : std::filesystem::directory_iterator(kSource / "tests/golden")) {
    const std::string name = e.path().filename().string();
    const std::string suffix = ".control.csv";
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      Settings s;
      CSVreadInt(e.path().c_str(), s);
      v.emplace_back(name.substr(0, name.size() - suffix.size()), s);
    }
  }
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

// A new setting at every block, drawn from a pool of eight: losses anywhere in 0..57, recruitment
// and widening on and off (RFS switched off forces a full redesign). Settings come back, so
// remembered designs are used, and there are more than a channel remembers.
std::vector<Settings> ChangingSettings(std::size_t blocks) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> loss(0, 57);
  std::vector<Settings> pool(8);
  for (std::size_t p = 0; p < pool.size(); ++p) {
    pool[p].LR = static_cast<std::int32_t>(p % 3 != 0);
    pool[p].RFS = static_cast<std::int32_t>(p % 4 < 2);
    for (auto& hl : pool[p].HL) hl = loss(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::vector<Settings> v(blocks);
  std::size_t last = pool.size();
  for (auto& s : v) {
    std::size_t p = pick(rng);
    while (p == last) p = pick(rng);
    s = pool[p];
    last = p;
  }
  return v;
}

TEST(FastChain, AVectorPathRunsOnThisMachine) {
  EXPECT_FALSE(VectorPaths().empty());
  EXPECT_TRUE(SimdPathAvailable(SimdPathBest()));
  EXPECT_NE(SimdPathBest(), SimdPath::scalar);
}

TEST(FastChain, SpeechUnderEveryGoldenSettingGivesTheScalarAccumulator) {
  ScopedWorkDir dir;
  const std::vector<std::int16_t> speech = ReadWavSamples(kSource / "samples/speech.wav");
  ASSERT_GT(speech.size(), 100 * kN);
  const auto golden = GoldenSettings();
  ASSERT_GE(golden.size(), 4U);
  for (const auto& [name, settings] : golden) {
    ExpectIdenticalAccumulators(speech, {settings}, "speech, " + name);
  }
}

TEST(FastChain, NoiseUnderEveryGoldenSettingGivesTheScalarAccumulator) {
  ScopedWorkDir dir;
  // Loud enough to reach the upper levels and the 16-bit limits.
  const std::vector<std::int16_t> noise = GaussianNoise16(24 * kN, 6000.0, 1);
  const auto golden = GoldenSettings();
  ASSERT_GE(golden.size(), 4U);
  for (const auto& [name, settings] : golden) {
    ExpectIdenticalAccumulators(noise, {settings}, "noise, " + name);
  }
}

TEST(FastChain, SettingsChangedAtEveryBlockGiveTheScalarAccumulator) {
  ScopedWorkDir dir;
  const std::vector<std::int16_t> speech = ReadWavSamples(kSource / "samples/speech.wav");
  ExpectIdenticalAccumulators(std::vector<std::int16_t>(speech.begin(), speech.begin() + 40 * kN),
                              ChangingSettings(40), "speech, changing settings");
  ExpectIdenticalAccumulators(GaussianNoise16(24 * kN, 3000.0, 2), ChangingSettings(24),
                              "noise, changing settings");
}

// Switching path between blocks continues the same signal: the processor's records are the
// state of every path.
TEST(FastChain, SwitchingPathBetweenBlocksChangesNothing) {
  ScopedWorkDir dir;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  CTS = 1.0 / 32000.0;
  WriteUnitGainTables();
  const std::vector<std::int16_t> in = GaussianNoise16(8 * kN, 2500.0, 4);
  const std::vector<Settings> settings = ChangingSettings(8);
  Bank reference(SimdPath::scalar);
  Bank hopping(SimdPath::scalar);
  std::vector<SimdPath> paths = VectorPaths();
  paths.push_back(SimdPath::scalar);
  std::vector<std::int16_t> a(in), b(in);
  for (std::size_t k = 0; k < 8; ++k) {
    hopping.proc->simd = paths[k % paths.size()];
    ProcProcessWith(*reference.proc, settings[k], std::span(a).subspan(k * kN, kN));
    ProcProcessWith(*hopping.proc, settings[k], std::span(b).subspan(k * kN, kN));
    ASSERT_TRUE(reference.proc->accumulator == hopping.proc->accumulator) << "block " << k;
  }
}

// A processor on `path` sharing its blocks among `threads` threads.
struct ThreadedBank {
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  ThreadedBank(SimdPath path, std::size_t threads) {
    proc->readControlFile = false;
    proc->writeOutputLog = false;
    proc->threads = threads;
    ProcInitiate(*proc);
    proc->simd = path;
  }
  ~ThreadedBank() { ProcDestroy(*proc); }
};

// Runs `in` through one processor per thread count in `threads` on `path`, with settings[b] at
// block b, and compares every accumulator value after every block with the first count's.
void ExpectSameAccumulatorOnThreads(SimdPath path, const std::vector<std::size_t>& threads,
                                    const std::vector<std::int16_t>& in,
                                    const std::vector<Settings>& settings, std::size_t maxBlocks,
                                    const std::string& what) {
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  CTS = 1.0 / 32000.0;
  WriteUnitGainTables();
  std::vector<std::unique_ptr<ThreadedBank>> banks;
  for (std::size_t t : threads) banks.push_back(std::make_unique<ThreadedBank>(path, t));
  const std::size_t blocks = std::min(in.size() / kN, maxBlocks);
  std::vector<std::int16_t> block(kN);
  for (std::size_t b = 0; b < blocks; ++b) {
    const Settings& s = settings[b % settings.size()];
    for (const auto& bank : banks) {
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(b * kN), kN, block.begin());
      ProcProcessWith(*bank->proc, s, block);
    }
    const std::vector<double>& want = banks.front()->proc->accumulator;
    for (std::size_t k = 1; k < banks.size(); ++k) {
      const std::vector<double>& got = banks[k]->proc->accumulator;
      for (std::size_t n = 0; n < kN; ++n) {
        if (std::bit_cast<std::uint64_t>(got[n]) != std::bit_cast<std::uint64_t>(want[n])) {
          FAIL() << what << ", " << SimdPathName(path) << ", " << threads[k] << " threads: block "
                 << b << ", sample " << n << ": " << got[n] << " instead of " << want[n];
        }
      }
    }
  }
}

// Unoptimised and sanitizer builds (the thread sanitizer's included) over fewer blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr std::size_t kThreadedBlocks = 6;
#else
constexpr std::size_t kThreadedBlocks = 150;
#endif

// One thread against two, three and four, on every vector path: the same accumulator, bit for
// bit, over speech and loud noise, under golden settings and under settings changed at every
// block (forced redesigns and designs coming back included).
TEST(FastChainThreads, TwoThreeAndFourThreadsGiveTheAccumulatorOfOne) {
  ScopedWorkDir dir;
  const std::vector<std::int16_t> speech = ReadWavSamples(kSource / "samples/speech.wav");
  ASSERT_GT(speech.size(), 100 * kN);
  const std::vector<std::int16_t> noise = GaussianNoise16(24 * kN, 6000.0, 11);
  const auto golden = GoldenSettings();
  ASSERT_GE(golden.size(), 4U);
  struct Case {
    std::string what;
    const std::vector<std::int16_t>* in;
    std::vector<Settings> settings;
  };
  const std::vector<Case> cases = {
      {"speech, " + golden.front().first, &speech, {golden.front().second}},
      {"speech, " + golden.back().first, &speech, {golden.back().second}},
      {"noise, " + golden[golden.size() / 2].first, &noise, {golden[golden.size() / 2].second}},
      {"speech, changing settings", &speech, ChangingSettings(40)},
      {"noise, changing settings", &noise, ChangingSettings(24)},
  };
  for (SimdPath path : VectorPaths()) {
    for (const Case& c : cases) {
      ExpectSameAccumulatorOnThreads(path, {1, 2, 3, 4}, *c.in, c.settings, kThreadedBlocks,
                                     c.what);
    }
  }
}

// And the threads' accumulator is the scalar chain's (the reference of every path), also with
// more threads than there are pieces of work in a block.
TEST(FastChainThreads, ManyThreadsGiveTheScalarAccumulator) {
  ScopedWorkDir dir;
  const std::vector<std::int16_t> noise = GaussianNoise16(12 * kN, 4000.0, 12);
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  CTS = 1.0 / 32000.0;
  WriteUnitGainTables();
  Bank reference(SimdPath::scalar);
  ThreadedBank threaded(SimdPathBest(), kProcMaxThreads);
  ASSERT_NE(threaded.proc->fastChain->threads, nullptr);
  const std::vector<Settings> settings = ChangingSettings(12);
  std::vector<std::int16_t> a(noise), b(noise);
  for (std::size_t k = 0; k < 12; ++k) {
    ProcProcessWith(*reference.proc, settings[k], std::span(a).subspan(k * kN, kN));
    ProcProcessWith(*threaded.proc, settings[k], std::span(b).subspan(k * kN, kN));
    ASSERT_TRUE(reference.proc->accumulator == threaded.proc->accumulator) << "block " << k;
  }
  EXPECT_EQ(a, b);
}

// One thread (the default) starts no crew at all.
TEST(FastChainThreads, OneThreadStartsNoWorkers) {
  ScopedWorkDir dir;
  CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
  CTS = 1.0 / 32000.0;
  WriteUnitGainTables();
  Bank plain(SimdPathBest());
  EXPECT_EQ(plain.proc->threads, 1U);
  EXPECT_EQ(plain.proc->fastChain->threads, nullptr);
  ThreadedBank two(SimdPathBest(), 2);
  EXPECT_NE(two.proc->fastChain->threads, nullptr);
  ProcFastChainStopThreads(*two.proc->fastChain);
  EXPECT_EQ(two.proc->fastChain->threads, nullptr);
}

TEST(FastChainThreads, ThreadCountsAreReadOrRefusedWithAReason) {
  struct Case {
    const char* text;
    std::size_t threads;  // 0: refused
    const char* reason;   // the refusal's text
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"4", 4, ""},
      {" 2\t", 2, ""},
      {"14", 14, ""},
      {"0", 0, "\"0\" is out of range: 1 to 14 threads"},
      {"15", 0, "\"15\" is out of range: 1 to 14 threads"},
      {"99999999999999999999999", 0, "\"99999999999999999999999\" is out of range: 1 to 14 threads"},
      {"-2", 0, "\"-2\" is not a whole number: 1 to 14 threads"},
      {"2.5", 0, "\"2.5\" is not a whole number: 1 to 14 threads"},
      {"four", 0, "\"four\" is not a whole number: 1 to 14 threads"},
      {"", 0, "\"\" is not a whole number: 1 to 14 threads"},
  };
  for (const Case& c : cases) {
    std::size_t threads = 99;
    const std::string why = ProcThreadsParse(c.text, threads);
    EXPECT_EQ(why, c.reason) << c.text;
    EXPECT_EQ(threads, c.threads == 0 ? 99U : c.threads) << c.text;
  }
}

// trunc(20 log10 x) confined to 0..120, computed directly.
int LevelOfLogarithm(double x) {
  const double lvl = 20.0 * std::log10(x);
  if (!(lvl >= 0.0)) return 0;
  if (lvl >= 120.0) return 120;
  return static_cast<int>(lvl);
}

// Arguments right at every threshold, a few steps of the last bit either side, special values,
// and a log-uniform spread.
std::vector<double> LevelArguments(const HPAClevelThresholds& t) {
  std::vector<double> xs = {0.0, -1.0, 0.5, 1.0, std::nan(""), HUGE_VAL, 1e300, 1e6, 999999.0};
  for (int L = 1; L <= 120; ++L) {
    double x = t.start[static_cast<std::size_t>(L)];
    for (int k = 0; k < 4; ++k) x = std::nextafter(x, 0.0);
    for (int k = 0; k < 9; ++k, x = std::nextafter(x, HUGE_VAL)) xs.push_back(x);
    xs.push_back(std::pow(10.0, L / 20.0));
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> exponent(0.0, 6.5);
  for (int k = 0; k < 20000; ++k) xs.push_back(std::pow(10.0, exponent(rng)));
  return xs;
}

// The level from thresholds equals trunc(20 log10 x) confined to 0..120, right at every
// threshold, a few steps of the last bit either side, and over a log-uniform spread.
TEST(LevelThresholds, GiveTheLevelOfTheLogarithm) {
  const HPAClevelThresholds& t = HPAClevelThresholdsGet();
  for (int L = 1; L <= 120; ++L) {
    // The threshold is where the mathematics puts it, 10^(L/20), up to rounding.
    EXPECT_NEAR(t.start[static_cast<std::size_t>(L)] / std::pow(10.0, L / 20.0), 1.0, 1e-13) << L;
  }
  for (const double x : LevelArguments(t)) {
    ASSERT_EQ(HPAClevelOfArgument(t, x), LevelOfLogarithm(x)) << x;
  }
}

// The vector paths' search, four arguments at a time, picks the row of the same level, whether
// the four are all clear of the guard bands or not (the arguments in their order, where samples
// by a threshold sit among others, then shuffled), with a count that leaves a remainder.
TEST(LevelThresholds, FourAtATimeGiveTheRowOfTheLevel) {
  const HPAClevelThresholds& t = HPAClevelThresholdsGet();
  std::vector<double> xs = LevelArguments(t);
  std::vector<double> shuffled(xs);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));
  xs.insert(xs.end(), shuffled.begin(), shuffled.end());
  xs.push_back(1e4);  // the count is not a multiple of 4
  std::vector<double> table(static_cast<std::size_t>(kNumLevels) * kHPACrowSize);
  for (SimdPath p : VectorPaths()) {
    for (const std::size_t rowSize : {kHPACrowSize, kHPACnarrowRowSize}) {
      std::vector<const double*> rows(xs.size(), nullptr);
      HPACfastKernelsFor(p).levelRows(xs.data(), xs.size(), table.data(), rowSize, rows.data());
      for (std::size_t j = 0; j < xs.size(); ++j) {
        ASSERT_EQ(rows[j] - table.data(), LevelOfLogarithm(xs[j]) * static_cast<long>(rowSize))
            << SimdPathName(p) << " rows of " << rowSize << " x " << xs[j];
      }
    }
  }
}

// Decaying peaks (level1, level2) whose level's log10 argument lies at and around every
// threshold (from one peak alone and from both; at relative distances from 1e-13, inside the
// guard band, to 1e-5, past the band where an estimate of the argument is trusted, and a few
// steps of the last bit of a peak either side), every pair of special values (zero of both
// signs, subnormal numbers, the ends of the float range, which the vector paths' estimate goes
// through, huge values, infinities, negative numbers, not a number), and pairs spread
// log-uniformly with some zeros.
std::vector<std::pair<double, double>> LevelPeaks(const HPAClevelThresholds& t) {
  constexpr double R = 316.2277660168379;    // 10^(50/20)
  constexpr double H = 158.11388300841895;  // R / 2
  std::vector<std::pair<double, double>> ps;
  const double band = kHPACestimateBand;
  const double offsets[] = {0.0,   1e-13,  1e-12,      3e-12,      1e-10,      1e-8,  5e-8,
                            1e-7,  2e-7,   band / 2.0, band * 0.9, band * 1.1, 2 * band, 1e-5};
  for (int L = 1; L <= 120; ++L) {
    const double start = t.start[static_cast<std::size_t>(L)];
    for (const double offset : offsets) {
      for (const double sign : {1.0, -1.0}) {
        const double x = start * (1.0 + sign * offset);
        // The argument is H A^1.5 + H B^0.5 + 1 with A = level1 / R, B = level2 / R.
        const double alone1 = R * std::pow((x - 1.0) / H, 2.0 / 3.0);
        const double alone2 = R * std::pow((x - 1.0) / H, 2.0);
        const double half1 = R * std::pow((x - 1.0) / (2.0 * H), 2.0 / 3.0);
        const double half2 = R * std::pow((x - 1.0) / (2.0 * H), 2.0);
        for (const auto& [l1, l2] : {std::pair{alone1, 0.0}, std::pair{0.0, alone2},
                                     std::pair{half1, half2}}) {
          ps.emplace_back(l1, l2);
          if (offset == 0.0) {
            // The peaks do put the argument on the threshold (up to rounding).
            EXPECT_NEAR(HPAClevelArgument(l1, l2) / start, 1.0, 1e-14) << L;
            double below = l1 > 0.0 ? l1 : l2;
            double above = below;
            for (int k = 0; k < 6; ++k) {
              below = std::nextafter(below, 0.0);
              above = std::nextafter(above, HUGE_VAL);
              ps.emplace_back(l1 > 0.0 ? below : l1, l1 > 0.0 ? l2 : below);
              ps.emplace_back(l1 > 0.0 ? above : l1, l1 > 0.0 ? l2 : above);
            }
          }
        }
      }
    }
  }
  constexpr double kFloatMin = 0x1p-126;  // smallest normal float
  constexpr double kFloatMax = 0x1.fffffep127;
  const double special[] = {0.0,
                            -0.0,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(),
                            1e-310,
                            std::numeric_limits<double>::min(),
                            R * 0x1p-150,
                            R * kFloatMin * (1.0 - 1e-9),
                            R * kFloatMin,
                            R * kFloatMin * (1.0 + 1e-9),
                            1e-30,
                            1.0,
                            R,
                            8000.0,
                            1e6,
                            1e12,
                            R * kFloatMax * (1.0 - 1e-9),
                            R * kFloatMax,
                            R * 0x1p128,
                            1e100,
                            1e300,
                            std::numeric_limits<double>::max(),
                            HUGE_VAL,
                            -HUGE_VAL,
                            std::nan(""),
                            -1.0,
                            -1e-300};
  for (const double a : special) {
    for (const double b : special) ps.emplace_back(a, b);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> exponent(-3.0, 7.0);
  std::uniform_int_distribution<int> zero(0, 7);
  for (int k = 0; k < 40000; ++k) {
    const double l1 = zero(rng) == 0 ? 0.0 : std::pow(10.0, exponent(rng));
    const double l2 = zero(rng) == 0 ? 0.0 : std::pow(10.0, exponent(rng));
    ps.emplace_back(l1, l2);
  }
  return ps;
}

// A fine bucket that gives a level gives the level of every argument within a relative 1e-7 of
// any estimate in it (the estimate's error is below 9.1e-8): the level of the logarithm at both
// ends of that range is the bucket's. Few buckets are unsure between 1 and 10^6 (one or two at
// each of the thresholds, about 0.6 %), and estimates outside the table (below 1, above 2^22,
// negative, not numbers) fall on the last entry, unsure.
TEST(LevelThresholds, FineBucketsGiveTheLevelAroundTheEstimate) {
  const HPAClevelThresholds& t = HPAClevelThresholdsGet();
  std::size_t unsure = 0;
  std::size_t inRange = 0;
  for (std::size_t b = 0; b < kHPACfine; ++b) {
    const double first = std::bit_cast<double>((kHPACfineFirst + b) << kHPACfineShift);
    const double end = std::bit_cast<double>((kHPACfineFirst + b + 1) << kHPACfineShift);
    ASSERT_EQ(HPAClevelFineOf(first), b);
    ASSERT_EQ(HPAClevelFineOf(std::nextafter(end, 0.0)), b);
    const bool counted = end <= 1e6;
    inRange += counted ? 1 : 0;
    if (t.fine[b] == kHPACfineUnsure) {
      unsure += counted ? 1 : 0;
      continue;
    }
    ASSERT_LT(t.fine[b], kNumLevels) << b;
    const int L = t.fine[b];
    EXPECT_EQ(LevelOfLogarithm(first * (1.0 - 1e-7)), L) << "bucket " << b << " from " << first;
    EXPECT_EQ(LevelOfLogarithm(std::nextafter(end, 0.0) * (1.0 + 1e-7)), L)
        << "bucket " << b << " to " << end;
  }
  EXPECT_LT(static_cast<double>(unsure), 0.012 * static_cast<double>(inRange));
  EXPECT_GT(unsure, 0u);  // every threshold's bucket
  for (const double x : {0.0, -0.0, 0.999, -5.0, std::nan(""), -std::nan(""), HUGE_VAL, 0x1p22,
                         1e300}) {
    EXPECT_EQ(HPAClevelFineOf(x), kHPACfine) << x;
  }
  EXPECT_EQ(t.fine[kHPACfine], kHPACfineUnsure);
}

// The rows from the decaying peaks (the vector paths estimate the argument first) are the rows
// of HPAClevelDb's level, for the peaks in their order (samples by a threshold among others)
// and shuffled, with a count that leaves a remainder.
TEST(LevelThresholds, PeaksGiveTheRowOfHPAClevelDb) {
  std::vector<std::pair<double, double>> ps = LevelPeaks(HPAClevelThresholdsGet());
  std::vector<std::pair<double, double>> shuffled(ps);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  ps.insert(ps.end(), shuffled.begin(), shuffled.end());
  ps.emplace_back(100.0, 100.0);  // the count is not a multiple of 4
  std::vector<double> level1;
  std::vector<double> level2;
  for (const auto& [l1, l2] : ps) {
    level1.push_back(l1);
    level2.push_back(l2);
  }
  std::vector<double> table(static_cast<std::size_t>(kNumLevels) * kHPACrowSize);
  for (SimdPath p : VectorPaths()) {
    for (const std::size_t rowSize : {kHPACrowSize, kHPACnarrowRowSize}) {
      std::vector<const double*> rows(ps.size(), nullptr);
      HPACfastKernelsFor(p).levelRowsOfPeaks(level1.data(), level2.data(), ps.size(),
                                             table.data(), rowSize, rows.data());
      for (std::size_t j = 0; j < ps.size(); ++j) {
        ASSERT_EQ(rows[j] - table.data(),
                  HPAClevelDb(level1[j], level2[j]) * static_cast<long>(rowSize))
            << SimdPathName(p) << " rows of " << rowSize << " peaks " << level1[j] << ", "
            << level2[j];
      }
    }
  }
}

TEST(SimdPath, NamesAndEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ignored;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"scalar", false}, {"sse2", !SimdPathParse("sse2")},
                        {"avx2", !SimdPathAvailable(SimdPath::avx2)}, {"fastest", true}, {"AVX2", true}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("DUNMOREL_SIMD");
    } else {
      setenv("DUNMOREL_SIMD", c.value, 1);
    }
    bool ignored = !c.ignored;
    const SimdPath p = SimdPathFromEnvironment(&ignored);
    EXPECT_EQ(ignored, c.ignored) << (c.value ? c.value : "(unset)");
    if (c.ignored || c.value == nullptr || *c.value == '\0') {
      EXPECT_EQ(p, SimdPathBest());
    } else {
      EXPECT_EQ(SimdPathName(p), c.value);
    }
  }
  unsetenv("DUNMOREL_SIMD");
  for (SimdPath p : {SimdPath::scalar, SimdPath::baseline, SimdPath::avx2}) {
    EXPECT_EQ(SimdPathParse(SimdPathName(p)), p);
  }
}

}  // namespace
