// The hearing-loss processor: owns the filterbank (26 passive gammachirp filters, 25
// compensation filters) and its settings, and turns each block of 16-bit samples into the
// simulated output, in place. A program calls ProcInitiate once, ProcProcess once per block,
// ProcDestroy once; all calls on one record come from one thread. Records share nothing: several
// processors with different settings can run in one process (each on its own thread if wanted),
// with the same CNUMSAMPLESINBUFFER and CTS. A processor with `threads` above 1 shares each block
// with worker threads of its own, inside ProcProcessWith; the caller still sees one thread.
//
// Per block, two steps: ProcPollControl reads control.csv into proc.settings, then
// ProcProcessWith runs the block with those settings: the channel chain into the accumulator,
// then the output stage (saturate to 16 bits, write back, log to output.csv). ProcProcess does
// both. A caller with settings in hand (tests, a control page, a scripting module) sets
// readControlFile to false and calls ProcProcessWith with its own record.
//
// Allocation: ProcInitiate allocates everything (std::bad_alloc propagates); ProcProcessWith
// allocates nothing; ProcPollControl allocates nothing either (control.csv is read into a buffer
// made at start); ProcDestroy releases.
// The processor prints nothing: what it found at start is in `report`, what it noticed since in
// `events`, and the saturation count in its fields, for the program to tell.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Globals.h"
#include "common/Settings.h"
#include "common/SimdPath.h"
#include "compensation/HPAC.h"
#include "processor/CSVio.h"
#include "gammachirp/PGC.h"
#include "processor/ProcFastChain.h"

struct Processor;

// The full-scale calibration: "full scale of the input = X dB SPL", the level at which a
// full-scale sine (peak 32767) of the input is meant to be heard. The model has a level scale of
// its own: its levels are dB re one sample unit RMS, so a full-scale sine is
// 20 log10(32767 / sqrt 2) = 87.298 dB, written 87.3 (the 0.002 dB between them is far below
// what any calibration resolves, and a round value lets the default be written as it is).
// X moves the sound along the model's level axis by g = 10^((X - 87.3) / 20) on the input
// samples, and 1/g on the accumulator undoes the move before the output stage: neutral settings
// stay transparent, while a loss and the recruitment act at the level the user states.
// X = 87.3 (the default) gives g = 1 exactly and no scaling at all.
inline constexpr double kProcModelFullScaleDb = 87.3;
inline constexpr double kProcFullScaleMinDb = 40.0;   // quieter than any usable recording
inline constexpr double kProcFullScaleMaxDb = 140.0;  // past the threshold of pain

// Reads a thread count for Processor::threads from text (a whole number 1..kProcMaxThreads,
// blanks around it allowed). Returns an empty string and sets `threads`, or says why the text is
// refused ("\"0\" is out of range: 1 to 14 threads"), without naming where it came from.
std::string ProcThreadsParse(std::string_view text, std::size_t& threads);

// g for a full scale of `fullScaleDb` dB SPL.
double ProcFullScaleGain(double fullScaleDb);

// Reads a full scale in dB SPL from text (a decimal number, blanks around it allowed). Returns
// an empty string and sets `db`, or says why the text is refused (not a number, not finite,
// outside 40..140), without naming where the text came from.
std::string ProcFullScaleParse(std::string_view text, double& db);

// The same for a number in hand (a scripting module's keyword): empty when it is a full scale
// the setting takes, else why not ("is not a finite number: ...", "is out of range: ...").
std::string ProcFullScaleRefusal(double db);

// Where a gain table was found at start. named: the file the caller gave (gainLargeFile /
// gainSmallFile); missing: none could be read; invalid: a file was there and is no gain table
// (see the fault text), and the program must not run with it.
enum class ProcTableSource { workingDirectory, installed, named, missing, invalid };

struct ProcStartReport {
  bool outputLogOpen = false;        // output.csv could be created
  bool controlFileReady = false;     // control.csv existed or was created
  bool controlFileCreated = false;   // control.csv was missing and was created with neutral settings
  CSVfileState controlState = CSVfileState::absent;  // what stood at control.csv at start
  int controlError = 0;              // errno: of reading it (unreadable), or of creating it
  ProcTableSource gainLargeSource = ProcTableSource::missing;
  ProcTableSource gainSmallSource = ProcTableSource::missing;
  std::string gainLargePath;         // the file read, when one was
  std::string gainSmallPath;
  bool simdRequestIgnored = false;   // DUNMOREL_SIMD named no path this CPU runs
  // A working-directory table passed over because it is no regular file of sane size
  // ("gainLarge.csv is a directory"): it counts as absent. Empty when none was.
  std::string gainLargeSkipped;
  std::string gainSmallSkipped;
  // source invalid: "<path>: line L, column C: <reason>". Empty otherwise.
  std::string gainLargeFault;
  std::string gainSmallFault;
};

// True when what was found at start forbids running: a gain table that is not a valid one.
bool ProcStartFailed(const ProcStartReport& report);

// Warnings for the user about the control file and the gain tables found at start, beyond the
// installed-table notes: something at control.csv that is no usable file, a table passed over.
// Each line stands alone, without a program name. The faults of invalid tables are in
// gainLargeFault and gainSmallFault.
std::vector<std::string> ProcStartLines(const Processor& proc);

// Things noticed while polling control.csv and running a block, collected for the program to
// tell. Each is raised once when it appears (a line once per distinct text), not at every block.
enum class ProcEventKind : std::uint8_t {
  controlUnusable,     // control.csv became a directory, FIFO, device, too large, unreadable
  controlUsableAgain,  // and then a readable file again
  controlLine,         // one line reads differently from what it says (see CSVnote)
  controlUtf16,        // the file is UTF-16 or holds NUL bytes
  controlCrOnly,       // the file has carriage returns for line ends: one line
  lossesInaudible,     // a block runs with losses while LR and RFS are both 0: they change nothing
};

struct ProcEvent {
  ProcEventKind kind = ProcEventKind::controlLine;
  CSVfileState state = CSVfileState::ok;  // controlUnusable
  int error = 0;                          // controlUnusable: errno
  int line = 0;                           // controlLine: 1-based
  CSVnote note = CSVnote::none;           // controlLine
  std::int32_t value = 0;                 // controlLine, controlCrOnly: what the setting reads as
  std::uint8_t textLength = 0;            // controlLine: the line as written, cut to fit
  std::array<char, 40> text{};
};

inline constexpr std::size_t kProcMaxEvents = 40;

struct ProcEvents {
  std::array<ProcEvent, kProcMaxEvents> items{};
  std::size_t count = 0;
  std::uint32_t dropped = 0;  // raised while the list was full
};

// One control file as it is polled before every block: its path (also the name every message
// about it gives), the buffer it is read into, and what has been told about it, so that each
// thing is told once when it appears. A processor has one (control.csv); a program that runs
// two ears keeps one per file (control.csv and each ear's) and hands each processor its
// settings.
struct ProcControl {
  std::string path = "control.csv";  // set before ProcControlInitiate (ProcInitiate: controlFile)
  bool fromFile = true;              // false: the settings come from the caller, not from `path`
  std::vector<char> text;            // the file as read, kControlFileMaxBytes + 1
  ProcEvents events;
  CSVcontrolNotes notes;
  CSVfileState state = CSVfileState::ok;  // what stood there at the last read
  std::array<std::uint64_t, kControlLines> toldLine{};  // per line: the text last told about, hashed
  bool toldUtf16 = false;
  bool toldCrOnly = false;
  bool toldInaudible = false;
};

// Allocates the read buffer and forgets what was told; `state` is what stood at the path at
// start (told at start, so the poll tells only changes from it).
void ProcControlInitiate(ProcControl& control, CSVfileState state);

// Reads the file into `settings` (a missing or unusable file changes nothing) and raises the
// events of what it noticed (losses made inaudible are told by the processor that runs them). Returns what stood at the path; *forced, when given, is 1 when the
// settings read force a full redesign at the next block. Allocates nothing.
CSVfileState ProcControlPoll(ProcControl& control, Settings& settings, int* forced = nullptr);

// One line for an event of `control`, without a program name, naming the file; `fc` (the
// centre frequencies) label the channels.
std::string ProcControlEventText(const ProcControl& control, std::span<const double> fc, const ProcEvent& event);

// The line for something at the control file at start that is no usable file.
std::string ProcControlStartText(const ProcControl& control, CSVfileState state, int error);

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

  // control.csv as polled: what the poll noticed, for the program to tell, and what it has told.
  ProcControl control;

  // errno of the first write of output.csv (or of outputLogStream) that failed, 0 while every
  // write succeeded; from then on nothing more is written to the log, and processing goes on.
  int logError = 0;

  // Output samples saturated to 16 bits by the output stage, and all output samples, since start.
  std::uint64_t saturatedSamples = 0;
  std::uint64_t outputSamples = 0;
  // Input samples the full-scale gain pushed beyond the 16-bit range (saturated there), and all
  // input samples, since start; both stay 0 while inputGain is 1.
  std::uint64_t inputClippedSamples = 0;
  std::uint64_t inputSamples = 0;

  // The full-scale calibration's gain g (ProcFullScaleGain) on the input, undone by 1/g on the
  // accumulator. Exactly 1: no scaling, the output bit for bit that of an uncalibrated
  // processor. Set before ProcInitiate, or between blocks.
  double inputGain = 1.0;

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
  // Non-null: the output log's text goes to this stream instead of an output.csv the processor
  // creates; the caller owns it, checks its writes and closes it (the renderer writes a
  // temporary file that replaces output.csv only when the whole render succeeded). Set before
  // ProcInitiate.
  std::FILE* outputLogStream = nullptr;
  // False: control.csv is neither created nor read; the settings come from the caller through
  // ProcProcessWith (or proc.settings). Set before ProcInitiate.
  bool readControlFile = true;
  // The control file polled, and named in the messages about it. A caller may name another
  // (the renderer's --control reads one once, then sets readControlFile to false). Set before
  // ProcInitiate.
  std::string controlFile = "control.csv";
  ProcStartReport report;
  // The chain's implementation: set by ProcInitiate from DUNMOREL_SIMD, else the fastest this
  // CPU runs; may be changed between blocks (every path gives the same output).
  SimdPath simd = SimdPath::scalar;
  // Threads that share each block of the vector paths, this one included: 1 (the default) runs
  // every block on the calling thread and starts nothing; more start threads - 1 workers in
  // ProcInitiate, parked between blocks and stopped by ProcDestroy. The output is the same bit
  // for bit. Worth it for one long file; a batch of files runs faster as one single-threaded
  // process per file. The scalar chain always runs on the caller alone. 1..kProcMaxThreads; set
  // before ProcInitiate.
  std::size_t threads = 1;
  std::unique_ptr<ProcFastChain> fastChain;  // buffers of the vector paths
};

// Builds everything with the neutral settings. Needs CNUMSAMPLESINBUFFER and CTS set. Works in
// the working directory: creates output.csv, creates control.csv when nothing is there (never
// replacing anything), loads and checks gainLarge.csv and gainSmall.csv. What it found is in
// proc.report; when ProcStartFailed(proc.report) the program must stop.
void ProcInitiate(Processor& proc);

// Reads control.csv into proc.settings (a missing or unusable file changes nothing) and raises
// the events of what it noticed. Returns 1 when the settings read force a full redesign at the
// next block (RFS switched on or off), else 0. Allocates nothing. Does nothing and returns 0 when
// readControlFile is false.
int ProcPollControl(Processor& proc);

// Processes CNUMSAMPLESINBUFFER samples in place (read as input, overwritten with the output)
// with `settings`; losses outside 0..57 dB count as the nearest end, as in the control file.
// Compensation filters are redesigned where a loss changed since the last block, and all of
// them when SettingsForceRedesign(proc.applied, settings). Logs the block to output.csv.
void ProcProcessWith(Processor& proc, const Settings& settings, std::span<std::int16_t> samples);

// ProcPollControl, then ProcProcessWith(proc, proc.settings, samples): the player's block.
void ProcProcess(Processor& proc, std::span<std::int16_t> samples);

// The events raised since the last ProcClearEvents, oldest first.
std::span<const ProcEvent> ProcPendingEvents(const Processor& proc);
void ProcClearEvents(Processor& proc);

// One line for an event, without a program name ("control.csv: line 1 \"LR = on\" ...").
std::string ProcEventText(const Processor& proc, const ProcEvent& event);

// One line on the samples saturated by the output stage since start; empty when there were none.
std::string ProcSaturationText(const Processor& proc);

// Flushes and closes output.csv, checking both. Returns proc.logError: 0 when every write of the
// log reached the file, else the errno of the first that failed.
int ProcCloseLog(Processor& proc);

// One line on the input samples clipped by the full-scale gain, `clipped` of `total` (summed over
// the processors of a program); empty when none were.
std::string ProcInputClipText(std::uint64_t clipped, std::uint64_t total);

// Releases everything and closes output.csv.
void ProcDestroy(Processor& proc);

// Internal steps, exposed for tests.
void ProcComputeFc(Processor& proc, double fmin, double fmax);
void ProcAllocateMemory(Processor& proc);

// The output stage for one accumulator value: 32767 above 32767, -32768 below -32768, not a
// number 0, otherwise truncated toward zero.
std::int16_t ProcOutputSample(double v);

// True when the output stage loses more of `v` than truncation would: |v| beyond the 16-bit range
// by a whole step (32768 and up, -32769 and down, the infinities). What saturatedSamples counts.
bool ProcOutputClipped(double v);

// The scalar channel chain for one block, the reference every other path equals: analysis,
// compensation and time-reversed synthesis of every channel into proc.accumulator, with
// `settings` (losses already confined to 0..57). `forced`: every compensation filter is
// redesigned (RFS was just switched on or off).
void ProcRunChain(Processor& proc, const Settings& settings, std::span<const std::int16_t> samples,
                  bool forced);
