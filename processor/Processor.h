// The hearing-loss processor: owns the filterbank (26 passive gammachirp filters, 25
// compensation filters) and its settings, and turns each block of 16-bit samples into the
// simulated output, in place. A program calls ProcInitiate once, ProcProcess once per block,
// ProcDestroy once; all calls on one record come from one thread. Records share nothing: several
// processors with different settings can run in one process (each on its own thread if wanted),
// with the same CNUMSAMPLESINBUFFER and CTS.
//
// Per block, two steps: ProcPollControl reads control.csv into proc.settings, then
// ProcProcessWith runs the block with those settings: the channel chain into the accumulator,
// then the output stage (saturate to 16 bits, write back, log to output.csv). ProcProcess does
// both. A caller with settings in hand (tests, a control page, a scripting module) sets
// readControlFile to false and calls ProcProcessWith with its own record.
//
// Allocation: ProcInitiate allocates everything (std::bad_alloc propagates); ProcProcessWith
// allocates nothing; ProcPollControl allocates what reading control.csv needs; ProcDestroy
// releases.
// The processor reports nothing on the console; what it found at start is in `report` for the
// driver to tell.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/Settings.h"
#include "common/SimdPath.h"
#include "compensation/HPAC.h"
#include "gammachirp/PGC.h"
#include "processor/ProcFastChain.h"

// Where a gain table was found at start.
// named: the file the caller gave (gainLargeFile / gainSmallFile); missing: none could be read.
enum class ProcTableSource { workingDirectory, installed, named, missing };

struct ProcStartReport {
  bool outputLogOpen = false;        // output.csv could be created
  bool controlFileReady = false;     // control.csv existed or was created
  bool controlFileCreated = false;   // control.csv was missing and was created with neutral settings
  ProcTableSource gainLargeSource = ProcTableSource::missing;
  ProcTableSource gainSmallSource = ProcTableSource::missing;
  std::string gainLargePath;         // the file read, when one was
  std::string gainSmallPath;
  bool simdRequestIgnored = false;   // DUNMOREL_SIMD named no path this CPU runs
};

struct ProcFileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) {
      std::fclose(f);
    }
  }
};

struct Processor {
  std::array<double, kNumFilters> fc{};      // centre frequencies, Hz
  Settings settings;   // what ProcProcess runs the next block with, polled from control.csv
  Settings applied;    // what the last block ran with; the compensation designs follow it
  std::array<PGC, kNumFilters> pgc{};
  std::array<HPAC, kNumChannels> hpac{};
  std::unique_ptr<GainMatrix> gainLarge;     // channels with fc >= 500 Hz
  std::unique_ptr<GainMatrix> gainSmall;     // channels with fc < 500 Hz
  std::unique_ptr<std::FILE, ProcFileCloser> outputFile;  // output.csv, null if it failed to open

  // Not in the data flow, kept here so that ProcProcess allocates nothing.
  std::vector<double> accumulator;           // CNUMSAMPLESINBUFFER doubles, cleared every block
  std::vector<char> logText;                 // one block of output.csv text, written at once

  // Folder of the default gain tables installed with the program, used when the working
  // directory has none; empty for none. Set before ProcInitiate.
  std::string installedDataDir;
  // Gain tables named by the caller (a command-line option, a scripting module): when not empty,
  // this file and nothing else is read, so neither the working directory nor the installation
  // can stand in for a table the user asked for. Set before ProcInitiate.
  std::string gainLargeFile;
  std::string gainSmallFile;
  // False: output.csv is neither created nor written (the renderer's --no-log). Set before
  // ProcInitiate.
  bool writeOutputLog = true;
  // False: control.csv is neither created nor read; the settings come from the caller through
  // ProcProcessWith (or proc.settings). Set before ProcInitiate.
  bool readControlFile = true;
  ProcStartReport report;
  // The chain's implementation: set by ProcInitiate from DUNMOREL_SIMD, else the fastest this
  // CPU runs; may be changed between blocks (every path gives the same output).
  SimdPath simd = SimdPath::scalar;
  std::unique_ptr<ProcFastChain> fastChain;  // buffers of the vector paths
};

// Builds everything with the neutral settings. Needs CNUMSAMPLESINBUFFER and CTS set. Works in
// the working directory: creates output.csv, creates control.csv when missing, loads
// gainLarge.csv and gainSmall.csv.
void ProcInitiate(Processor& proc);

// Reads control.csv into proc.settings (a missing or unreadable file changes nothing). Returns 1
// when the settings read force a full redesign at the next block (RFS switched off), else 0.
// Does nothing and returns 0 when readControlFile is false.
int ProcPollControl(Processor& proc);

// Processes CNUMSAMPLESINBUFFER samples in place (read as input, overwritten with the output)
// with `settings`; losses outside 0..57 dB count as the nearest end, as in the control file.
// Compensation filters are redesigned where a loss changed since the last block, and all of
// them when SettingsForceRedesign(proc.applied, settings). Logs the block to output.csv.
void ProcProcessWith(Processor& proc, const Settings& settings, std::span<std::int16_t> samples);

// ProcPollControl, then ProcProcessWith(proc, proc.settings, samples): the player's block.
void ProcProcess(Processor& proc, std::span<std::int16_t> samples);

// Releases everything and closes output.csv.
void ProcDestroy(Processor& proc);

// Internal steps, exposed for tests.
void ProcComputeFc(Processor& proc, double fmin, double fmax);
void ProcAllocateMemory(Processor& proc);

// The output stage for one accumulator value: 32767 above 32767, -32768 below -32768, not a
// number 0, otherwise truncated toward zero.
std::int16_t ProcOutputSample(double v);

// The scalar channel chain for one block, the reference every other path equals: analysis,
// compensation and time-reversed synthesis of every channel into proc.accumulator, with `settings` (losses already confined to 0..57). `forced`:
// every compensation filter is redesigned (RFS was just switched off).
void ProcRunChain(Processor& proc, const Settings& settings, std::span<const std::int16_t> samples,
                  bool forced);
