// Two simulated ears: a stereo stream heard through two processors, the left channel through the
// left ear's and the right channel through the right ear's, each with its own settings.
//
// Files of the working directory:
//   control.left.csv, control.right.csv  each ear's settings, in the format of control.csv,
//       polled before every block. An ear whose file is absent at that block reads control.csv
//       instead (created with neutral settings at start when nothing is there, as for one ear),
//       so the presets and dunmorel-audiogram work per ear by file name. A file that is there
//       but cannot be read keeps that ear's settings in force, as control.csv does for one ear.
//   output.csv  both ears, frames interleaved left, right (as in a WAV file).
// A program runs two ears when its input is stereo, or when either ear's file is there at start;
// a mono input is then heard in both ears (EarsWanted). Otherwise it runs one processor, exactly
// as before there were two ears.
//
// Per block (EarsProcessBlock, an EngineProcessFn for stereo blocks): the control files are polled
// (control.csv at most once), the block is split into its two channels and each ear's processor
// runs its channel with its settings (ProcProcessWith), in the block order of one ear; each ear's
// output is exactly what one processor gives for that channel with those settings. With
// `parallel` the right ear runs on a worker thread while the left runs on the caller's; the
// processors share nothing, so the output is the same either way. The two channels go back into
// the block, and the block into output.csv.
//
// Allocation: EarsInitiate allocates (the processors, the buffers, the worker thread);
// EarsProcessBlock allocates nothing, and per block makes the control-file reads, one log write
// and, with a worker, one wake-up and one wait: no system call per sample.
// Threads: the calls on one record come from one thread; the worker is private to the record.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "processor/Processor.h"

inline constexpr std::size_t kEars = 2;  // 0 left, 1 right: the order of a stereo frame
inline constexpr std::array<const char*, kEars> kEarControlFiles = {"control.left.csv", "control.right.csv"};

struct EarsWorker;
struct EarsWorkerDeleter {
  void operator()(EarsWorker* worker) const noexcept;
};

struct Ears {
  // Set before EarsInitiate.
  std::string installedDataDir;  // as Processor::installedDataDir
  std::string gainLargeFile;     // as Processor::gainLargeFile
  std::string gainSmallFile;
  bool writeOutputLog = true;    // false: output.csv is neither created nor written
  // Non-null: the log goes to this stream, the caller's, instead of an output.csv created here
  // (as Processor::outputLogStream).
  std::FILE* outputLogStream = nullptr;
  // Settings in hand: both ears run with them and no control file is read or created.
  std::optional<Settings> settings;
  // The right ear on a thread of its own, where the machine has a second core.
  bool parallel = true;
  // The full-scale calibration's gain (Processor::inputGain), the same for both ears: the
  // recording has one level, whichever ear hears it.
  double inputGain = 1.0;
  // Threads that share each ear's blocks (Processor::threads), beside the right ear's own.
  std::size_t threads = 1;

  std::array<std::unique_ptr<Processor>, kEars> ear;  // each ear's settings in force: ear[i]->settings
  ProcControl shared;                     // control.csv
  std::array<ProcControl, kEars> own;     // control.left.csv, control.right.csv
  Settings sharedSettings;                // control.csv as last read
  std::array<bool, kEars> fromShared{};   // the last poll found the ear's file absent
  ProcStartReport report;                 // the left processor's, with control.csv and output.csv
  std::array<int, kEars> ownStartError{}; // errno of an ear's file unreadable at start

  std::array<std::vector<std::int16_t>, kEars> channel;  // one block of each ear
  std::unique_ptr<std::FILE, ProcFileCloser> outputFile;
  std::vector<char> logText;              // one stereo block of output.csv text
  int logError = 0;                       // errno of the first failed log write (as Processor::logError)
  std::unique_ptr<EarsWorker, EarsWorkerDeleter> worker;  // null: the ears run one after the other
};

// True when a program should run two ears: a stereo input (`inputChannels` of the file as
// stored), or control.left.csv or control.right.csv in the working directory (anything at the
// name, which the poll then reads or reports).
bool EarsWanted(std::uint32_t inputChannels);

// Builds both processors and, unless the start failed (EarsStartFailed), opens output.csv,
// creates control.csv when nothing is there and looks at each ear's file. Needs
// CNUMSAMPLESINBUFFER and CTS set. std::bad_alloc propagates.
void EarsInitiate(Ears& ears);

// True when what was found at start forbids running (a gain table that is not a valid one).
bool EarsStartFailed(const Ears& ears);

// The start lines, as EngineReportStart gives them for one ear, for the files of both ears, and
// one line saying which file each ear reads.
void EarsReportStart(const Ears& ears, std::FILE* info, std::FILE* warnings);

// The part of it about the control files: control.csv (unless `shared` is false, for a caller
// that has told it already), each ear's file, and which file each ear reads.
void EarsReportControls(const Ears& ears, bool shared, std::FILE* info, std::FILE* warnings);

// An EngineProcessFn (user: an Ears*) for blocks of CNUMSAMPLESINBUFFER stereo frames.
void EarsProcessBlock(void* user, std::span<std::int16_t> block);

// Polls the control files into each ear's settings, as EarsProcessBlock does first.
void EarsPollControls(Ears& ears);

// The lines for what the polls noticed in any of the three files since the last call.
void EarsReportEvents(Ears& ears, std::FILE* warnings);

// Flushes and closes output.csv, checking both; returns ears.logError (as ProcCloseLog).
int EarsCloseLog(Ears& ears);

// The line on input samples the full-scale gain clipped, over both ears; empty when none were.
std::string EarsInputClipText(const Ears& ears);

// Stops the worker, releases both processors and closes output.csv.
void EarsDestroy(Ears& ears);
