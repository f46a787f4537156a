// dunmorel-live: hear the input device (a microphone) through the simulated hearing loss, live.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/MainGuard.h"
#include "engine/DataFiles.h"
#include "live/Live.h"
#include "platform/Interrupt.h"
#include "platform/LiveAudio.h"
#include "platform/OutputQueue.h"
#include "processor/Processor.h"

namespace {

// The flush comes before the status is taken because a write error may only show once stdio's
// buffer is emptied. With standard output on a full disk, --help then ends with status 1 instead
// of 0.
int printed(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kLiveOk : kLiveFailed;
}

// Only the exact lower-case word list counts. LIST or "list " is not taken as the request and
// stays an ordinary device name for the run.
bool isList(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "list") == 0;
}

// An empty list prints `none` and still gives status 0, since the question was answered. Status 1
// comes only from a failed write.
int list(const std::vector<std::string>& names, const char* none) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return printed(names.empty() ? std::string(none) + "\n" : text);
}

}  // namespace

namespace {

// Requests that need no sound come first (help, version, device lists), then the checks that can
// end in status 2, and LiveRun last, so a bad level is reported before a device is opened.
int run(int argc, char** argv) {
  CLI::App app{
      "Plays the sound of the input device (a microphone), live, as a listener with the hearing\n"
      "loss configured in control.csv would hear it. Runs until Ctrl-C.",
      kLiveProgram};
  app.set_version_flag("--version", std::string(kLiveProgram) + " " DUNMOREL_VERSION);
  LiveOptions options;
  bool noLog = false;
  app.add_flag("--no-log", noLog, "Do not write output.csv");
  // PositiveNumber refuses an explicit 0, because 0 in LiveOptions::seconds already means no
  // limit.
  app.add_option("--seconds", options.seconds, "Stop after this many seconds of input (status 0)")
      ->check(CLI::PositiveNumber)
      ->option_text("S");
  // Kept as text so that the option and the environment variable go through the same
  // ProcFullScaleParse and are refused for the same reasons.
  std::string fullScale;
  auto* fullScaleOption = app.add_option("--full-scale-db", fullScale,
                 "The level in dB SPL at which a full-scale sine of the input is heard (40 to 140; "
                 "default DUNMOREL_FULL_SCALE_DB, else 87.3, the model's own scale)")
      ->option_text("X");
  app.footer(
      "Devices:\n"
      "  The default input and output devices, or the first whose name contains\n"
      "  DUNMOREL_INPUT_DEVICE (input) or DUNMOREL_DEVICE (output), ignoring case; the value\n"
      "  list lists the devices and plays nothing. A device that cannot do 32000 Hz mono is\n"
      "  used at its own rate and channel count, converted on the way in and out (one line\n"
      "  says so). DUNMOREL_VERBOSE=1 shows the audio libraries' own diagnostics.\n"
      "\n"
      "Settings and files:\n"
      "  control.csv of the working directory is read before every block, as the player does\n"
      "  (created with neutral settings when missing). With control.left.csv or\n"
      "  control.right.csv there at start, the input is heard through two ears, each reading\n"
      "  its own file (else control.csv), and played in stereo (mixed on a one-channel\n"
      "  device). gainLarge.csv and gainSmall.csv of the working directory, else the\n"
      "  installed ones. output.csv, every output sample as text (both ears interleaved),\n"
      "  unless --no-log is given. --full-scale-db X (or DUNMOREL_FULL_SCALE_DB=X, as for\n"
      "  the player) states the level of the input: the sound is moved by X - 87.3 dB on the\n"
      "  model's level axis before processing and back after it; input samples pushed beyond\n"
      "  16 bits are clipped and counted.\n"
      "\n"
      "Latency and faults:\n"
      "  The expected end-to-end latency is printed at start: one 64 ms block gathered, one\n"
      "  block of lead, the 32 ms processing delay, and the devices' own latencies. Input lost\n"
      "  (overrun) and silence played for want of samples (underrun) are counted: a line when\n"
      "  one happens, at most one a second, and a summary at the end.\n"
      "\n"
      "Exit status:\n"
      "  0    --seconds of input processed\n"
      "  1    no input or output device, a device failed, or a file could not be used\n"
      "  2    a bad command line, or a DUNMOREL_FULL_SCALE_DB that is no full scale\n"
      "  130  stopped by Ctrl-C (or SIGTERM, SIGHUP) after a clean stop\n"
      "\n"
      "Examples:\n"
      "  $ dunmorel-live\n"
      "  $ DUNMOREL_INPUT_DEVICE=USB dunmorel-live --no-log\n");
  // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand before it.
  // Otherwise --help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return printed(app.help());
  } catch (const CLI::CallForVersion&) {
    return printed(std::string(kLiveProgram) + " " DUNMOREL_VERSION "\n");
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Only the first line of a longer message is kept, so that the program name and the hint to
    // --help stay on one line with it.
    if (what.find('\n') != std::string::npos) what.resize(what.find('\n'));
    std::fprintf(stderr, "%s: %s (see --help)\n", kLiveProgram, what.c_str());
    return kLiveUsage;
  }
  // The lists are answered before the level is looked at, so they work even with a bad
  // DUNMOREL_FULL_SCALE_DB. When both variables say list, only the input devices are printed.
  if (isList("DUNMOREL_INPUT_DEVICE")) {
    return list(LiveAudioListInputDevices(), "No audio input device found.");
  }
  if (isList("DUNMOREL_DEVICE")) {
    return list(OutputQueueListDevices(), "No audio output device found.");
  }
  options.writeLog = !noLog;
  // The option wins over the variable; either is checked before a device is opened.
  const char* variable = std::getenv("DUNMOREL_FULL_SCALE_DB");
  // A variable that is set but empty counts as not set. A bad option is an error even when the
  // variable holds a good value: there is no falling back. A level of 100 would move the input by
  // 100 - 87.3 = 12.7 dB.
  const bool fromOption = fullScaleOption->count() > 0;
  if (fromOption || (variable != nullptr && *variable != '\0')) {
    double db = 0.0;
    if (const std::string why = ProcFullScaleParse(fromOption ? fullScale : variable, db); !why.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", kLiveProgram, fromOption ? "--full-scale-db" : "DUNMOREL_FULL_SCALE_DB",
                   why.c_str());
      return kLiveUsage;
    }
    options.fullScaleDb = db;
  }
  options.installedDataDir = EngineInstalledDataDir();
  // Installed only here, so Ctrl-C during parsing or listing still ends the program in the default
  // way, while from now on it asks LiveRun for a clean stop.
  InterruptInstallHandlers();
  return LiveRun(options);
}

}  // namespace

int main(int argc, char** argv) {
  return MainGuard(kLiveProgram, [&] { return run(argc, argv); });
}
