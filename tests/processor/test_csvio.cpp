// The control file, gain files and output-log format.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "processor/CSVio.h"
#include "support/ScopedWorkDir.h"

namespace {

// Feeds the control-file, gain-table, default-file and sample-log functions with small texts or
// real files and compares the settings, matrices, notes and error codes they give back. Most of
// the larger checks are tables of rows run by value-parameterized suites, where a row's name,
// passed through CaseName, becomes the test's name. Checks that write files first create a
// ScopedWorkDir, because they use relative paths, and the others work on text in memory. Targets
// start at recognisable values, so a setting left alone can be told from one that was read as 0.
struct ControlCase {
  const char* name;
  std::string text;        // content of control.csv
  // A non-zero start separates a kept setting from one read as 0: LR stays 3 when its line is
  // empty, but goes from 1 to 0 when its value is the word "on".
  int lrBefore, rfsBefore;
  int lr, rfs, result;     // after reading
  std::array<int, 3> hl;   // channels 0..2 after reading; they start at 11, 22, 33
};

// The parentheses choose the constructor taking a count and a character. Braces would make the
// compiler prefer the list-of-characters constructor.
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

const ControlCase kControlCases[] = {
    {"compact", "LR=1\nRFS=0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"spaced", "LR = 1\nRFS = 0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"comment after comma", "LR = 1, comment\nRFS = 0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"word is no number", "LR = on\nRFS = 0\n", 1, 0, 0, 0, 0, {11, 22, 33}},
    {"RFS switched off", "LR = 0\nRFS = 0\n", 0, 1, 0, 0, 1, {11, 22, 33}},
    {"RFS switched on", "LR = 0\nRFS = 1\n", 0, 0, 0, 1, 1, {11, 22, 33}},
    {"RFS one to two", "LR = 0\nRFS = 2\n", 0, 1, 0, 2, 0, {11, 22, 33}},
    {"RFS stays off", "LR = 0\nRFS = 0\n", 0, 0, 0, 0, 0, {11, 22, 33}},
    {"loss above 57", "LR = 0\nRFS = 0\n100 Hz = 75\n", 0, 0, 0, 0, 0, {57, 22, 33}},
    {"negative loss", "LR = 0\nRFS = 0\n100 Hz = -5\n147 Hz = 57\n", 0, 0, 0, 0, 0, {0, 57, 33}},
    {"fewer lines update only those", "LR = 0\nRFS = 0\n100 Hz = 5\n", 0, 0, 0, 0, 0, {5, 22, 33}},
    {"leading equals and commas", "==LR =,,1\nRFS =,2\n", 0, 0, 1, 2, 1, {11, 22, 33}},
    {"value field without number", "LR =\nRFS =   \n", 1, 1, 0, 0, 1, {11, 22, 33}},
    {"blank before commas is a value field", "LR = ,,,5\nRFS = 1\n", 3, 0, 0, 1, 1, {11, 22, 33}},
    {"empty line keeps the setting", "\nRFS = 1\n\n147 Hz = 9\n", 3, 0, 3, 1, 1, {11, 9, 33}},
    {"only commas keep the setting", "LR =,,,\nRFS = 1\n", 3, 1, 3, 1, 0, {11, 22, 33}},
    {"one line only", "LR = 2\n", 0, 1, 2, 1, 0, {11, 22, 33}},
    {"empty file", "", 4, 1, 4, 1, 0, {11, 22, 33}},
    {"CRLF line ends", "LR = 1\r\nRFS = 1\r\n100 Hz = 7\r\n", 0, 1, 1, 1, 0, {7, 22, 33}},
    {"huge value saturates", "LR = 99999999999999\nRFS = 0\n100 Hz = 99999999999\n", 0, 0, 2147483647, 0, 0,
     {57, 22, 33}},
    // A long label must not split the line and shift the channels.
    {"long line", "LR = 1\nRFS = 0\n" + Repeat('x', 12000) + " = 4\n147 Hz = 6\n", 0, 0, 1, 0, 0,
     {4, 6, 33}},
    // Larger than any control file: refused whole, nothing changes.
    {"too large", "LR = 1\nRFS = 0\n" + Repeat('x', 70000) + " = 4\n147 Hz = 6\n", 0, 0, 0, 0, 0,
     {11, 22, 33}},
};

// GoogleTest accepts only letters, digits and underscores here, so "RFS one to two" becomes
// "RFS_one_to_two". Names must also be unique within a suite, so two rows may not differ in
// punctuation alone.
std::string CaseName(const std::string& text) {
  std::string n = text;
  for (char& ch : n) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages, instead of dumping the bytes of the struct.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlFileTest : public testing::TestWithParam<ControlCase> {};

// Each row runs through a real file, so opening and size limits are covered along with the
// parsing. Both the result and the settings are compared, since a row may change settings and
// still return 0.
TEST_P(ControlFileTest, ReadsLRRFSAndLossesByLinePosition) {
  const ControlCase& c = GetParam();
  ScopedWorkDir dir;
  WriteWholeFile("control.csv", c.text);
  Settings s;
  s.LR = c.lrBefore;
  s.RFS = c.rfsBefore;
  // Channels 3 to 24 hold 44, a valid loss that no row writes. No row has the 27 lines needed to
  // reach channel 24, so the last check catches a reader that clears or defaults channels without
  // a line.
  s.HL.fill(44);
  s.HL[0] = 11;
  s.HL[1] = 22;
  s.HL[2] = 33;
  EXPECT_EQ(CSVreadInt("control.csv", s), c.result);
  EXPECT_EQ(s.LR, c.lr);
  EXPECT_EQ(s.RFS, c.rfs);
  EXPECT_EQ(s.HL[0], c.hl[0]);
  EXPECT_EQ(s.HL[1], c.hl[1]);
  EXPECT_EQ(s.HL[2], c.hl[2]);
  EXPECT_EQ(s.HL[24], 44);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFileTest, testing::ValuesIn(kControlCases),
                         [](const testing::TestParamInfo<ControlCase>& info) { return CaseName(info.param.name); });

// The same Settings object goes through all five reads, so the order matters: each result compares
// the new RFS with the one left by the read before. The repeated text returns 0 because RFS
// already has that value.
TEST(ControlFile, SwitchingRfsIsReportedOnce) {
  Settings s;
  s.RFS = 1;
  EXPECT_EQ(CSVreadIntText("LR = 0\nRFS = 0\n", s), 1);
  EXPECT_EQ(CSVreadIntText("LR = 0\nRFS = 0\n", s), 0);
  EXPECT_EQ(CSVreadIntText("LR = 0\nRFS = 3\n", s), 1);
  EXPECT_EQ(CSVreadIntText("LR = 0\nRFS = 3\n", s), 0);
  EXPECT_EQ(CSVreadIntText("LR = 0\nRFS = -1\n", s), 0);  // on to on: no width changes
}

// Channel i stands on line i + 3, so 30 channel lines run five past the last channel. The values 1
// to 25 are all different and below 57, so a shift by one line would show and no clamping can hide
// it.
TEST(ControlFile, AllChannelsAndNoMoreAreRead) {
  ScopedWorkDir dir;
  std::string text = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 30; ++i) {
    text += std::to_string(i) + " Hz = " + std::to_string(i + 1) + "\n";
  }
  WriteWholeFile("control.csv", text);
  Settings s;
  EXPECT_EQ(CSVreadInt("control.csv", s), 1);  // RFS switched on
  EXPECT_EQ(s.LR, 1);
  EXPECT_EQ(s.RFS, 1);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(s.HL[static_cast<std::size_t>(i)], i + 1);  // lines 28.. are not channels
  }
}

// A missing file returns 0, the same as a file that leaves RFS alone, so the result by itself does
// not tell a caller whether anything was read.
TEST(ControlFile, MissingFileChangesNothing) {
  ScopedWorkDir dir;
  Settings s;
  s.HL.fill(3);
  s.LR = 5;
  s.RFS = 1;
  EXPECT_EQ(CSVreadInt("control.csv", s), 0);
  EXPECT_EQ(s.LR, 5);
  EXPECT_EQ(s.RFS, 1);
  EXPECT_EQ(s.HL[0], 3);
}

TEST(ControlFile, DefaultContentIsByteExact) {
  ScopedWorkDir dir;
  // The frequencies must be cut to whole numbers, not rounded: 147.9 has to appear as 147. The
  // first and last values carry floating-point residue that must not reach the text.
  const std::array<double, 25> fc = {100.00000000000001, 147.9, 201, 262, 333, 414, 506, 612, 732,
                                     871, 1029, 1209, 1416, 1652, 1922, 2231, 2584, 2988, 3450,
                                     3978, 4582, 5273, 6063, 6966, 8000.000000000003};
  ASSERT_TRUE(CSVwriteDefaultControl("control.csv", fc));
  const std::string expected =
      "LR = 0\nRFS = 0\n100 Hz = 0\n147 Hz = 0\n201 Hz = 0\n262 Hz = 0\n333 Hz = 0\n414 Hz = 0\n"
      "506 Hz = 0\n612 Hz = 0\n732 Hz = 0\n871 Hz = 0\n1029 Hz = 0\n1209 Hz = 0\n1416 Hz = 0\n"
      "1652 Hz = 0\n1922 Hz = 0\n2231 Hz = 0\n2584 Hz = 0\n2988 Hz = 0\n3450 Hz = 0\n3978 Hz = 0\n"
      "4582 Hz = 0\n5273 Hz = 0\n6063 Hz = 0\n6966 Hz = 0\n8000 Hz = 0\n";
  EXPECT_EQ(ReadWholeFile("control.csv"), expected);
}

// ---- gain files -------------------------------------------------------------------------------

// A valid table as text: entry (r, c) is r + c / 1000, each line joined by `sep`.
std::string TableText(const std::string& sep = ",") {
  std::string t;
  for (int r = 0; r < 58; ++r) {
    // Adding 1000 and dropping the first digit pads the column to three places: column 7 gives
    // "1007", then "007", so row 3 holds "3.007". The last value of a row is followed by the line
    // end instead of the separator.
    for (int c = 0; c < 121; ++c) t += std::to_string(r) + "." + std::to_string(1000 + c).substr(1) + (c < 120 ? sep : "\n");
  }
  return t;
}

// The table text with line `line` (1-based) replaced.
std::string WithLine(std::string t, int line, const std::string& replacement) {
  std::size_t b = 0;
  for (int i = 1; i < line; ++i) b = t.find('\n', b) + 1;
  const std::size_t e = t.find('\n', b);
  // The range stops before the newline, so the line end survives, and an empty replacement leaves
  // a blank line instead of joining two lines.
  return t.replace(b, e - b, replacement);
}

// Line 1 with its value number `column` (1-based) replaced.
std::string WithValue(const std::string& value, int column = 7) {
  std::string row;
  // The value goes in unquoted and unchecked, so it may be blank or malformed. All other places
  // hold a plain 1, which leaves the value under test as the only possible fault in the line.
  for (int c = 1; c <= 121; ++c) row += (c == column ? value : std::string("1")) + (c < 121 ? "," : "");
  return WithLine(TableText(), 1, row);
}

struct GainCase {
  const char* name;
  std::string text;
  // The test derives validity from the line alone, so a rejected row needs a line of at least 1.
  // Column 0 goes with faults of a whole line, such as a missing or surplus one.
  int line, column;    // of the fault; 0, 0 when the table is valid
  const char* reason;  // a part of the reason
};

const GainCase kGainCases[] = {
    {"valid", TableText(), 0, 0, ""},
    {"blanks around values, trailing comma, CRLF, blank lines at the end",
     WithLine(TableText(), 2, " 1 ,\t2," + std::string("3,") + [] { std::string r; for (int c = 3; c < 121; ++c) r += "1,"; return r; }()) + "\r\n\n\n",
     0, 0, ""},
    {"consecutive commas are one separator", WithLine(TableText(), 3, [] { std::string r = "1"; for (int c = 1; c < 121; ++c) r += ",,1"; return r; }()), 0, 0, ""},
    {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + TableText(), 0, 0, ""},
    {"byte-order mark inside", WithValue("\xEF\xBB\xBF" "1", 2), 1, 2, "not a number"},
    {"NaN", WithValue("nan"), 1, 7, "not a finite number"},
    {"infinity", WithValue("inf"), 1, 7, "not a finite number"},
    {"overflows the double range", WithValue("1e400"), 1, 7, "out of the range"},
    {"finite but absurd", WithValue("1e308"), 1, 7, "above 1e6"},
    {"just above the largest gain", WithValue("1000000.1"), 1, 7, "above 1e6"},
    {"negative", WithValue("-0.5", 121), 1, 121, "negative"},
    {"garbage", WithValue("1x"), 1, 7, "not a number"},
    {"hex float", WithValue("0x1p3"), 1, 7, "not a number"},
    {"blank value", WithValue(" "), 1, 7, "no value"},
    {"semicolons", TableText(";"), 1, 1, "not a number"},
    {"header row", "level0,level1\n" + TableText(), 1, 1, "not a number"},
    {"short row", WithLine(TableText(), 30, "1,2,3"), 30, 4, "has 3 values, not 121"},
    {"long row", WithLine(TableText(), 5, TableText().substr(0, TableText().find('\n')) + ",9"), 5, 122, "more than 121"},
    {"empty file", "", 1, 0, "missing"},
    {"one row", TableText().substr(0, TableText().find('\n') + 1), 2, 0, "missing"},
    {"blank line inside", WithLine(TableText(), 10, ""), 10, 1, "has 0 values"},
    {"a 59th line", TableText() + "1,2\n", 59, 0, "one line too many"},
    {"UTF-16", std::string("\xFF\xFE" "1\0,\0", 6), 1, 1, "not a number"},
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class GainTableTest : public testing::TestWithParam<GainCase> {};

TEST_P(GainTableTest, AcceptsOnlyFullTablesOfFiniteGains) {
  const GainCase& c = GetParam();
  auto m = std::make_unique<GainMatrix>();
  // No accepted table can contain -7, because negative gains are refused. In a valid row, the
  // later check that each value is at least 0 therefore also proves that every entry was written.
  for (auto& row : *m) row.fill(-7.0);
  CSVgainResult r;
  const bool valid = CSVparseGainTable(c.text, *m, r);
  EXPECT_EQ(valid, c.line == 0);
  EXPECT_EQ(r.valid, valid);
  EXPECT_EQ(r.line, c.line);
  EXPECT_EQ(r.column, c.column);
  // Only a part of the reason is compared, so the wording around it may change without breaking
  // the rows.
  EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  if (valid) {
    // The last entry's text is "57.120", which must give exactly the same double as the literal.
    // No valid row replaces that line.
    EXPECT_EQ((*m)[57][120], 57.12);
    for (const auto& row : *m) {
      for (double v : row) EXPECT_TRUE(std::isfinite(v) && v >= 0.0);
    }
  } else {
    // Some faults come late: the short row follows 29 good lines and the 59th line follows a
    // complete table. Even then the first entry must be untouched, so values may not reach the
    // caller's matrix before the whole text has passed.
    EXPECT_EQ((*m)[0][0], -7.0);  // a rejected table changes nothing
    EXPECT_EQ((*m)[57][120], -7.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GainTableTest, testing::ValuesIn(kGainCases),
                         [](const testing::TestParamInfo<GainCase>& info) { return CaseName(info.param.name); });

TEST(GainFile, ValuesReadExactlyAsTheirDecimalText) {
  // The installed tables and every golden file rest on the same doubles a C library's atof gives.
  auto m = std::make_unique<GainMatrix>();
  CSVgainResult r;
  ASSERT_TRUE(CSVparseGainTable(WithValue("0.1", 1), *m, r));
  EXPECT_EQ((*m)[0][0], std::strtod("0.1", nullptr));
  ASSERT_TRUE(CSVparseGainTable(WithValue("+2.5e-3", 1), *m, r));
  EXPECT_EQ((*m)[0][0], 2.5e-3);
  // The upper limit is inclusive: 1e6 is accepted here, while 1000000.1 is refused in the table of
  // cases.
  ASSERT_TRUE(CSVparseGainTable(WithValue("1e6", 1), *m, r));
  EXPECT_EQ((*m)[0][0], 1e6);
}

TEST(GainFile, TheShippedTablesAreValid) {
  // The files are read from the source tree, so no work directory is needed. A failure does not
  // end the loop, and both tables get reported.
  for (const char* name : {"gainLarge.csv", "gainSmall.csv"}) {
    auto m = std::make_unique<GainMatrix>();
    const CSVgainResult r = CSVreadGainTable((std::string(DUNMOREL_SOURCE_DIR) + "/data/" + name).c_str(), *m);
    EXPECT_TRUE(r.valid) << name << ": line " << r.line << ", column " << r.column << ": " << r.reason;
  }
}

TEST(OutputLog, FormatsEverySampleWithCommaAndSpace) {
  const std::vector<std::int16_t> s = {0, -1, 32767, -32768, 42};
  // Eight characters per sample is the worst case: "-32768" takes six and the comma and space two
  // more.
  std::vector<char> text(s.size() * 8);
  const std::size_t n = CSVformatSamples(s, text);
  // The text is built from the returned length, so no terminating zero is needed. The separator
  // also follows the last sample, which makes 26 characters for these five samples.
  EXPECT_EQ(std::string(text.data(), n), "0, -1, 32767, -32768, 42, ");
}

}  // namespace

namespace {

// The example control files shipped for users: every one sets both switches and all 25
// channels within the range of the gain matrices.
TEST(ControlFile, ShippedPresetsSetEveryChannel) {
  int presets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(DUNMOREL_SOURCE_DIR) + "/presets")) {
    if (entry.path().string().ends_with(".control.csv")) {
      ++presets;
      const std::string text = ReadWholeFile(entry.path());
      // Two switches and 25 channels make 27 lines, each of which must end in a newline, the last
      // one included.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27) << entry.path();
      Settings s;
      // Losses read from a file are confined to 0..57, so a -1 left afterwards means that the
      // channel's line gave no value. The switches start at -1 for the same reason.
      s.HL.fill(-1);
      s.LR = -1;
      s.RFS = -1;
      CSVreadInt(entry.path().c_str(), s);
      EXPECT_TRUE(s.LR == 0 || s.LR == 1) << entry.path();
      EXPECT_TRUE(s.RFS == 0 || s.RFS == 1) << entry.path();
      for (std::int32_t v : s.HL) EXPECT_TRUE(v >= 0 && v <= 57) << entry.path();
    }
  }
  // Without this lower bound, an empty folder or a changed file suffix would let the loop check
  // nothing and still pass.
  EXPECT_GE(presets, 5);
}

}  // namespace

namespace {

// ---- bounded reads -----------------------------------------------------------------------------

// What can stand at the path of an input file. Each is refused without being opened for a
// blocking read: a FIFO with no writer or an endless device would otherwise hang the reader.
struct PathCase {
  const char* name;
  void (*make)();  // makes "f" in the working directory
  CSVfileState state;
  std::size_t size;  // bytes read when ok
};

void WriteBytes(std::size_t n) { WriteWholeFile("f", std::string(n, 'x')); }

// The sizes straddle the bound of 64 bytes: 64 is read whole, while 65 is refused with size 0
// instead of being cut short. Links are judged by their target, so one to a three-byte file reads
// 3 bytes and one to a device is not regular. A link whose target is missing has its own state,
// distinct from an absent path. The sparse file has a length of 30 MB but needs hardly any disk
// space.
const PathCase kPathCases[] = {
    {"small file", [] { WriteBytes(10); }, CSVfileState::ok, 10},
    {"empty file", [] { WriteBytes(0); }, CSVfileState::ok, 0},
    {"exactly the bound", [] { WriteBytes(64); }, CSVfileState::ok, 64},
    {"one byte over", [] { WriteBytes(65); }, CSVfileState::tooLarge, 0},
    {"30 MB sparse file", [] { WriteBytes(0); std::filesystem::resize_file("f", 30u << 20); }, CSVfileState::tooLarge, 0},
    {"nothing", [] {}, CSVfileState::absent, 0},
    {"directory", [] { std::filesystem::create_directory("f"); }, CSVfileState::directory, 0},
    {"FIFO without writer", [] { ASSERT_EQ(mkfifo("f", 0600), 0); }, CSVfileState::notRegular, 0},
    {"link to /dev/zero", [] { std::filesystem::create_symlink("/dev/zero", "f"); }, CSVfileState::notRegular, 0},
    {"link to /dev/urandom", [] { std::filesystem::create_symlink("/dev/urandom", "f"); }, CSVfileState::notRegular, 0},
    {"link to a file", [] { WriteWholeFile("g", "abc"); std::filesystem::create_symlink("g", "f"); }, CSVfileState::ok, 3},
    {"link to nothing", [] { std::filesystem::create_symlink("missing", "f"); }, CSVfileState::brokenLink, 0},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class BoundedReadTest : public testing::TestWithParam<PathCase> {};

TEST_P(BoundedReadTest, ReadsOnlyRegularFilesWithinTheBound) {
  const PathCase& c = GetParam();
  ScopedWorkDir dir;
  // This must come after the work directory is set up, because the row creates its entries under
  // relative names.
  c.make();
  std::array<char, 65> buffer{};  // a bound of 64 bytes
  // The bound is one less than the buffer's size, so a file of 65 bytes is refused although it
  // would fit.
  const CSVreadResult r = CSVreadBounded("f", buffer);
  EXPECT_EQ(r.state, c.state);
  EXPECT_EQ(r.size, c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedReadTest, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return CaseName(info.param.name); });

// Here the system reports that a path component is not a directory, a different error from a
// missing entry, yet the state must be the same.
TEST(BoundedRead, PathThroughAFileIsAbsent) {
  ScopedWorkDir dir;
  WriteWholeFile("f", "x");
  std::array<char, 8> buffer{};
  EXPECT_EQ(CSVreadBounded("f/control.csv", buffer).state, CSVfileState::absent);
}

// ---- default control file ----------------------------------------------------------------------

constexpr std::array<double, 25> kFc = {100, 147, 201, 262, 333, 414, 506, 612, 732, 871, 1029, 1209, 1416,
                                        1652, 1922, 2231, 2584, 2988, 3450, 3978, 4582, 5273, 6063, 6966, 8000};

// Directory iteration has no defined order, so the names are sorted to make two listings
// comparable. Links are listed under their own names, whether or not their target exists.
std::vector<std::string> Entries() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whatever already stands at the path is left exactly as it was, and no spare file remains.
TEST(DefaultControl, NeverReplacesWhatIsThere) {
  const struct {
    const char* name;
    void (*make)();
  } cases[] = {
      {"a file the user cannot read", [] { WriteWholeFile("control.csv", "LR = 1\n"); std::filesystem::permissions("control.csv", std::filesystem::perms::owner_write); }},
      {"an empty file", [] { WriteWholeFile("control.csv", ""); }},
      {"a directory", [] { std::filesystem::create_directory("control.csv"); }},
      {"a link to nothing", [] { std::filesystem::create_symlink("elsewhere.csv", "control.csv"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps one row's control.csv from standing in the way of the
    // next.
    ScopedWorkDir dir;
    c.make();
    const auto before = Entries();
    // symlink_status looks at the link itself. Following it would report the dangling link as not
    // found and lose the type that is compared afterwards.
    const auto status = std::filesystem::symlink_status("control.csv");
    int error = 0;
    EXPECT_FALSE(CSVwriteDefaultControl("control.csv", kFc, &error));
    EXPECT_EQ(error, EEXIST);
    // For the dangling link this also proves that nothing was written through it, since that would
    // have created elsewhere.csv.
    EXPECT_EQ(Entries(), before);
    EXPECT_EQ(std::filesystem::symlink_status("control.csv").type(), status.type());
    if (status.type() == std::filesystem::file_type::regular) {
      // The size tells the two regular files apart, and reading it needs no read permission on the
      // file. The permissions are opened up only afterwards, so that the content can be read back.
      const std::string expected = std::filesystem::file_size("control.csv") == 0 ? "" : "LR = 1\n";
      std::filesystem::permissions("control.csv", std::filesystem::perms::owner_all);
      EXPECT_EQ(ReadWholeFile("control.csv"), expected);
    }
  }
}

TEST(DefaultControl, IsCreatedWholeWithNoSpareFileLeft) {
  ScopedWorkDir dir;
  ASSERT_TRUE(CSVwriteDefaultControl("control.csv", kFc));
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.csv"});
  // The temporary stream lives until the end of the full expression, so the iterators stay valid
  // while counting. They must be the unformatted kind, because formatted input would skip the
  // newlines being counted.
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>("control.csv")),
                       std::istreambuf_iterator<char>(), '\n'),
            27);
}

// A disk that fills up while the file is written (a file-size limit stands in for it): no
// control.csv at all, rather than a truncated one the next run would read, and no spare file.
TEST(DefaultControl, FailedWriteLeavesNoControlFile) {
  ScopedWorkDir dir;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write fails with EFBIG instead, which is the error expected below.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without special rights.
  small.rlim_cur = 50;  // the default text is about 400 bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int error = 0;
  const bool created = CSVwriteDefaultControl("control.csv", kFc, &error);
  // The limit applies to the whole process, including test output redirected to a file, so it is
  // lifted before any result is checked.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(created);
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(Entries().empty());
}

// ---- what reads differently from what it says ------------------------------------------------

struct NoteCase {
  const char* name;
  std::string text;
  int line;  // 1-based line with the note, 0: none anywhere
  CSVnote note;
  int value;  // what the setting reads as
};

// A unit after a space, as in "20 dB", gets no note, but characters directly after the digits do:
// "4e1" reads as 4, "22.5" as 22 and "0x28" as 0. A noValue row expects 5, the value set before
// reading, because such a line changes nothing. A comment as first line takes LR's place, so the
// line "LR = 1" below it sets RFS.
const NoteCase kNoteCases[] = {
    {"plain file", "LR = 1\nRFS = 0\n100 Hz = 20\n", 0, CSVnote::none, 0},
    {"comment after a comma", "LR = 1, on\nRFS = 0\n", 0, CSVnote::none, 0},
    {"unit after the loss", "LR = 1\nRFS = 0\n100 Hz = 20 dB\n", 0, CSVnote::none, 0},
    {"CRLF", "LR = 1\r\nRFS = 0\r\n", 0, CSVnote::none, 0},
    {"word", "LR = on\nRFS = 0\n", 1, CSVnote::noNumber, 0},
    {"yes", "LR = 0\nRFS = yes\n", 2, CSVnote::noNumber, 0},
    {"exponent 1e308", "LR = 1e308\nRFS = 0\n", 1, CSVnote::trailingText, 1},
    {"exponent 4e1", "LR = 0\nRFS = 0\n100 Hz = 4e1\n", 3, CSVnote::trailingText, 4},
    {"hex 0x28", "LR = 0\nRFS = 0\n100 Hz = 0\n147 Hz = 0x28\n", 4, CSVnote::trailingText, 0},
    {"decimal", "LR = 0\nRFS = 0\n100 Hz = 22.5\n", 3, CSVnote::trailingText, 22},
    {"loss above 57", "LR = 0\nRFS = 0\n100 Hz = 75\n", 3, CSVnote::outOfRange, 57},
    {"negative loss", "LR = 0\nRFS = 0\n100 Hz = -3\n", 3, CSVnote::outOfRange, 0},
    {"beyond 32 bits", "LR = 99999999999\nRFS = 0\n", 1, CSVnote::outOfRange, 2147483647},
    {"comment first line", "# my listener\nLR = 1\nRFS = 1\n", 1, CSVnote::noValue, 5},
    {"blank first line", "\nLR = 1\n", 1, CSVnote::noValue, 5},
    {"line without =", "LR = 1\nRFS 1\n", 2, CSVnote::noValue, 5},
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class ControlNotesTest : public testing::TestWithParam<NoteCase> {};

TEST_P(ControlNotesTest, NamesTheLineAndWhatItReadsAs) {
  const NoteCase& c = GetParam();
  Settings s;
  s.LR = 5;
  s.RFS = 5;
  CSVcontrolNotes notes;
  CSVreadIntText(c.text, s, &notes);
  EXPECT_FALSE(notes.utf16);
  EXPECT_FALSE(notes.crOnly);
  // All lines are checked, including those past the end of the text, so a stray note or one on the
  // wrong line fails as well.
  for (int k = 0; k < kControlLines; ++k) {
    const CSVlineNote& n = notes.lines[static_cast<std::size_t>(k)];
    if (k + 1 == c.line) {
      EXPECT_EQ(n.note, c.note);
      EXPECT_EQ(n.value, c.value);
      // The note points at the line as written, without its line end.
      const std::size_t begin = c.line == 1 ? 0 : [&] { std::size_t b = 0; for (int i = 1; i < c.line; ++i) b = c.text.find('\n', b) + 1; return b; }();
      // Both sides are cut from the same text: the note's offset and length must select the line
      // from its first character up to, but not including, its newline.
      EXPECT_EQ(c.text.substr(n.begin, n.length), c.text.substr(begin, c.text.find('\n', begin) - begin));
    } else {
      EXPECT_EQ(n.note, CSVnote::none) << "line " << k + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlNotesTest, testing::ValuesIn(kNoteCases),
                         [](const testing::TestParamInfo<NoteCase>& info) { return CaseName(info.param.name); });

TEST(ControlNotes, WholeFileFaultsAreOneNoteNotOnePerLine) {
  std::string utf16;
  for (const char ch : std::string("\xFF\xFELR = 1\nRFS = 1\n")) utf16 += std::string{ch, '\0'};
  const struct {
    const char* name;
    std::string text;
    bool utf16, crOnly;
    int lr;
  } cases[] = {
      {"UTF-16", utf16, true, false, 0},
      {"CR-only", "LR = 1\rRFS = 1\r100 Hz = 30\r", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings keep their defaults here, and the checks for 0 below rely on that: they show
    // that RFS and channel 0 were not set.
    Settings s;
    CSVcontrolNotes notes;
    CSVreadIntText(c.text, s, &notes);
    EXPECT_EQ(notes.utf16, c.utf16);
    EXPECT_EQ(notes.crOnly, c.crOnly);
    // Only '\n' ends a line, so the CR-only text is one long line. Its first number still reaches
    // LR, and the rest is never seen as RFS or a channel.
    EXPECT_EQ(s.LR, c.lr);
    EXPECT_EQ(s.RFS, 0);  // neither file reaches line 2 as written
    EXPECT_EQ(s.HL[0], 0);
    // The CR-only line has further text after its number, yet it gets no note of its own, because
    // the flag for the whole file already covers it.
    for (const CSVlineNote& n : notes.lines) EXPECT_EQ(n.note, CSVnote::none);
  }
}

}  // namespace
