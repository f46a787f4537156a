// The channel chain and the whole simulation on small signals: when filters are redesigned,
// what the bank adds, and properties of the output that follow from the model.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "processor/Processor.h"
#include "support/ScopedWorkDir.h"
#include "support/Signals.h"
#include "support/SimulatorFiles.h"

namespace {

constexpr std::size_t kN = 2048;

void WriteControl(int lr, int rfs, const std::vector<int>& hl) {
  std::string t = "LR = " + std::to_string(lr) + "\nRFS = " + std::to_string(rfs) + "\n";
  for (int i = 0; i < 25; ++i) {
    t += "ch = " + std::to_string(i < static_cast<int>(hl.size()) ? hl[static_cast<std::size_t>(i)] : 0) + "\n";
  }
  WriteWholeFile("control.csv", t);
}

std::vector<std::int16_t> Tone(std::size_t n, double hz, double amplitude) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 32000.0)));
  }
  return v;
}

std::vector<std::int16_t> Noise(std::size_t n, double sd, unsigned seed = 3) {
  return GaussianNoise16(n, sd, seed);
}

// A processor set up in the current working directory with unit gains.
struct Bank {
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  // readControlFile false: settings come only through ProcProcessWith.
  explicit Bank(bool readControlFile = true) {
    CNUMSAMPLESINBUFFER = static_cast<std::int32_t>(kN);
    CTS = 1.0 / 32000.0;
    WriteUnitGainTables();
    proc->readControlFile = readControlFile;
    ProcInitiate(*proc);
  }
  ~Bank() { ProcDestroy(*proc); }
  // Processes `in` block by block (its length a multiple of the block) and returns the output.
  std::vector<std::int16_t> run(const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out(in);
    for (std::size_t b = 0; b + kN <= out.size(); b += kN) {
      ProcProcess(*proc, std::span(out).subspan(b, kN));
    }
    return out;
  }
};

struct Snapshot {
  std::vector<std::vector<double>> sig;  // per channel: numTable, denTable, gainTable
  std::vector<std::vector<double>> lev;  // per channel: numLev, denLev, gainLev
};

Snapshot Take(const Processor& p) {
  Snapshot s;
  for (const HPAC& h : p.hpac) {
    std::vector<double> a(h.numTable);
    a.insert(a.end(), h.denTable.begin(), h.denTable.end());
    a.insert(a.end(), h.gainTable.begin(), h.gainTable.end());
    s.sig.push_back(a);
    std::vector<double> b(h.numLev.begin(), h.numLev.end());
    b.insert(b.end(), h.denLev.begin(), h.denLev.end());
    b.push_back(h.gainLev);
    s.lev.push_back(b);
  }
  return s;
}

double Rms(std::span<const std::int16_t> v) {
  double s = 0;
  for (auto x : v) s += double(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// Frequency (Hz) of the largest DFT magnitude of `v` on a 5 Hz grid between lo and hi.
double PeakHz(std::span<const std::int16_t> v, double lo, double hi) {
  double best = 0, bestHz = 0;
  for (double f = lo; f <= hi; f += 5.0) {
    std::complex<double> acc = 0;
    const double w = 2.0 * std::numbers::pi * f / 32000.0;
    for (std::size_t n = 0; n < v.size(); ++n) acc += double(v[n]) * std::polar(1.0, -w * double(n));
    if (std::abs(acc) > best) {
      best = std::abs(acc);
      bestHz = f;
    }
  }
  return bestHz;
}

TEST(Chain, RedesignHappensOnlyWhereAHearingLossChanged) {
  ScopedWorkDir dir;
  Bank bank;
  std::vector<std::int16_t> block(kN, 0);
  WriteControl(0, 1, {});
  bank.run(block);
  const Snapshot before = Take(*bank.proc);

  std::vector<int> hl(25, 0);
  hl[10] = 20;
  WriteControl(0, 1, hl);
  bank.run(block);
  const Snapshot after = Take(*bank.proc);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(after.sig[i] != before.sig[i], i == 10) << "signal path of channel " << i;
    EXPECT_EQ(after.lev[i] != before.lev[i], i == 9) << "level filter of channel " << i;
  }
}

std::vector<int> Slope() {
  std::vector<int> hl(25);
  for (int i = 0; i < 25; ++i) hl[static_cast<std::size_t>(i)] = 2 * i + 5;
  return hl;
}

// The designs a processor holds after the schedule of (LR, RFS) steps, one block each, with the
// sloping loss throughout.
Snapshot DesignsAfter(const std::vector<int>& rfsSteps) {
  ScopedWorkDir dir;
  Bank bank;
  for (const int rfs : rfsSteps) {
    WriteControl(0, rfs, Slope());
    bank.run(std::vector<std::int16_t>(kN, 0));
  }
  return Take(*bank.proc);
}

// The same control file gives the same filters whatever the order of the edits that led to it:
// RFS switched on over a loss widens every channel exactly as starting with RFS on does, and
// switching it off brings back exactly the designs of a run that never had it on.
TEST(Chain, SwitchingRfsOnOrOffRedesignsEveryChannel) {
  const Snapshot neverOn = DesignsAfter({0});
  const Snapshot onFromStart = DesignsAfter({1});
  const Snapshot switchedOn = DesignsAfter({0, 0, 1});
  const Snapshot switchedOnThenOff = DesignsAfter({1, 1, 0});
  EXPECT_EQ(switchedOn.sig, onFromStart.sig);
  EXPECT_EQ(switchedOn.lev, onFromStart.lev);
  EXPECT_EQ(switchedOnThenOff.sig, neverOn.sig);
  EXPECT_EQ(switchedOnThenOff.lev, neverOn.lev);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_NE(onFromStart.sig[i], neverOn.sig[i]) << "channel " << i << " was not widened";
    EXPECT_EQ(onFromStart.lev[i] != neverOn.lev[i], i < 24) << "level filter of channel " << i;
  }
}

// The sound, too: a run that switches RFS on over a loss sounds, once the filters' memory of
// the blocks before has died away, like a run that had RFS on from the start. Against that, the
// run that never switches shows how far apart the two widths are.
TEST(Chain, AfterRfsIsSwitchedOnTheOutputJoinsARunThatStartedWithIt) {
  constexpr std::size_t kBlocks = 12, kSwitch = 2, kSettled = 8;
  const auto in = Noise(kBlocks * kN, 2000.0, 17);
  auto render = [&](int rfsBefore, int rfsAfter) {
    ScopedWorkDir dir;
    Bank bank;
    std::vector<std::int16_t> out(in);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      WriteControl(0, b < kSwitch ? rfsBefore : rfsAfter, Slope());
      ProcProcess(*bank.proc, std::span(out).subspan(b * kN, kN));
    }
    return out;
  };
  const auto switched = render(0, 1);
  const auto onFromStart = render(1, 1);
  const auto neverOn = render(0, 0);
  auto maxDiff = [&](const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    int d = 0;
    for (std::size_t n = kSettled * kN; n < kBlocks * kN; ++n) d = std::max(d, std::abs(a[n] - b[n]));
    return d;
  };
  EXPECT_LE(maxDiff(switched, onFromStart), 1);  // truncation to integers may still split
  EXPECT_GT(maxDiff(neverOn, onFromStart), 100);
}

Settings MakeSettings(int lr, int rfs, const std::vector<int>& hl) {
  Settings s;
  s.LR = lr;
  s.RFS = rfs;
  for (std::size_t i = 0; i < hl.size(); ++i) s.HL[i] = hl[i];
  return s;
}

// Two listeners in one process, each processor driven block by block with settings in hand,
// their blocks interleaved: each output equals that of a processor run alone from control.csv
// with the same schedule of settings (RFS switched on and off again included).
TEST(Chain, TwoProcessorsWithDifferentSettingsShareNothing) {
  std::vector<int> slope(25);
  for (int i = 0; i < 25; ++i) slope[static_cast<std::size_t>(i)] = 2 * i;
  const std::vector<Settings> schedules[2] = {
      {MakeSettings(0, 0, {}), MakeSettings(0, 0, {}), MakeSettings(1, 0, slope)},
      {MakeSettings(1, 1, slope), MakeSettings(0, 1, std::vector<int>(25, 45)),
       MakeSettings(0, 0, std::vector<int>(25, 45))},
  };
  constexpr std::size_t kBlocksPerStep = 2;
  const std::size_t blocks = kBlocksPerStep * 3;
  const std::vector<std::int16_t> in = Noise(blocks * kN, 2500.0, 5);

  std::vector<std::int16_t> alone[2];
  for (int p = 0; p < 2; ++p) {
    ScopedWorkDir dir;
    Bank bank;
    alone[p] = in;
    for (std::size_t b = 0; b < blocks; ++b) {
      const Settings& s = schedules[p][b / kBlocksPerStep];
      WriteControl(s.LR, s.RFS, std::vector<int>(s.HL.begin(), s.HL.end()));
      ProcProcess(*bank.proc, std::span(alone[p]).subspan(b * kN, kN));
    }
  }

  ScopedWorkDir dir;
  WriteControl(1, 1, std::vector<int>(25, 57));  // must be ignored by both
  Bank banks[2] = {Bank(false), Bank(false)};
  std::vector<std::int16_t> together[2] = {in, in};
  for (std::size_t b = 0; b < blocks; ++b) {
    for (int p = 0; p < 2; ++p) {
      ProcProcessWith(*banks[p].proc, schedules[p][b / kBlocksPerStep],
                      std::span(together[p]).subspan(b * kN, kN));
    }
  }
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(together[p] == alone[p]) << "processor " << p;
  }
  EXPECT_FALSE(alone[0] == alone[1]);  // the settings really differ in their effect
}

TEST(Chain, TopFilterIsAnalysedButNeverResynthesised) {
  for (const SimdPath path : {SimdPath::scalar, SimdPathBest()}) {
    ScopedWorkDir dir;
    Bank bank;
    bank.proc->simd = path;
    bank.run(Noise(4 * kN, 2000.0));
    const PGC& top = bank.proc->pgc[25];
    // Analysed: its filter state moved on. (Only the scalar chain works in the records' `out`.)
    EXPECT_TRUE(std::any_of(top.re.values.begin(), top.re.values.end(), [](double v) { return v != 0.0; }))
        << SimdPathName(path);
    if (path == SimdPath::scalar) {
      EXPECT_TRUE(std::any_of(top.out.begin(), top.out.end(), [](double v) { return v != 0.0; }));
    }
    EXPECT_TRUE(std::all_of(top.tail.begin(), top.tail.end(), [](double v) { return v == 0.0; }))
        << SimdPathName(path);
    const PGC& below = bank.proc->pgc[24];
    EXPECT_TRUE(std::any_of(below.tail.begin(), below.tail.end(), [](double v) { return v != 0.0; }))
        << SimdPathName(path);
  }
}

TEST(System, SilenceInGivesSilenceOut) {
  ScopedWorkDir dir;
  Bank bank;
  WriteControl(1, 1, std::vector<int>(25, 20));
  const auto out = bank.run(std::vector<std::int16_t>(6 * kN, 0));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(System, NeutralSettingsPassAToneAtItsFrequency) {
  for (const double hz : {300.0, 1000.0, 3000.0}) {
    ScopedWorkDir dir;
    Bank bank;
    const auto out = bank.run(Tone(10 * kN, hz, 3000.0));
    const std::span<const std::int16_t> tail(out.data() + 4 * kN, 6 * kN);  // past the onset
    const double rms = Rms(tail);
    EXPECT_GT(rms, 30.0) << hz;
    EXPECT_LT(*std::max_element(tail.begin(), tail.end()), 32767) << hz;
    EXPECT_GT(*std::min_element(tail.begin(), tail.end()), -32768) << hz;
    EXPECT_NEAR(PeakHz(tail.first(4096), hz * 0.7, hz * 1.3), hz, 10.0) << hz;
  }
}

TEST(System, RecruitmentWithTheLargestLossSilencesASoftTone) {
  ScopedWorkDir dir;
  Bank bank;
  WriteControl(1, 0, std::vector<int>(25, 57));
  const auto out = bank.run(Tone(8 * kN, 1000.0, 30.0));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));

  ScopedWorkDir dir2;
  Bank neutral;  // the same tone is heard without the loss
  const auto heard = neutral.run(Tone(8 * kN, 1000.0, 30.0));
  EXPECT_GT(Rms(std::span(heard).subspan(4 * kN)), 0.5);
}

TEST(System, ASettingsStepChangesTheOutputFromThatBlockOnOnly) {
  const auto in = Noise(10 * kN, 1500.0, 11);
  std::vector<std::int16_t> steady;
  {
    ScopedWorkDir dir;
    Bank bank;
    steady = bank.run(in);
  }
  ScopedWorkDir dir;
  Bank bank;
  std::vector<std::int16_t> stepped(in);
  for (std::size_t b = 0; b < 10; ++b) {
    if (b == 5) WriteControl(1, 1, std::vector<int>(25, 40));
    ProcProcess(*bank.proc, std::span(stepped).subspan(b * kN, kN));
  }
  EXPECT_TRUE(std::equal(steady.begin(), steady.begin() + 5 * kN, stepped.begin()));
  EXPECT_FALSE(std::equal(steady.begin() + 5 * kN, steady.begin() + 6 * kN, stepped.begin() + 5 * kN));
}

}  // namespace
