// The hearing-loss processor: owns the filterbank (26 passive gammachirp filters, 25
// compensation filters) and turns each block of 16-bit samples into the simulated output, in
// place. The driver calls ProcInitiate once, ProcProcess once per block, ProcDestroy once; all on
// one thread.
//
// Per block: re-read control.csv, run the channel chain into the accumulator, then the output
// stage (saturate to 16 bits, write back, log to output.csv).
//
// Allocation: ProcInitiate allocates everything (std::bad_alloc propagates); ProcProcess
// allocates nothing except what reading control.csv needs; ProcDestroy releases.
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
#include "compensation/HPAC.h"
#include "gammachirp/PGC.h"

// Where a gain table was found at start.
enum class ProcTableSource { workingDirectory, installed, missing };

struct ProcStartReport {
  bool outputLogOpen = false;        // output.csv could be created
  bool controlFileReady = false;     // control.csv existed or was created
  bool controlFileCreated = false;   // control.csv was missing and was created with neutral settings
  ProcTableSource gainLargeSource = ProcTableSource::missing;
  ProcTableSource gainSmallSource = ProcTableSource::missing;
  std::string gainLargePath;         // the file read, when one was
  std::string gainSmallPath;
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
  std::array<std::int32_t, kNumFilters> HL{};  // hearing loss per channel, dB; HL[25] stays 0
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
  // False: output.csv is neither created nor written (the renderer's --no-log). Set before
  // ProcInitiate.
  bool writeOutputLog = true;
  ProcStartReport report;
};

// Builds everything. Needs CNUMSAMPLESINBUFFER and CTS set. Works in the working directory:
// creates output.csv, creates control.csv when missing, loads gainLarge.csv and gainSmall.csv.
void ProcInitiate(Processor& proc);

// Processes CNUMSAMPLESINBUFFER samples in place (read as input, overwritten with the output).
void ProcProcess(Processor& proc, std::span<std::int16_t> samples);

// Releases everything and closes output.csv.
void ProcDestroy(Processor& proc);

// Internal steps, exposed for tests.
void ProcComputeFc(Processor& proc, double fmin, double fmax);
void ProcAllocateMemory(Processor& proc);

// The output stage for one accumulator value: 32767 above 32767, -32768 below -32768, not a
// number 0, otherwise truncated toward zero.
std::int16_t ProcOutputSample(double v);

// The channel chain for one block: analysis, compensation and time-reversed synthesis of every
// channel into proc.accumulator. `forced`: RFS was just switched off, so every compensation
// filter is redesigned with normal bandwidths.
void ProcRunChain(Processor& proc, std::span<const std::int16_t> samples, bool forced);
