// The processor frame: centre frequencies, output stage, data files at start, the per-block
// control read and the output log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "common/Globals.h"
#include "processor/Processor.h"
#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"

namespace {

// Writes a gain table of 58 lines with 121 comma-separated copies of one value. std::to_string
// keeps six decimals, so 0.25 becomes "0.250000" and reads back exactly, which lets the tests
// compare cells with EXPECT_EQ. A value needing more decimals would be rounded in the file.
void WriteTable(const std::filesystem::path& p, double value) {
  std::string t;
  for (int r = 0; r < 58; ++r) {
    for (int c = 0; c < 121; ++c) t += std::to_string(value) + (c < 120 ? "," : "\n");
  }
  WriteWholeFile(p, t);
}

// Holds a fresh working directory and a processor that is not yet started. Each test first places
// its files and sets the processor's fields, then calls ProcInitiate itself, because the start is
// what looks at them. Members are destroyed in reverse order, so the processor goes before the
// directory whose files it uses.
struct ProcessorFixture : testing::Test {
  ScopedWorkDir dir;
  std::unique_ptr<Processor> proc = std::make_unique<Processor>();
  void SetUp() override {
    CNUMSAMPLESINBUFFER = 2048;
    CTS = 1.0 / 32000.0;
  }
  // Runs before the members are destroyed. It also follows tests that have already called
  // ProcDestroy and one whose start failed, so ProcDestroy has to accept both a second call and a
  // processor that did not start.
  void TearDown() override { ProcDestroy(*proc); }
};

// The conversion cuts toward zero and does not round: 2.9 gives 2 and -2.9 gives -2. Values beyond
// the 16-bit range stop at its ends, infinities included. NaN has no place in that order and
// becomes 0.
TEST(OutputStage, SaturatesTruncatesAndZeroesNaN) {
  const struct {
    double in;
    int out;
  } cases[] = {{32767.0, 32767},  {32767.5, 32767},  {40000.0, 32767}, {-32768.0, -32768},
               {-32768.5, -32768}, {-40000.0, -32768}, {2.9, 2},         {-2.9, -2},
               {0.0, 0},          {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 32767},
               {-std::numeric_limits<double>::infinity(), -32768}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProcOutputSample(c.in), c.out) << c.in;
  }
}

// Dropping a fraction does not count as clipping. 32767.999 would be cut to 32767 anyway, so the
// limit takes nothing from it, while 32768.0 loses a whole step. On the negative side the range
// reaches one further, so -32768.999 still passes and -32769.0 is the first whole number that
// clips. NaN is not counted although the output stage replaces it.
TEST(OutputStage, ClippedOnlyWhereSaturationLosesMoreThanTruncation) {
  const struct {
    double in;
    bool clipped;
  } cases[] = {{32767.0, false}, {32767.999, false}, {32768.0, true}, {1e300, true},
               {-32768.999, false}, {-32769.0, true}, {0.0, false},
               {std::numeric_limits<double>::infinity(), true},
               {-std::numeric_limits<double>::infinity(), true},
               {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProcOutputClipped(c.in), c.clipped) << c.in;
  }
}

TEST(CentreFrequencies, SpanTheErbScaleFrom100To8000Hz) {
  auto proc = std::make_unique<Processor>();
  ProcComputeFc(*proc, 100.0, 8000.0);
  EXPECT_NEAR(proc->fc[0], 100.0, 1e-9);
  EXPECT_NEAR(proc->fc[24], 8000.0, 1e-9);
  // 500 Hz falls between channels 5 and 6. On the scale used below it lies at about 10.77 and 100
  // Hz at 3.37, with steps of 1.247, which puts 500 Hz 5.93 steps up. The choice between the small
  // and the large gain table depends on this boundary.
  EXPECT_LT(proc->fc[5], 500.0);
  EXPECT_GT(proc->fc[6], 500.0);
  // Equal steps on the ERB-number scale, and the 26th one step above 8000 Hz.
  auto e = [](double f) { return 21.4 * std::log10(0.00437 * f + 1.0); };
  // Channels 0 to 24 span 24 steps, not 25: (33.29 - 3.37) / 24 is about 1.247. The loop runs on
  // to index 25, so the extra frequency has to keep the same spacing.
  const double step = (e(8000.0) - e(100.0)) / 24.0;
  for (int i = 1; i < 26; ++i) {
    EXPECT_NEAR(e(proc->fc[i]) - e(proc->fc[i - 1]), step, 1e-12);
  }
  EXPECT_NEAR(proc->fc[25], 9181.464851066085, 1e-6);
}

// Each table exists in just one place, the large one in the installed directory and the small one
// in the working directory. The two reported sources therefore show that the search is made for
// each table separately.
TEST_F(ProcessorFixture, StartCreatesTheFilesAndFallsBackToInstalledTables) {
  std::filesystem::create_directory("installed");
  WriteTable("installed/gainLarge.csv", 0.5);
  WriteTable("gainSmall.csv", 2.0);
  proc->installedDataDir = (dir.path() / "installed").string();
  ProcInitiate(*proc);
  EXPECT_TRUE(std::filesystem::exists("output.csv"));
  // The start opens the log but writes nothing to it; samples arrive with the blocks.
  EXPECT_EQ(std::filesystem::file_size("output.csv"), 0U);
  EXPECT_TRUE(proc->report.controlFileCreated);
  // The 26 characters are the first three lines with their newlines: 7 + 8 + 11. The file that the
  // start creates has everything switched off and a loss of 0.
  EXPECT_EQ(ReadWholeFile("control.csv").substr(0, 26), "LR = 0\nRFS = 0\n100 Hz = 0\n");
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::installed);
  EXPECT_EQ(proc->report.gainSmallSource, ProcTableSource::workingDirectory);
  // The last cell of the 58 by 121 table, so a reader that stopped early or mixed up rows and
  // columns would show here.
  EXPECT_EQ((*proc->gainLarge)[57][120], 0.5);
  EXPECT_EQ((*proc->gainSmall)[0][0], 2.0);
  // Channels below 500 Hz borrow the small table, the others the large one.
  EXPECT_EQ(proc->hpac[5].gainMatrix, proc->gainSmall.get());
  // The comparison is of addresses: a channel points into the table owned by the processor and
  // holds no copy. The tables must therefore outlive the channels' use of them.
  EXPECT_EQ(proc->hpac[6].gainMatrix, proc->gainLarge.get());
}

TEST_F(ProcessorFixture, NamedTablesAreTheOnlyOnesRead) {
  // A table the user named wins over the working directory's, and a named table that cannot be
  // read is missing, not replaced by another one behind the user's back.
  WriteTable("gainLarge.csv", 2.0);
  // Both default files are valid and filled with 2.0, so a wrong choice would show as 2.0 in a
  // cell instead of 0.25 or 0.0.
  WriteTable("gainSmall.csv", 2.0);
  WriteTable("mine.csv", 0.25);
  proc->gainLargeFile = "mine.csv";
  proc->gainSmallFile = "no-such-table.csv";
  ProcInitiate(*proc);
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::named);
  EXPECT_EQ(proc->report.gainLargePath, "mine.csv");
  EXPECT_EQ((*proc->gainLarge)[10][60], 0.25);
  EXPECT_EQ(proc->report.gainSmallSource, ProcTableSource::missing);
  EXPECT_EQ(proc->report.gainSmallPath, "no-such-table.csv");
  // A missing table leaves its cells at zero, so the 2.0 from gainSmall.csv has not slipped in.
  EXPECT_EQ((*proc->gainSmall)[0][0], 0.0);
}

TEST_F(ProcessorFixture, ExistingControlFileIsKeptAndMissingTablesAreReported) {
  WriteWholeFile("control.csv", "LR = 1\n");
  ProcInitiate(*proc);
  EXPECT_FALSE(proc->report.controlFileCreated);
  EXPECT_EQ(ReadWholeFile("control.csv"), "LR = 1\n");
  EXPECT_EQ(proc->report.gainLargeSource, ProcTableSource::missing);
  EXPECT_EQ((*proc->gainLarge)[0][0], 0.0);
  EXPECT_EQ(proc->settings.LR, 0);  // settings are read at the first block, not at start
}

// A caller that brings its own settings: no control file is created, and one that exists is
// neither read nor changed.
TEST_F(ProcessorFixture, SettingsInHandLeaveTheControlFileAlone) {
  // Has to be set before ProcInitiate, which would otherwise create control.csv.
  proc->readControlFile = false;
  ProcInitiate(*proc);
  EXPECT_FALSE(std::filesystem::exists("control.csv"));
  EXPECT_TRUE(proc->report.controlFileReady);  // nothing to warn about
  // The values differ from the defaults on purpose. If the poll or the block read this file, LR
  // would become 1 and the loss of channel 0 would become 40.
  WriteWholeFile("control.csv", "LR = 1\nRFS = 1\n100 Hz = 40\n");
  std::vector<std::int16_t> block(2048, 100);
  EXPECT_EQ(ProcPollControl(*proc), 0);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->settings.LR, 0);
  EXPECT_EQ(proc->hpac[0].HL, 0);
  Settings mine;
  mine.HL[0] = 40;
  // ProcProcess works with the processor's own settings, while ProcProcessWith applies those
  // handed to it. The 40 dB reaches the channel through this call alone, with no file involved.
  ProcProcessWith(*proc, mine, block);
  EXPECT_EQ(proc->hpac[0].HL, 40);
  EXPECT_EQ(ReadWholeFile("control.csv"), "LR = 1\nRFS = 1\n100 Hz = 40\n");
}

TEST_F(ProcessorFixture, UnwritableFilesAreNotWrittenAndProcessingGoesOn) {
  std::filesystem::create_directory("output.csv");                 // cannot be opened for writing
  std::filesystem::create_symlink("no/such/dir/c.csv", "control.csv");  // cannot be read or created
  ProcInitiate(*proc);
  EXPECT_FALSE(proc->report.outputLogOpen);
  EXPECT_FALSE(proc->report.controlFileReady);
  // The block has to run without a log and without a control file. Afterwards the directory named
  // output.csv must still be there and empty.
  std::vector<std::int16_t> block(2048, 100);
  ProcProcess(*proc, block);
  EXPECT_TRUE(std::filesystem::is_directory("output.csv"));
  EXPECT_TRUE(std::filesystem::is_empty("output.csv"));
}

TEST_F(ProcessorFixture, EveryBlockIsLoggedAsWrittenBack) {
  ProcInitiate(*proc);
  std::vector<std::int16_t> written;
  for (int b = 0; b < 3; ++b) {
    std::vector<std::int16_t> block(2048);
    // Gives samples from -1000 to 999. The term with b shifts the pattern from block to block, so
    // that the input blocks differ.
    for (int n = 0; n < 2048; ++n) block[n] = static_cast<std::int16_t>((n * 37 + b * 11) % 2000 - 1000);
    ProcProcess(*proc, block);
    written.insert(written.end(), block.begin(), block.end());
  }
  // Destroyed before the file is read, so that text still waiting in a stream buffer cannot be
  // missing from the comparison.
  ProcDestroy(*proc);
  const std::string text = ReadWholeFile("output.csv");
  // The log is one single line, with no newline between blocks or at the end.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const std::vector<long> logged = ParseOutputLog(text);
  // Must stop the test on a mismatch, because the loop uses the same index for both vectors.
  ASSERT_EQ(logged.size(), 3U * 2048U);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    ASSERT_EQ(logged[i], written[i]) << i;
  }
}

TEST_F(ProcessorFixture, ControlEditTakesEffectAtTheNextBlock) {
  ProcInitiate(*proc);
  std::vector<std::int16_t> block(2048, 0);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->settings.LR, 0);
  EXPECT_EQ(proc->hpac[3].HL, 0);
  std::string text = "LR = 1\nRFS = 1\n";
  // Only channel 3 gets a loss. The label "x" is the same on every line, so the value can find its
  // channel only by the position of the line.
  for (int i = 0; i < 25; ++i) text += "x = " + std::to_string(i == 3 ? 40 : 0) + "\n";
  WriteWholeFile("control.csv", text);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->settings.LR, 1);
  EXPECT_EQ(proc->settings.RFS, 1);
  EXPECT_EQ(proc->settings.HL[3], 40);
  EXPECT_EQ(proc->hpac[3].HL, 40);
  // HLlev holds the loss of the next channel up: channel 2 sees the 40 dB of channel 3. An edit to
  // one channel therefore has to update its lower neighbour too.
  EXPECT_EQ(proc->hpac[2].HLlev, 40);
  EXPECT_EQ(proc->hpac[24].HLlev, 0);  // no channel above the last
}


// ---- what stands at the input files at start -------------------------------------------------

struct StartCase {
  const char* name;
  void (*make)();             // in the working directory; "installed/" holds valid tables
  ProcTableSource large;      // where gainLarge came from
  const char* line;           // a start line (warning or fault) containing this; "" for none
  bool failed;                // ProcStartFailed
};

// Grows an empty file to the given size without writing its contents, which keeps the large cases
// quick. 30u << 20 is 31457280 bytes, above both the table limit of 4194304 and the control file
// limit of 16384.
void Sparse(const char* path, std::uintmax_t bytes) {
  WriteWholeFile(path, "");
  std::filesystem::resize_file(path, bytes);
}

// Replaces the single character before the first newline. This works only while the last value of
// the first line is one character long; a longer one would leave its beginning in front of "nan".
std::string NanTable() {
  std::string t = UnitGainTableText();
  return t.replace(t.find('\n') - 1, 1, "nan");  // line 1, column 121
}

// Two outcomes are kept apart for the tables. Something that is not read at all, such as a
// directory, a FIFO or an oversized file, gives a warning and the installed table is used. A file
// that is read but holds bad values is a fault, and the start fails without falling back. Trouble
// with the control file never fails the start in these cases. The lambdas capture nothing, which
// is what lets them convert to the plain function pointer in the struct.
const StartCase kStartCases[] = {
    {"valid tables", [] { WriteUnitGainTables(); }, ProcTableSource::workingDirectory, "", false},
    {"NaN in the large table", [] { WriteUnitGainTables(); WriteWholeFile("gainLarge.csv", NanTable()); },
     ProcTableSource::invalid, "gainLarge.csv: line 1, column 121: \"nan\" is not a finite number", true},
    {"invalid installed table", [] { WriteWholeFile("installed/gainLarge.csv", "1,2\n"); },
     ProcTableSource::invalid, "installed/gainLarge.csv: line 1, column 3: has 2 values, not 121", true},
    {"directory for a table", [] { std::filesystem::create_directory("gainLarge.csv"); },
     ProcTableSource::installed, "gainLarge.csv is a directory: not read", false},
    {"FIFO for a table", [] { ASSERT_EQ(mkfifo("gainLarge.csv", 0600), 0); },
     ProcTableSource::installed, "gainLarge.csv is not a regular file (a FIFO, socket or device): not read", false},
    {"/dev/zero for a table", [] { std::filesystem::create_symlink("/dev/zero", "gainLarge.csv"); },
     ProcTableSource::installed, "gainLarge.csv is not a regular file", false},
    {"30 MB table", [] { Sparse("gainLarge.csv", 30u << 20); },
     ProcTableSource::installed, "gainLarge.csv is larger than 4194304 bytes: not read", false},
    {"directory for the control file", [] { std::filesystem::create_directory("control.csv"); },
     ProcTableSource::installed, "control.csv is a directory: it is left as it is", false},
    {"FIFO for the control file", [] { ASSERT_EQ(mkfifo("control.csv", 0600), 0); },
     ProcTableSource::installed, "control.csv is not a regular file", false},
    {"30 MB control file", [] { Sparse("control.csv", 30u << 20); },
     ProcTableSource::installed, "control.csv is larger than 16384 bytes", false},
    {"control file linked to nothing", [] { std::filesystem::create_symlink("gone/control.csv", "control.csv"); },
     ProcTableSource::installed, "control.csv is a symbolic link to a file that does not exist", false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public testing::TestWithParam<StartCase> {};

// Each case: the right table or fault, one line about it, and the files in the working directory
// other than the processor's own (a failed start creates none) exactly as they were.
TEST_P(StartTest, TellsWhatItFoundAndTouchesNothingElse) {
  const StartCase& c = GetParam();
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  ScopedWorkDir dir;
  std::filesystem::create_directory("installed");
  // Both installed tables are written before make() runs, because a case may overwrite one of them
  // with an invalid table.
  WriteTable("installed/gainLarge.csv", 1.0);
  WriteTable("installed/gainSmall.csv", 1.0);
  c.make();
  std::vector<std::pair<std::string, std::filesystem::file_type>> before;
  // Recorded after make() and before the start, so it holds what the case put there.
  // symlink_status looks at the link itself, so a link to nothing is recorded as a link and not as
  // absent.
  for (const auto& e : std::filesystem::directory_iterator(".")) before.emplace_back(e.path().filename(), e.symlink_status().type());
  auto proc = std::make_unique<Processor>();
  proc->installedDataDir = "installed";
  ProcInitiate(*proc);
  EXPECT_EQ(proc->report.gainLargeSource, c.large);
  EXPECT_EQ(ProcStartFailed(proc->report), c.failed);
  // Warnings come from ProcStartLines and table faults from the report. Both are put in one list
  // so that the count below proves that a problem is told once and not in both places.
  std::vector<std::string> lines = ProcStartLines(*proc);
  for (const std::string* f : {&proc->report.gainLargeFault, &proc->report.gainSmallFault}) {
    if (!f->empty()) lines.push_back(*f);
  }
  if (*c.line == '\0') {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  // A processor whose start failed is not given a block.
  if (!c.failed) {
    std::vector<std::int16_t> block(2048, 1000);
    ProcProcess(*proc, block);  // the poll meets the same control file: nothing more to tell
    EXPECT_EQ(proc->control.events.count, 0U);
  }
  ProcDestroy(*proc);
  std::size_t kept = 0;
  for (const auto& [name, type] : before) {
    EXPECT_EQ(std::filesystem::symlink_status(name).type(), type) << name;
    ++kept;
  }
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename();
    const bool own = name == "output.csv" || name == "control.csv";
    // A name that was not there before is accepted only if it is the log or the control file, and
    // only after a start that succeeded.
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == name; }) ||
                (own && !c.failed))
        << "new file " << name;
  }
  EXPECT_EQ(kept, before.size());
}

// GoogleTest accepts only letters, digits and underscores in these names, so "30 MB table" becomes
// "30_MB_table". Case names must stay different after the replacement, since duplicate test names
// are refused.
INSTANTIATE_TEST_SUITE_P(Cases, StartTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           std::string n = info.param.name;
                           // The cast matters because std::isalnum is undefined for negative
                           // values, which a plain char can hold.
                           for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Valid tables stand in the working directory, yet the invalid named one is not replaced by them.
// The failed start also leaves no output.csv behind.
TEST_F(ProcessorFixture, ANamedInvalidTableIsAFault) {
  WriteUnitGainTables();
  WriteWholeFile("mine.csv", "x\n");
  proc->gainSmallFile = "mine.csv";
  ProcInitiate(*proc);
  EXPECT_EQ(proc->report.gainSmallSource, ProcTableSource::invalid);
  EXPECT_EQ(proc->report.gainSmallFault, "mine.csv: line 1, column 1: \"x\" is not a number");
  EXPECT_FALSE(std::filesystem::exists("output.csv"));
}

// ---- what the poll tells ------------------------------------------------------------------------

std::string Control(const std::string& lr, const std::string& rfs, int loss) {
  std::string t = "LR = " + lr + "\nRFS = " + rfs + "\n";
  // Gives all 25 channels the same loss; the label plays no part.
  for (int i = 0; i < 25; ++i) t += "ch = " + std::to_string(loss) + "\n";
  return t;
}

// Each thing is told once when it appears, not at every block, and again only after it was
// mended and came back.
TEST_F(ProcessorFixture, PollTellsEachThingOnceWhenItAppears) {
  WriteUnitGainTables();
  ProcInitiate(*proc);
  // The steps build on each other, so their order matters. "yes" after "on" is told because the
  // faulty line has changed, and "on" is told again after "1" mended it. Raising the losses from
  // 10 to 20 with both switches at 0 leaves them inaudible and tells nothing new. When the file
  // returns after the directory, only its return is told, since the inaudible losses stayed in
  // force meanwhile. Setting LR to 1 ends that condition, so the last step tells it afresh.
  const struct {
    std::string control;  // "" makes control.csv a directory
    std::vector<ProcEventKind> told;
  } steps[] = {
      {Control("on", "1", 10), {ProcEventKind::controlLine}},
      {Control("on", "1", 10), {}},
      {Control("yes", "1", 10), {ProcEventKind::controlLine}},
      {Control("1", "1", 10), {}},
      {Control("on", "1", 10), {ProcEventKind::controlLine}},
      {Control("0", "0", 10), {ProcEventKind::lossesInaudible}},
      {Control("0", "0", 20), {}},
      {"", {ProcEventKind::controlUnusable}},
      {"", {}},
      {Control("0", "0", 20), {ProcEventKind::controlUsableAgain}},
      {Control("1", "0", 20), {}},
      {Control("0", "0", 20), {ProcEventKind::lossesInaudible}},
  };
  std::vector<std::int16_t> block(2048, 0);
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    // Steps alternate between a file and a directory of the same name, and neither can be created
    // over the other.
    std::filesystem::remove_all("control.csv");
    if (s.control.empty()) {
      std::filesystem::create_directory("control.csv");
    } else {
      WriteWholeFile("control.csv", s.control);
    }
    const Settings before = proc->settings;
    ProcProcess(*proc, block);
    std::vector<ProcEventKind> told;
    for (const ProcEvent& e : ProcPendingEvents(*proc)) told.push_back(e.kind);
    EXPECT_EQ(told, s.told);
    if (s.control.empty()) {
      EXPECT_EQ(proc->settings.HL, before.HL);  // a directory keeps the settings in force
    }
    // Events stay pending until cleared, so without this the next step would also see those of
    // this one.
    ProcClearEvents(*proc);
  }
}

TEST_F(ProcessorFixture, EventLinesNameTheLineAndWhatItReadsAs) {
  WriteUnitGainTables();
  ProcInitiate(*proc);
  // Four of the five lines give an event; "RFS = 1" is in order and gives none. The events are
  // expected in the order of the lines.
  WriteWholeFile("control.csv", "LR = on\nRFS = 1\n100 Hz = 4e1\n147 Hz = 75\n201 Hz\n");
  std::vector<std::int16_t> block(2048, 0);
  ProcProcess(*proc, block);
  std::vector<std::string> lines;
  for (const ProcEvent& e : ProcPendingEvents(*proc)) lines.push_back(ProcEventText(*proc, e));
  const std::vector<std::string> expected = {
      "control.csv: line 1 \"LR = on\" holds no number: LR reads as 0 (off; only a number other than 0 "
      "switches it on)",
      "control.csv: line 3 \"100 Hz = 4e1\": the loss of the 100 Hz channel reads as 4 dB (only the digits "
      "up to the first other character count)",
      "control.csv: line 4 \"147 Hz = 75\": the loss of the 147 Hz channel reads as 57 dB (losses are 0 to 57 dB)",
      "control.csv: line 5 \"201 Hz\" has no value after \"=\": the loss of the 201 Hz channel stays 0 dB (a "
      "line counts by its position, so the lines below it keep their places)",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(proc->settings.LR, 0);
  // "4e1" counts as 4 and not as 40, because reading stops at the "e".
  EXPECT_EQ(proc->settings.HL[0], 4);
}

// A loud signal through gains of 1000 drives the output far past 16 bits: every clipped sample
// is counted, and each sits at a rail of the range (an unclipped one may sit there too).
TEST_F(ProcessorFixture, ClippedSamplesAreCounted) {
  std::filesystem::create_directory("loud");
  WriteTable("loud/gainLarge.csv", 1000.0);
  WriteTable("loud/gainSmall.csv", 1000.0);
  proc->gainLargeFile = "loud/gainLarge.csv";
  proc->gainSmallFile = "loud/gainSmall.csv";
  ProcInitiate(*proc);
  std::uint64_t atRail = 0;
  for (int b = 0; b < 4; ++b) {
    std::vector<std::int16_t> block(2048);
    // A square wave that changes sign every 8 samples. With the time step of 1/32000 s its period
    // of 16 samples makes 2000 Hz.
    for (int n = 0; n < 2048; ++n) block[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(((n / 8) % 2 == 0) ? 20000 : -20000);
    ProcProcess(*proc, block);
    atRail += static_cast<std::uint64_t>(std::count_if(block.begin(), block.end(), [](std::int16_t s) { return s == 32767 || s == -32768; }));
  }
  EXPECT_EQ(proc->outputSamples, 4U * 2048U);
  EXPECT_GT(proc->saturatedSamples, 1000U);
  EXPECT_LE(proc->saturatedSamples, atRail);
  const std::string line = ProcSaturationText(*proc);
  // Position 0 means that the text begins with the count. The total of 8192 is 4 blocks of 2048
  // samples.
  EXPECT_EQ(line.find(std::to_string(proc->saturatedSamples) + " of 8192 output samples ("), 0U) << line;
}

TEST_F(ProcessorFixture, QuietRunTellsNoClipping) {
  WriteUnitGainTables();
  ProcInitiate(*proc);
  std::vector<std::int16_t> block(2048, 100);
  ProcProcess(*proc, block);
  EXPECT_EQ(proc->saturatedSamples, 0U);
  EXPECT_EQ(ProcSaturationText(*proc), "");
}

// The full-scale gain saturates what it pushes past 16 bits and counts exactly those: at g = 2,
// 16384 -> 32768 and -16385 -> -32770 clip, -16384 -> -32768 and 16383 -> 32766 do not.
TEST_F(ProcessorFixture, InputClippedByTheFullScaleGainIsCounted) {
  WriteUnitGainTables();
  proc->inputGain = 2.0;
  ProcInitiate(*proc);
  // Two of these four values clip at a gain of 2, and they lie on opposite sides of the range,
  // while their neighbours just fit. Over 4096 samples the pattern repeats 1024 times, which gives
  // the 2048 expected below.
  const std::int16_t pattern[] = {16384, -16384, 16383, -16385};
  for (int b = 0; b < 2; ++b) {
    std::vector<std::int16_t> block(2048);
    for (std::size_t n = 0; n < block.size(); ++n) block[n] = pattern[n % 4];
    ProcProcess(*proc, block);
  }
  EXPECT_EQ(proc->inputClippedSamples, 2048U);
  EXPECT_EQ(proc->inputSamples, 4096U);
  EXPECT_EQ(ProcInputClipText(proc->inputClippedSamples, proc->inputSamples),
            "2048 of 4096 input samples processed (50 %) were clipped to the 16-bit range by the full-scale gain");
  EXPECT_EQ(ProcInputClipText(0, 4096), "");
}

// What the full-scale setting accepts, and the gain it gives: 10^((X - 87.3) / 20), so the
// model's own scale is exactly 1 and every 20 dB is a factor of ten.
TEST(FullScaleSetting, AcceptsSaneLevelsAndRefusesTheRest) {
  // Both ends of the range are accepted: 40 gives a gain of about 0.0043 and 140 about 431.5,
  // while 39.99 and 140.01 are refused. Blanks around a number are allowed, but other text after
  // it, as in "100dB" or "100,5", refuses the whole entry. "1e999" is too large for a double and
  // is reported as out of range, not as infinite.
  const struct {
    const char* text;
    double gain;  // 0: refused
    const char* reason;
  } cases[] = {
      {"87.3", 1.0, ""},
      {" 107.3 ", 10.0, ""},
      {"67.3", 0.1, ""},
      {"40", std::pow(10.0, -47.3 / 20.0), ""},
      {"140", std::pow(10.0, 52.7 / 20.0), ""},
      {"", 0, "is not a number"},
      {"abc", 0, "is not a number"},
      {"100dB", 0, "is not a number"},
      {"100,5", 0, "is not a number"},
      {"nan", 0, "is not a finite number"},
      {"inf", 0, "is not a finite number"},
      {"-inf", 0, "is not a finite number"},
      {"1e999", 0, "is out of range"},
      {"39.99", 0, "is out of range"},
      {"140.01", 0, "is out of range"},
      {"-87.3", 0, "is out of range"},
  };
  for (const auto& c : cases) {
    // A value that no accepted text can give, so the check below can tell that a refusal leaves
    // the caller's variable untouched.
    double db = -1.0;
    const std::string why = ProcFullScaleParse(c.text, db);
    // Zero can stand for a refusal because a power of ten is never 0 within the accepted range.
    if (c.gain == 0) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
      EXPECT_NE(why.find("from 40 to 140"), std::string::npos) << why;
      EXPECT_EQ(db, -1.0) << c.text;
    } else {
      EXPECT_EQ(why, "") << c.text;
      // The tolerance grows with the gain, so 0.0043 and 431.5 are checked to the same relative
      // accuracy.
      EXPECT_NEAR(ProcFullScaleGain(db), c.gain, 1e-12 * c.gain) << c.text;
    }
  }
  // The default is no scaling at all, not a gain that merely rounds to 1.
  EXPECT_EQ(ProcFullScaleGain(kProcModelFullScaleDb), 1.0);
}

}  // namespace
