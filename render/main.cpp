// dunmorel-render: runs the hearing-loss simulation over a whole file, as fast as the CPU
// allows, and writes the simulated sound aligned with the input (or, --as-played, exactly what
// the player would play). One process per file; run several in parallel for a corpus.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "audiogram/Audiogram.h"
#include "common/MainGuard.h"
#include "engine/DataFiles.h"
#include "platform/Interrupt.h"
#include "render/Render.h"

namespace {

// Returns the status instead of exiting, so a caller can refuse with a single return. The line
// goes to stderr, because stdout may be the pipe that receives the sound.
int usage(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", kRenderProgram, reason.c_str());
  return kRenderUsage;
}

// The flush matters: fputs may only fill the buffer, so a full disk or a closed output would
// otherwise go unnoticed and the status would still be kRenderOk.
int printed(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kRenderOk : kRenderFailed;
}

}  // namespace

namespace {

// Turns the command line into RenderOptions in stages: CLI11 parses, the text values are checked,
// the source of the settings is chosen, then RenderFile does the work. Each refusal here returns
// before RenderFile is called, so no output has been touched by then.
int run(int argc, char** argv) {
  CLI::App app{
      "Runs the Dunmorel hearing-loss simulation over the sound file IN as fast as the CPU allows\n"
      "and writes the simulated sound to OUT: 32000 Hz 16-bit, aligned with IN (sample n of\n"
      "OUT is the simulated sound of sample n of IN; the fixed processing delay of 1024 samples,\n"
      "32 ms, is removed) and exactly as long as IN. OUT is mono, or stereo (left and right ear)\n"
      "for a stereo IN and, without settings given, when control.left.csv or control.right.csv\n"
      "is in the working directory, as the player plays it. The format follows OUT's extension: .wav,\n"
      ".flac, .ogg (Vorbis) or .aiff; OUT - writes WAV to standard output. Any file libsndfile\n"
      "reads can be IN; other rates and channel counts are converted.",
      kRenderProgram};
  app.set_version_flag("--version", std::string(kRenderProgram) + " " DUNMOREL_VERSION);
  // CLI11 holds references to these variables and fills them during app.parse, so they must
  // outlive that call. Some options bind straight to fields of `options`; the others need a check
  // or a conversion first.
  std::string in;
  std::string out;
  RenderOptions options;
  bool noLog = false;
  std::string controlFile;
  std::string preset;
  std::string audiogram;
  bool noLr = false;
  bool noRfs = false;
  // Both numbers are taken as text, so that ProcFullScaleParse and ProcThreadsParse decide what is
  // valid and word the refusal, rather than CLI11.
  std::string fullScale;
  std::string threads;
  app.add_option("IN", in, "The sound file to process")->required()->option_text(" ");
  app.add_option("OUT", out, "Where the simulated sound goes; - for standard output")
      ->required()
      ->option_text(" ");
  app.add_flag("--as-played", options.asPlayed,
               "Write exactly what the player plays: whole blocks only, delayed by the\n"
               "processing (32 ms)");
  app.add_flag("--no-log", noLog, "Do not write output.csv");
  auto* control = app.add_option("--control", controlFile,
                                 "Read the settings once from this control file instead of\n"
                                 "control.csv of the working directory")
                      ->option_text("FILE");
  auto* presetOption = app.add_option("--preset", preset,
                                      "The settings of an installed preset (e.g. noise-notch; an\n"
                                      "unknown name lists them)")
                           ->option_text("NAME");
  auto* audiogramOption = app.add_option(
      "--audiogram", audiogram,
      "Settings from an audiogram, thresholds in dB HL as FREQ:DB, e.g.\n"
      "\"250:10 500:20 1000:30 4000:55\", read as dunmorel-audiogram reads it;\n"
      "recruitment (LR) and reduced frequency selectivity (RFS) on");
  audiogramOption->option_text("\"FREQ:DB ...\"");
  // The requirement is in the text already: the option text stays the bare name.
  app.add_flag("--no-lr", noLr, "With --audiogram: loudness recruitment off")
      ->needs(audiogramOption)
      ->option_text(" ");
  app.add_flag("--no-rfs", noRfs, "With --audiogram: reduced frequency selectivity off")
      ->needs(audiogramOption)
      ->option_text(" ");
  // Only one source of settings may be named. Without these exclusions a preset would overwrite
  // the --control path below, and an audiogram would silently win over either, since RenderFile
  // ignores controlFile once `settings` is set.
  control->excludes(presetOption)->excludes(audiogramOption);
  presetOption->excludes(audiogramOption);
  app.add_option("--gain-large", options.gainLargeFile,
                 "The gain table of the channels from 500 Hz up, instead of gainLarge.csv")
      ->option_text("FILE");
  app.add_option("--gain-small", options.gainSmallFile,
                 "The gain table of the channels below 500 Hz, instead of gainSmall.csv")
      ->option_text("FILE");
  auto* fullScaleOption = app.add_option("--full-scale-db", fullScale,
                 "The level in dB SPL at which a full-scale sine of IN is heard (40 to 140; "
                 "default 87.3, the model's own scale)")
      ->option_text("X");
  auto* threadsOption = app.add_option("--threads", threads,
                 "Share every block among N threads (1 to 14; default 1): a long file\n"
                 "renders faster, the output is the same bit for bit. For many files run\n"
                 "one single-threaded process per file instead")
      ->option_text("N");
  // The exit statuses and the protected file names repeat what Render.h and outputConflict define,
  // so a change there has to be made in this text too.
  app.footer(
      "Settings:\n"
      "  Without --control, --preset or --audiogram, control.csv of the working directory is\n"
      "  read before every block, as the player does (created with neutral settings when\n"
      "  missing). Without --gain-large or --gain-small, gainLarge.csv and gainSmall.csv of the\n"
      "  working directory are read, else the installed ones. A file named must be a regular\n"
      "  file of sane size. output.csv, every output sample as text, is written in the working\n"
      "  directory unless --no-log is given. --full-scale-db X states the level of the input:\n"
      "  the sound is moved by X - 87.3 dB on the model's level axis before processing and back\n"
      "  after it, so a loss acts at the level heard; input samples pushed beyond 16 bits are\n"
      "  clipped and counted.\n"
      "\n"
      "Files:\n"
      "  OUT and output.csv are written to new files beside them and replace the old ones only\n"
      "  when the whole render succeeded; a failed or interrupted render (Ctrl-C, SIGTERM,\n"
      "  SIGHUP, SIGPIPE) leaves both as they were. An OUT that is a device or a FIFO is written\n"
      "  in place. OUT may not name IN or a file of the session (control*.csv, output.csv,\n"
      "  gainLarge.csv, gainSmall.csv, a settings file given).\n"
      "\n"
      "Exit status:\n"
      "  0    rendered\n"
      "  1    a file could not be read or written (one line says which and why)\n"
      "  2    a bad command line: an unknown option, a bad audiogram or preset, an extension\n"
      "       that cannot be written, OUT naming IN or a session file (nothing is written)\n"
      "  130  stopped by a signal\n"
      "\n"
      "Examples:\n"
      "  $ dunmorel-render speech.wav speech.sim.wav\n"
      "  $ dunmorel-render --preset noise-notch --no-log speech.flac out.flac\n"
      "  $ dunmorel-render --audiogram \"250:10 1000:30 4000:55\" speech.wav - | aplay\n");
  // CLI11 reports help and version requests as exceptions derived from ParseError. They must be
  // caught before it, or asking for help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return printed(app.help());
  } catch (const CLI::CallForVersion&) {
    return printed(std::string(kRenderProgram) + " " DUNMOREL_VERSION "\n");
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Keeps only the first line of the message, so that the error stays one line with the hint to
    // --help at its end.
    if (what.find('\n') != std::string::npos) what.resize(what.find('\n'));
    return usage(what + " (see --help)");
  }
  options.writeLog = !noLog;
  // Asks whether the option was given, not whether its text is empty. When it is absent
  // fullScaleDb stays unset, and RenderFile then uses an input gain of exactly 1.0.
  if (fullScaleOption->count() > 0) {
    double db = 0.0;
    if (const std::string why = ProcFullScaleParse(fullScale, db); !why.empty()) {
      return usage("--full-scale-db: " + why);
    }
    options.fullScaleDb = db;
  }
  if (threadsOption->count() > 0) {
    if (const std::string why = ProcThreadsParse(threads, options.threads); !why.empty()) {
      return usage("--threads: " + why);
    }
  }

  // Set before the preset lookup, which searches this directory; RenderFile then uses the same one
  // for the installed data.
  options.installedDataDir = EngineInstalledDataDir();
  if (!preset.empty()) {
    std::string names;
    // A preset is just an installed control file: noise-notch becomes
    // presets/noise-notch.control.csv and from here on takes the same path as --control. An empty
    // result means the name is not among those found.
    controlFile = RenderPresetPath(options.installedDataDir, preset, names);
    if (controlFile.empty()) {
      return usage("--preset " + preset + ": no such preset" +
                   (names.empty() ? std::string(" (none are installed)") : "; the presets are: " + names));
    }
  }
  options.controlFile = controlFile;
  if (!audiogram.empty()) {
    std::vector<AUDpoint> points;
    std::string error;
    if (!AUDparsePoints(audiogram, points, error)) return usage("--audiogram: " + error);
    // This is a notice only: the render goes on.
    if (AUDexceedsMaxLoss(points)) {
      std::fprintf(stderr, "%s: --audiogram: thresholds above %d dB are simulated as %d dB\n",
                   kRenderProgram, kAUDmaxLoss, kAUDmaxLoss);
    }
    Settings s;
    // The flags switch off what an audiogram turns on by default: with --no-rfs alone, LR is 1 and
    // RFS is 0.
    s.LR = noLr ? 0 : 1;
    s.RFS = noRfs ? 0 : 1;
    const auto losses = AUDchannelLosses(points);
    // std::copy checks no bounds, so HL must have room for every loss AUDchannelLosses returns.
    std::copy(losses.begin(), losses.end(), s.HL.begin());
    // With settings in hand RenderFile neither reads nor creates control.csv, and both ears of a
    // stereo file get these same values.
    options.settings = s;
  }

  // The bar redraws itself with carriage returns, so stderr must be a terminal. Stdout must be one
  // too, unless it carries the sound: "speech.wav - | aplay" shows the bar, while "speech.wav
  // out.wav > log" does not.
  options.progress = isatty(STDERR_FILENO) != 0 && (out == "-" || isatty(STDOUT_FILENO) != 0);
  // Must come before RenderFile, whose loops poll InterruptRequested to stop early and leave the
  // old files in place.
  InterruptInstallHandlers();
  return RenderFile(in.c_str(), out.c_str(), options);
}

}  // namespace

// The whole of run, option setup included, executes inside MainGuard, so exceptions that run does
// not catch itself, such as those from building strings, pass to it.
int main(int argc, char** argv) {
  return MainGuard(kRenderProgram, [&] { return run(argc, argv); });
}
