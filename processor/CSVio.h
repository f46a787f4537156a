// The text files through which the simulator is configured and observed:
//   control.csv            live settings, re-read before every block;
//   gainLarge.csv/gainSmall.csv  gain matrices, read once at start;
//   output.csv             every output sample, written by the processor.
//
// Lines are read whole, whatever their length. These functions do file I/O and allocate: they
// run once per block (control file) or once at start (gain files), never per sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "common/Globals.h"
#include "common/Settings.h"

// Hearing-loss values are confined to the rows of a gain matrix: above 57 reads as 57, below 0
// as 0.
inline constexpr std::int32_t kMaxHearingLoss = kNumHLRows - 1;

// Reads the control file `path` into `settings`: line 1 is LR, line 2 RFS, then one line per
// channel (25); the text before the first "=" of a line is a label for the reader only. Returns 1
// when the new settings force a full redesign (SettingsForceRedesign: RFS has just been switched
// off), else 0; also 0, with nothing changed, when the file cannot be opened. A line without a
// value field (no "=" after any leading ones, or only "," after it) leaves its setting
// unchanged; a value field without a number gives 0.
int CSVreadInt(const char* path, Settings& settings);

// The same, from a stream already open.
int CSVreadIntFrom(std::istream& in, Settings& settings);

// Reads a gain file `path` into `rows`: line r fills row r from column 0, values separated by
// "," (consecutive commas count as one). Lines past the last row and values past the last
// column are ignored; entries without a value keep what they held. Returns false, leaving the
// matrix unchanged, when the file cannot be opened.
bool CSVreadDouble(const char* path, GainMatrix& rows);
void CSVreadDoubleFrom(std::istream& in, GainMatrix& rows);

// Writes the default control file, the neutral settings: LR and RFS 0, then one line per channel
// labelled with its centre frequency truncated to an integer, hearing loss 0.
// Returns false when the file cannot be created or written.
bool CSVwriteDefaultControl(const char* path, std::span<const double> fc);

// The value of one control line as the reader takes it: false when the line has no value field,
// else true with the value in *value.
bool CSVlineValue(std::string_view line, std::int32_t* value);

// Appends "%d, " for every sample to `text` (no line break): the output log's format.
// `text` must have room for 8 bytes per sample; returns the bytes written.
std::size_t CSVformatSamples(std::span<const std::int16_t> samples, std::span<char> text);
