// dunmorel-audiogram: turns a listener's audiogram into a control file for the simulator.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "audiogram/Audiogram.h"
#include "common/MainGuard.h"

namespace {

// Turns FREQ:DB arguments into one loss per channel and emits them as control file text, to
// standard output or to one ear's file. The run function goes strictly in order: options, each
// point, the points as a set, the losses, the text, and only then the output. Bad input therefore
// ends with status 2 before any control text is emitted, and a failed write ends with status 1.
// Messages go to standard error, so they never mix with a control file redirected from standard
// output.
constexpr const char* kProgram = "dunmorel-audiogram";

// Hands the status back unchanged, so a caller can report and leave in one return statement.
int fail(int status, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", kProgram, reason.c_str());
  return status;
}

// Built from AUDchannels() at run time, so the help follows the channel data instead of repeating
// its numbers.
std::string channelTable() {
  std::string text =
      "Where the channels act:\n"
      "  A loss set in a channel is heard most about 10-15 % below the frequency the channel is\n"
      "  named by (its label in the control file), where its filters pass most. The audiogram\n"
      "  is therefore read at these measured frequencies:\n\n";
  // Written as running text rather than as columns: help2man takes an indented line with a
  // wide gap in it for a tagged paragraph, which would garble the man page.
  const auto& channels = AUDchannels();
  std::string line = " ";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    char entry[64];
    std::snprintf(entry, sizeof entry,  " %d Hz acts at %.0f Hz%s", static_cast<int>(channels[i].nominalHz),
                  channels[i].actingHz, i + 1 < channels.size() ? "," : ".");
    // Wraps before an entry that would take the line past 88 characters: 66 plus an entry of 22
    // still fits, 67 plus 22 starts a new line. The last line is added after the loop.
    if (line.size() + std::strlen(entry) > 88) {
      text += line + "\n";
      line = " ";
    }
    line += entry;
  }
  return text + line + "\n";
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  // A closed pipe on stdout is reported like any other failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{
      "Writes a control file for the Dunmorel hearing-loss simulator from an audiogram: the\n"
      "hearing thresholds (dB HL) at audiometric frequencies (Hz), given as FREQ:DB. The loss of\n"
      "each of the 25 channels is interpolated linearly over log frequency between the points,\n"
      "held flat beyond the lowest and the highest, rounded to whole dB and confined to 0..57 dB\n"
      "(the range of the gain tables). Loudness recruitment (LR) and reduced frequency\n"
      "selectivity (RFS) are on, as in a sensorineural loss: the losses act only through them.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " DUNMOREL_VERSION);
  bool lr = true;
  bool rfs = true;  // only to accept --lr and --rfs
  std::string ear;
  std::vector<std::string> tokens;
  bool noLr = false;
  bool noRfs = false;
  app.add_flag("--no-lr", noLr, "Loudness recruitment off (LR = 0); on by default");
  app.add_flag("--no-rfs", noRfs, "Reduced frequency selectivity off (RFS = 0); on by default");
  // Accepted so that command lines written when both were off by default still work.
  app.add_flag("--lr", lr)->group("");
  app.add_flag("--rfs", rfs)->group("");
  app.add_option("--ear", ear,
                 "Write the file of one ear, control.left.csv or control.right.csv in the\n"
                 "working directory (replaced atomically), instead of standard output")
      ->check(CLI::IsMember({"left", "right"}).description(""))
      ->type_name("left|right");
  app.add_option("points", tokens, "Thresholds as FREQ:DB, e.g. 1000:35 (at least one)")->type_name("FREQ:DB");
  app.footer(channelTable() +
             "\nExit status:\n"
             "  0    written\n"
             "  1    the file or standard output could not be written\n"
             "  2    a bad command line or audiogram (nothing is written)\n"
             "\nExamples:\n"
             "  $ dunmorel-audiogram 250:10 500:15 1000:20 2000:40 4000:55 8000:60 > control.csv\n"
             "  $ dunmorel-audiogram --ear left 500:10 2000:30 4000:50\n");
  try {
    // CLI11 reports --help and --version by throwing too, and both exceptions derive from
    // ParseError. Their handlers must stay ahead of that one, or asking for help would end with
    // status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s %s\n", kProgram, DUNMOREL_VERSION);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Keeps only the first line of the message, so that the hint can follow it on the same line.
    if (what.find('\n') != std::string::npos) {
      what.resize(what.find('\n'));
    }
    return fail(2, what + " (see --help)");
  }

  std::vector<AUDpoint> points;
  std::string error;
  for (const std::string& token : tokens) {
    AUDpoint p;
    if (!AUDparsePoint(token, p, error)) {
      return fail(2, error);
    }
    points.push_back(p);
  }
  if (!AUDcheckPoints(points, error)) {
    return fail(2, error);
  }
  // Only a notice: the run goes on and can still end with status 0.
  if (AUDexceedsMaxLoss(points)) {
    std::fprintf(stderr, "%s: thresholds above %d dB are simulated as %d dB\n", kProgram, kAUDmaxLoss,
                 kAUDmaxLoss);
  }
  const auto losses = AUDchannelLosses(points);
  // Only the negative flags decide: --lr together with --no-lr still gives LR off.
  const std::string text = AUDcontrolText(!noLr, !noRfs, losses);

  if (!ear.empty()) {
    // The option check admits just left and right, so the name is one of two fixed ones in the
    // working directory.
    const std::string path = "control." + ear + ".csv";
    if (!AUDwriteFileAtomically(path, text, error)) {
      return fail(1, error);
    }
    return 0;
  }
  // fwrite may do no more than fill the buffer, so a full disk or, with SIGPIPE ignored, a closed
  // pipe may show only at fflush. Both results are needed before reporting success.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail(1, std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return MainGuard(kProgram, [&] { return run(argc, argv); });
}
