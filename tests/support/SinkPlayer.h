// Test support: plays a file through the driver into the in-memory sink, unpaced, and collects
// what the run printed, logged and played.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/AudioInput.h"
#include "platform/OutputQueue.h"
#include "support/SimulatorFiles.h"

// Plays a file through the driver with everything it produces captured: the sound in a MemorySink,
// the messages in temporary files that Slurp rewinds and reads, the log parsed from output.csv.
// That log is read from the working directory after the run, so PlayIntoSink belongs inside a
// ScopedWorkDir.
inline std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

struct PlayResult {
  int status = 0;
  std::string console;
  std::string errors;
  std::vector<long> log;
  MemorySink sink;
};

inline PlayResult PlayIntoSink(const std::string& wav, const std::string& installedDataDir) {
  PlayResult r;
  RunLoop loop;
  loop.returnWhenIdle = true;
  std::FILE* console = std::tmpfile();
  std::FILE* errors = std::tmpfile();
  AudioInputOptions opt;
  // The driver gets a pointer into the result, so r must exist before the run starts.
  opt.sink = &r.sink;
  opt.loop = &loop;
  opt.console = console;
  opt.errors = errors;
  opt.playOutSeconds = 0.0;
  opt.installedDataDir = installedDataDir;
  r.status = AudioInputRunWith(wav.c_str(), 32000.0, opt);
  r.console = Slurp(console);
  r.errors = Slurp(errors);
  std::fclose(console);
  std::fclose(errors);
  r.log = ParseOutputLog(ReadWholeFile("output.csv"));
  return r;
}

