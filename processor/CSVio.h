// The text files through which the simulator is configured and observed:
//   control.csv            live settings, re-read before every block;
//   gainLarge.csv/gainSmall.csv  gain matrices, read once at start;
//   output.csv             every output sample, written by the processor.
//
// Both input files are read only when they are regular files of a sane size, with a bounded
// read: a FIFO, a device (/dev/zero, /dev/urandom), a directory or a file of megabytes is
// refused before a single byte is read, so nothing blocks, grows or stalls playback. Nothing here
// prints: what a read found is returned for the caller to tell.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/Globals.h"
#include "common/Settings.h"

// Hearing-loss values are confined to the rows of a gain matrix: above 57 reads as 57, below 0
// as 0.
inline constexpr std::int32_t kMaxHearingLoss = kNumHLRows - 1;

// The largest files read. A control file is 27 short lines (about 400 bytes; comments after
// the values fit many times over). A gain table is 58 x 121 numbers: 17 significant digits
// each take about 170 kB.
inline constexpr std::size_t kControlFileMaxBytes = 16 * 1024;
inline constexpr std::size_t kGainFileMaxBytes = 4 * 1024 * 1024;

// Lines of a control file that carry a setting: LR, RFS, then one per channel.
inline constexpr int kControlLines = 2 + kNumChannels;

// What stands at a path that should hold one of the input files.
enum class CSVfileState : std::uint8_t {
  ok,          // a regular file of sane size, read whole
  absent,      // nothing there
  brokenLink,  // a symbolic link to nothing
  directory,
  notRegular,  // a FIFO, socket or device
  tooLarge,    // a regular file above the bound
  unreadable,  // exists, but cannot be opened or read (permissions, I/O error); errno kept
};

struct CSVreadResult {
  CSVfileState state = CSVfileState::absent;
  std::size_t size = 0;  // bytes read into the buffer when state is ok
  int error = 0;         // errno for unreadable
};

// Reads the whole file `path` into `buffer` when it is a regular file of at most
// buffer.size() - 1 bytes. Never opens anything but a regular file, never blocks, reads at most
// buffer.size() bytes, allocates nothing: fit for the per-block poll.
CSVreadResult CSVreadBounded(const char* path, std::span<char> buffer);

// A short phrase for a state other than ok ("is a directory", "is larger than 16384 bytes", the
// system's reason for unreadable), for messages of the form "control.csv <phrase>".
std::string CSVstateText(CSVfileState state, int error, std::size_t maxBytes);

// ---- control file ------------------------------------------------------------------------------

// What the reader noticed about one line whose text does not say what it is read as.
enum class CSVnote : std::uint8_t {
  none,
  noValue,      // no "=" after any leading ones, or only "," after it: the setting is kept
  noNumber,     // a value field that holds no number ("LR = on"): read as 0
  trailingText, // a number followed by more ("1e308", "4e1", "0x28", "2.5"): read as the digits
  outOfRange,   // a loss outside 0..57, or digits past the 32-bit range: read as the nearest end
};

struct CSVlineNote {
  CSVnote note = CSVnote::none;
  std::int32_t value = 0;   // what the setting was read as (after confining a loss)
  std::uint32_t begin = 0;  // the line's bytes in the text read (line end excluded)
  std::uint32_t length = 0;
};

// What a control file's text says differently from how it reads: per setting line, and for the
// whole file. Filled by the reader; plain data, no allocation.
struct CSVcontrolNotes {
  std::array<CSVlineNote, kControlLines> lines{};
  bool utf16 = false;   // NUL bytes or a UTF-16 byte-order mark: every line reads as 0 or is kept
  bool crOnly = false;  // carriage returns without line feeds: the whole file is one line (LR)
};

// Reads control-file text into `settings`: line 1 is LR, line 2 RFS, then one line per channel
// (25); the text before the first "=" of a line is a label for the reader only. Returns 1 when
// the new settings force a full redesign (SettingsForceRedesign), else 0. A line without a value
// field (no "=" after any leading ones, or only "," after it) leaves its setting unchanged; a
// value field without a number gives 0. `notes`, when given, receives what reads differently
// from what it says.
int CSVreadIntText(std::string_view text, Settings& settings, CSVcontrolNotes* notes = nullptr);

// The same from the file `path` (bounded as above). Returns 0 with nothing changed when the
// file cannot be read; `state`, when given, receives what was found.
int CSVreadInt(const char* path, Settings& settings, CSVreadResult* state = nullptr);

// Writes the default control file, the neutral settings: LR and RFS 0, then one line per channel
// labelled with its centre frequency truncated to an integer, hearing loss 0. Never replaces
// anything at `path`: the text goes to a temporary file in the same folder, synced, and is then
// moved to `path` only if nothing is there yet, so a full disk or a crash leaves no partial
// control file. Returns false (errno in *error when given; EEXIST when something is at `path`)
// when the file was not created.
bool CSVwriteDefaultControl(const char* path, std::span<const double> fc, int* error = nullptr);

// The value of one control line as the reader takes it: false when the line has no value field,
// else true with the value in *value.
bool CSVlineValue(std::string_view line, std::int32_t* value);

// ---- gain tables -------------------------------------------------------------------------------

// A gain table holds 58 lines of 121 values separated by "," (consecutive commas count as one;
// blanks around a value and a line's trailing "," are allowed; blank lines after the last row
// too). Every value must be a finite number from 0 to kMaxGain.
//
// kMaxGain: a linear gain of 1e6 (+120 dB) lifts the quietest level the model tells apart (0 dB)
// above the loudest (120 dB), so any larger entry can only drive the output into saturation, and
// entries near the double range (1e308) overflow to infinity in the filters, whose state then
// turns to NaN and silences the rest of the run. Such a table is a mistake, not a setting.
inline constexpr double kMaxGain = 1e6;

struct CSVgainResult {
  CSVreadResult file;  // what stood at the path
  bool valid = false;  // file.state is ok and every entry passed
  int line = 0;        // the first fault, 1-based (0: none)
  int column = 0;      // 1-based value number on that line (0: the line as a whole)
  std::string reason;  // "\"nan\" is not a finite number", "has 120 values, not 121", ...
};

// Checks gain-table text and, only when it is valid, stores it in `rows`.
bool CSVparseGainTable(std::string_view text, GainMatrix& rows, CSVgainResult& result);

// Reads and checks the gain table `path` (bounded as above); `rows` changes only when it is
// valid.
CSVgainResult CSVreadGainTable(const char* path, GainMatrix& rows);

// ---- output log --------------------------------------------------------------------------------

// Appends "%d, " for every sample to `text` (no line break): the output log's format.
// `text` must have room for 8 bytes per sample; returns the bytes written.
std::size_t CSVformatSamples(std::span<const std::int16_t> samples, std::span<char> text);
