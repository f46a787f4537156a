// The control file, gain files and output-log format.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "processor/CSVio.h"
#include "support/ScopedWorkDir.h"

namespace {

struct ControlCase {
  const char* name;
  std::string text;        // content of control.csv
  int lrBefore, rfsBefore;
  int lr, rfs, result;     // after reading
  std::array<int, 3> hl;   // channels 0..2 after reading; they start at 11, 22, 33
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

const ControlCase kControlCases[] = {
    {"compact", "LR=1\nRFS=0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"spaced", "LR = 1\nRFS = 0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"comment after comma", "LR = 1, comment\nRFS = 0\n", 0, 0, 1, 0, 0, {11, 22, 33}},
    {"word is no number", "LR = on\nRFS = 0\n", 1, 0, 0, 0, 0, {11, 22, 33}},
    {"RFS switched off", "LR = 0\nRFS = 0\n", 0, 1, 0, 0, 1, {11, 22, 33}},
    {"RFS switched on", "LR = 0\nRFS = 1\n", 0, 0, 0, 1, 0, {11, 22, 33}},
    {"RFS one to two", "LR = 0\nRFS = 2\n", 0, 1, 0, 2, 0, {11, 22, 33}},
    {"RFS stays off", "LR = 0\nRFS = 0\n", 0, 0, 0, 0, 0, {11, 22, 33}},
    {"loss above 57", "LR = 0\nRFS = 0\n100 Hz = 75\n", 0, 0, 0, 0, 0, {57, 22, 33}},
    {"negative loss", "LR = 0\nRFS = 0\n100 Hz = -5\n147 Hz = 57\n", 0, 0, 0, 0, 0, {0, 57, 33}},
    {"fewer lines update only those", "LR = 0\nRFS = 0\n100 Hz = 5\n", 0, 0, 0, 0, 0, {5, 22, 33}},
    {"leading equals and commas", "==LR =,,1\nRFS =,2\n", 0, 0, 1, 2, 0, {11, 22, 33}},
    {"value field without number", "LR =\nRFS =   \n", 1, 1, 0, 0, 1, {11, 22, 33}},
    {"blank before commas is a value field", "LR = ,,,5\nRFS = 1\n", 3, 0, 0, 1, 0, {11, 22, 33}},
    {"empty line keeps the setting", "\nRFS = 1\n\n147 Hz = 9\n", 3, 0, 3, 1, 0, {11, 9, 33}},
    {"only commas keep the setting", "LR =,,,\nRFS = 1\n", 3, 0, 3, 1, 0, {11, 22, 33}},
    {"one line only", "LR = 2\n", 0, 1, 2, 1, 0, {11, 22, 33}},
    {"empty file", "", 4, 1, 4, 1, 0, {11, 22, 33}},
    {"CRLF line ends", "LR = 1\r\nRFS = 1\r\n100 Hz = 7\r\n", 0, 0, 1, 1, 0, {7, 22, 33}},
    {"huge value saturates", "LR = 99999999999999\nRFS = 0\n100 Hz = 99999999999\n", 0, 0, 2147483647, 0, 0,
     {57, 22, 33}},
    // A label longer than any fixed line buffer must not split the line and shift the channels.
    {"very long line", "LR = 1\nRFS = 0\n" + Repeat('x', 70000) + " = 4\n147 Hz = 6\n", 0, 0, 1, 0, 0,
     {4, 6, 33}},
};

class ControlFileTest : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlFileTest, ReadsSettingsAsSpecified) {
  const ControlCase& c = GetParam();
  ScopedWorkDir dir;
  WriteWholeFile("control.csv", c.text);
  Settings s;
  s.LR = c.lrBefore;
  s.RFS = c.rfsBefore;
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
                         [](const testing::TestParamInfo<ControlCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(ControlFile, SwitchingRfsOffIsReportedOnce) {
  ScopedWorkDir dir;
  WriteWholeFile("control.csv", "LR = 0\nRFS = 0\n");
  Settings s;
  s.RFS = 1;
  EXPECT_EQ(CSVreadInt("control.csv", s), 1);
  EXPECT_EQ(CSVreadInt("control.csv", s), 0);
}

TEST(ControlFile, AllChannelsAndNoMoreAreRead) {
  ScopedWorkDir dir;
  std::string text = "LR = 1\nRFS = 1\n";
  for (int i = 0; i < 30; ++i) {
    text += std::to_string(i) + " Hz = " + std::to_string(i + 1) + "\n";
  }
  WriteWholeFile("control.csv", text);
  Settings s;
  EXPECT_EQ(CSVreadInt("control.csv", s), 0);
  EXPECT_EQ(s.LR, 1);
  EXPECT_EQ(s.RFS, 1);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(s.HL[static_cast<std::size_t>(i)], i + 1);  // lines 28.. are not channels
  }
}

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

std::unique_ptr<GainMatrix> FilledMatrix(double v) {
  auto m = std::make_unique<GainMatrix>();
  for (auto& row : *m) row.fill(v);
  return m;
}

TEST(GainFile, ShortRowsKeepTheRestAndSeparatorsMerge) {
  ScopedWorkDir dir;
  WriteWholeFile("g.csv", "1.5,2,,3\n ,, 4e-1 ,x,\n\n7");
  auto m = FilledMatrix(9.0);
  ASSERT_TRUE(CSVreadDouble("g.csv", *m));
  EXPECT_EQ((*m)[0][0], 1.5);
  EXPECT_EQ((*m)[0][1], 2.0);
  EXPECT_EQ((*m)[0][2], 3.0);  // consecutive commas are one separator
  EXPECT_EQ((*m)[0][3], 9.0);  // short row: the rest keeps its value
  EXPECT_EQ((*m)[1][0], 0.0);  // a blank piece is no number: 0
  EXPECT_EQ((*m)[1][1], 0.4);
  EXPECT_EQ((*m)[1][2], 0.0);  // "x"
  EXPECT_EQ((*m)[1][3], 9.0);  // the trailing comma adds no piece
  EXPECT_EQ((*m)[2][0], 9.0);  // an empty line is a row with no values
  EXPECT_EQ((*m)[3][0], 7.0);  // last line without a line break
  EXPECT_EQ((*m)[4][0], 9.0);
}

TEST(GainFile, LongRowsAndExtraLinesStayInsideTheMatrix) {
  ScopedWorkDir dir;
  std::string text;
  for (int r = 0; r < 70; ++r) {
    for (int c = 0; c < 200; ++c) {
      text += std::to_string(r * 1000 + c) + (c + 1 < 200 ? "," : "\n");
    }
  }
  WriteWholeFile("g.csv", text);
  // The matrix sits between two guards: a write past any row or past the last row shows in them.
  struct Guarded {
    std::array<double, 64> before;
    GainMatrix m;
    std::array<double, 64> after;
  };
  auto g = std::make_unique<Guarded>();
  g->before.fill(-1.0);
  g->after.fill(-1.0);
  ASSERT_TRUE(CSVreadDouble("g.csv", g->m));
  EXPECT_EQ(g->m[0][120], 120.0);
  EXPECT_EQ(g->m[1][0], 1000.0);  // column 121 of row 0 did not spill into row 1
  EXPECT_EQ(g->m[57][120], 57120.0);
  for (double v : g->before) EXPECT_EQ(v, -1.0);
  for (double v : g->after) EXPECT_EQ(v, -1.0);
}

TEST(GainFile, LineLongerThanAnyFixedBufferIsOneRow) {
  ScopedWorkDir dir;
  WriteWholeFile("g.csv", "2," + std::string(40000, ' ') + "3\n5\n");
  auto m = FilledMatrix(0.0);
  ASSERT_TRUE(CSVreadDouble("g.csv", *m));
  EXPECT_EQ((*m)[0][0], 2.0);
  EXPECT_EQ((*m)[0][1], 3.0);
  EXPECT_EQ((*m)[1][0], 5.0);
}

TEST(GainFile, MissingFileLeavesTheMatrix) {
  ScopedWorkDir dir;
  auto m = FilledMatrix(0.25);
  EXPECT_FALSE(CSVreadDouble("absent.csv", *m));
  EXPECT_EQ((*m)[10][10], 0.25);
}

TEST(OutputLog, FormatsEverySampleWithCommaAndSpace) {
  const std::vector<std::int16_t> s = {0, -1, 32767, -32768, 42};
  std::vector<char> text(s.size() * 8);
  const std::size_t n = CSVformatSamples(s, text);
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
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27) << entry.path();
      Settings s;
      s.HL.fill(-1);
      s.LR = -1;
      s.RFS = -1;
      CSVreadInt(entry.path().c_str(), s);
      EXPECT_TRUE(s.LR == 0 || s.LR == 1) << entry.path();
      EXPECT_TRUE(s.RFS == 0 || s.RFS == 1) << entry.path();
      for (std::int32_t v : s.HL) EXPECT_TRUE(v >= 0 && v <= 57) << entry.path();
    }
  }
  EXPECT_GE(presets, 5);
}

}  // namespace
