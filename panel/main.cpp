// dunmorel-panel: a control page for the simulator in the browser, on this computer only.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/MainGuard.h"
#include "engine/DataFiles.h"
#include "panel/Panel.h"

namespace {

// Turns the command line into a PanelConfig, starts the panel, prints its address and then waits
// for a signal to stop. Serving runs on a second thread while the first one sleeps in sigwait, so
// a stop request is handled as ordinary code and not inside a signal handler. The two threads
// share the panel, the result of serving and a flag that says serving has returned. Signals have
// to be blocked before the panel starts, and the address is printed only after the port is bound.
constexpr const char* kProgram = "dunmorel-panel";

void ignoreSignal(int) {}

// Hands the status back so that a caller can report and leave in one statement, as in return
// fail(1, error).
int fail(int status, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", kProgram, reason.c_str());
  return status;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  CLI::App app{
      "Serves a control page for the Dunmorel hearing-loss simulator on this computer only\n"
      "(127.0.0.1), and prints its address. Start it in the folder where the player runs, or\n"
      "give that folder. The page shows and edits control.csv, and control.left.csv and\n"
      "control.right.csv when they exist: the LR and RFS switches, the 25 losses on an\n"
      "audiogram chart, the installed presets, an audiogram entry (read as dunmorel-audiogram\n"
      "does), and an A/B switch between the loss and neutral settings. It shows changes made\n"
      "by other programs within a second, and the output level while the player writes\n"
      "output.csv. Every change is written atomically (a new file renamed over the old one).\n"
      "The address carries a key made for this run: other web sites cannot use the panel.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " DUNMOREL_VERSION);
  PanelConfig config;
  std::string folder = ".";
  int port = kPanelDefaultPort;
  std::string presets;
  app.add_option("folder", folder, "The player's working folder (default: the current one)")->type_name("");
  auto* portOption = app.add_option("--port", port, "Port on 127.0.0.1 (default 8531, or a free one when taken; 0: any free one)")
                         ->check(CLI::Range(0, 65535).description(""))
                         ->type_name("N");
  app.add_option("--presets", presets, "Folder of *.control.csv presets (default: the installed ones)")
      ->type_name("DIR");
  app.footer(
      "Stop it with Ctrl-C.\n"
      "\nExit status:\n"
      "  0    stopped\n"
      "  1    the folder or port could not be used\n"
      "  2    a bad command line\n"
      "\nExamples:\n"
      "  $ cd run && Dunmorel speech.wav &\n"
      "  $ dunmorel-panel\n");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s %s\n", kProgram, DUNMOREL_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Keeps the error to one line: only the text before the first line break is shown, followed by
    // the hint.
    if (what.find('\n') != std::string::npos) {
      what.resize(what.find('\n'));
    }
    return fail(2, what + " (see --help)");
  }
  config.folder = folder;
  config.port = port;
  // Counts occurrences instead of comparing values: "--port 8531" equals the default, yet must
  // fail when that port is taken, not fall back to another.
  config.portGiven = portOption->count() > 0;
  config.presetsDir = presets.empty() ? EngineInstalledDataDir() + "/presets" : presets;

  // Signals are taken by this thread alone, with sigwait: the server's threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits the signal mask of its creator, so this has to come before any thread is
  // started.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A program started in the background inherits SIGINT ignored, and an ignored signal never
  // reaches sigwait: give each a handler (never run, the signals stay blocked).
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    signal(s, ignoreSignal);
  }
  // Writing to a connection the browser has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Panel panel;
  panel.config = config;
  std::string error;
  if (!PanelStart(panel, error)) {
    return fail(1, error);
  }
  std::printf("Control panel: %s\n", PanelUrl(panel).c_str());
  // When stdout is a pipe or file the line would otherwise stay in the buffer while the panel
  // runs.
  if (std::fflush(stdout) != 0) {
    return fail(1, "standard output: cannot print the address");
  }
  bool served = true;
  std::atomic<bool> done{false};
  std::thread server([&] {
    served = PanelServe(panel);
    done = true;
    if (!served) {
      // Every thread has SIGTERM blocked, so it stays pending and is not lost even when sent
      // before sigwait is reached.
      kill(getpid(), SIGTERM);  // serving failed by itself: wake the waiting thread
    }
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  // A stop that comes before the server has started listening would be lost: repeat it.
  while (!done) {
    PanelStop(panel);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining also makes the plain bool written by the server thread safe to read below.
  server.join();
  return served ? 0 : fail(1, "serving stopped with an error");
}

}  // namespace

int main(int argc, char** argv) {
  return MainGuard(kProgram, [&] { return run(argc, argv); });
}
