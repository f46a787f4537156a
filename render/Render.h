// Offline rendering: runs the processor over a whole sound file as fast as the CPU allows and
// writes what the player would send to the device. The blocks reach the processor exactly as in
// the player (three rotating buffers, the final short block processed once and not played), so
// output.csv matches the player's over every block both processed.
#pragma once

#include <cstdio>
#include <string>

struct RenderOptions {
  bool writeLog = true;            // false: output.csv is not written (--no-log)
  bool progress = false;           // draw a progress bar on `progressOut`
  std::FILE* progressOut = stderr;
  std::FILE* console = stdout;     // the program's messages
  std::FILE* errors = stderr;      // error lines
  std::string installedDataDir;    // empty: found from the executable's location
};

// Renders `inPath` into `outPath` (WAV, 32000 Hz mono 16-bit). The output file appears only when
// the whole render succeeded. Returns 0 on success, 1 on failure (one line on `errors`),
// kInterruptedStatus when Ctrl-C stopped it (see platform/Interrupt.h).
int RenderFile(const char* inPath, const char* outPath, const RenderOptions& options);
