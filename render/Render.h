// Offline rendering: runs the processor over a whole sound file as fast as the CPU allows,
// through the block engine (engine/Engine.h), at the level the player plays.
//
// By default the output is the processed sound of every input sample, aligned with the input:
// as many frames as the input has, the fixed processing delay (EngineDelayFrames, 1024 frames
// = 32 ms) removed; the final short block is padded with silence and silent blocks follow until
// the delay is flushed (output.csv logs every block processed, these included).
// asPlayed: exactly what the player sends to the device: the blocks reach the processor as in
// the player (three rotating buffers, the final short block processed once and not played), so
// output.csv matches the player's over every block both processed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/Settings.h"

inline constexpr const char* kRenderProgram = "dunmorel-render";

// Exit statuses: kInterruptedStatus (platform/Interrupt.h) after a signal asked it to stop.
inline constexpr int kRenderOk = 0;
inline constexpr int kRenderFailed = 1;   // a file could not be read or written
inline constexpr int kRenderUsage = 2;    // the command line cannot be carried out as given

struct RenderOptions {
  bool writeLog = true;            // false: output.csv is not written (--no-log)
  bool asPlayed = false;           // true: the player's stream (--as-played); false: aligned
  bool progress = false;           // draw a progress bar on `progressOut`
  std::FILE* progressOut = stderr;
  std::FILE* console = stdout;     // the program's messages
  std::FILE* errors = stderr;      // error lines
  std::string installedDataDir;    // empty: found from the executable's location
  // Settings in hand (a control file read once, a preset, an audiogram, a scripting module): the
  // whole render runs with them, and control.csv is neither read nor created. Unset: control.csv
  // of the working directory, polled before every block as the player does.
  std::optional<Settings> settings;
  // A control file named by the caller (--control, --preset): read once, with the parse of
  // control.csv, when `settings` is unset; then as `settings`.
  std::string controlFile;
  // Gain tables named by the caller: only these files are read, and one that cannot be read
  // fails the render. Empty: the working directory's, else the installed ones.
  std::string gainLargeFile;
  std::string gainSmallFile;
  bool parallelEars = true;        // two ears: the right one on a thread of its own
  // The full-scale calibration, dB SPL (--full-scale-db; ProcFullScaleParse checked it). Unset:
  // the model's own scale, no scaling at all.
  std::optional<double> fullScaleDb;
  // Threads that share every block (--threads; Processor::threads, each ear's with two ears).
  std::size_t threads = 1;
};

// Renders `inPath` into `outPath` (32000 Hz 16-bit: stereo, left and right ear, for a stereo
// input or an ear's control file, as the player plays it, engine/Ears.h; else mono; the format from OUT's extension, see
// render/Output.h; "-": WAV on standard output, the console lines then go to `errors`).
// Refused before anything is read or written (kRenderUsage): an extension it cannot write, OUT
// naming the input (the same file, through links too) or a file of the session (control*.csv,
// output.csv, the gain tables of the working directory, the settings files given).
// A regular OUT and output.csv appear only when the whole render succeeded, each replacing the
// old file at once; a failed or interrupted render leaves both as they were. Errors are one line
// `dunmorel-render: FILE: reason` on `errors`. Returns kRenderOk, kRenderFailed, kRenderUsage or
// kInterruptedStatus.
int RenderFile(const char* inPath, const char* outPath, const RenderOptions& options);

// The installed preset `name` ("noise-notch"): its path, or empty when there is none. `names`
// gets the presets there are, for the message.
std::string RenderPresetPath(const std::string& installedDataDir, const std::string& name,
                             std::string& names);
