/*
 * Runs a stereo stream through two processors, one per channel, and looks after the control files
 * and the output log that they share. EarsInitiate builds everything and may start a worker
 * thread; each block is then polled for settings, split, processed, merged and logged. The
 * processors are kept from touching files of their own settings or log, so the Ears record alone
 * decides which settings each ear gets. Between the two semaphores of a block the worker owns the
 * right channel and the right processor, and the caller must leave them alone.
 */
#include "engine/Ears.h"

#include <cerrno>

#include <sys/stat.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "common/Globals.h"
#include "engine/DataFiles.h"
#include "processor/CSVio.h"

// The right ear's thread: woken once per block, it runs the right channel while the caller runs
// the left, and signals when it is done. The semaphores order the settings and samples the
// caller wrote before the wake-up before the worker's reads, and the worker's output before the
// caller's reads after the wait.
struct EarsWorker {
  // Not owned. The thread reads through this pointer, so the Ears record must stay at its address
  // for as long as the worker lives.
  Ears* ears = nullptr;
  // Both semaphores start at zero, so the worker sleeps until the first block and the caller's
  // wait cannot pass before a block is done.
  std::binary_semaphore go{0};
  std::binary_semaphore done{0};
  std::atomic<bool> quit{false};
  std::thread thread;
};

namespace {

constexpr const char* kSharedControlFile = "control.csv";
constexpr const char* kOutputFile = "output.csv";

// Touches nothing but processor i and channel i, which is what lets the two ears run at the same
// time. The output replaces the input in the channel buffer.
void runEar(Ears& ears, std::size_t i) {
  Processor& proc = *ears.ear[i];
  ProcProcessWith(proc, proc.settings, ears.channel[i]);
}

void workerMain(EarsWorker* w) {
  for (;;) {
    w->go.acquire();
    // Shutdown uses the same wake-up as a block, so the flag is tested before any work. No `done`
    // is signalled on this way out; the deleter joins the thread instead.
    if (w->quit.load(std::memory_order_acquire)) return;
    runEar(*w->ears, 1);
    w->done.release();
  }
}

bool present(const char* path) {
  // lstat does not follow links, so a dangling symbolic link counts as present too.
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

}  // namespace

void EarsWorkerDeleter::operator()(EarsWorker* worker) const noexcept {
  if (worker == nullptr) return;
  // Not joinable when starting the thread threw in EarsInitiate; then there is just the record to
  // free.
  if (worker->thread.joinable()) {
    // The flag must be set before the wake-up. The other way round, the worker could wake, see
    // false, run a block and sleep again, and join would wait forever.
    worker->quit.store(true, std::memory_order_release);
    worker->go.release();
    worker->thread.join();
  }
  delete worker;
}

bool EarsWanted(std::uint32_t inputChannels) {
  if (inputChannels == 2) return true;
  for (const char* file : kEarControlFiles) {
    if (present(file)) return true;
  }
  return false;
}

// An ear without a processor counts as failed, so this is also true before EarsInitiate and after
// EarsDestroy.
bool EarsStartFailed(const Ears& ears) {
  for (const auto& proc : ears.ear) {
    if (!proc || ProcStartFailed(proc->report)) return true;
  }
  return false;
}

void EarsInitiate(Ears& ears) {
  for (auto& proc : ears.ear) {
    proc = std::make_unique<Processor>();
    proc->installedDataDir = ears.installedDataDir;
    proc->gainLargeFile = ears.gainLargeFile;
    proc->gainSmallFile = ears.gainSmallFile;
    proc->inputGain = ears.inputGain;
    proc->threads = ears.threads;
    // The ears' log and control files are this record's: the processors get their settings
    // handed and write nothing.
    proc->writeOutputLog = false;
    proc->readControlFile = false;
    ProcInitiate(*proc);
  }
  // What a processor tells itself (losses made inaudible by LR 0 and RFS 0) names its ear.
  ears.ear[0]->control.path = "the left ear's control file";
  ears.ear[1]->control.path = "the right ear's control file";
  for (auto& proc : ears.ear) proc->control.fromFile = !ears.settings.has_value();
  // Starts from the left processor's findings on the gain tables; the log and control-file fields
  // are overwritten below with what this record finds.
  ears.report = ears.ear[0]->report;
  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  for (auto& c : ears.channel) c.assign(n, 0);
  // Eight characters per sample: the longest 16-bit value, -32768, takes six, which leaves two to
  // spare.
  ears.logText.assign(n * kEars * 8, '\0');
  ears.sharedSettings = Settings{};
  ears.fromShared.fill(false);
  ears.shared.path = kSharedControlFile;
  ProcControlInitiate(ears.shared, CSVfileState::ok);
  for (std::size_t i = 0; i < kEars; ++i) {
    ears.own[i].path = kEarControlFiles[i];
    ProcControlInitiate(ears.own[i], CSVfileState::ok);
  }
  if (EarsStartFailed(ears)) {
    return;  // the program stops: nothing is created or emptied
  }
  // Mode "w" empties the log of an earlier run, so this must stay below the failure test above.
  if (ears.writeOutputLog && ears.outputLogStream == nullptr) {
    ears.outputFile.reset(std::fopen(kOutputFile, "w"));
  }
  // Also true when no log was asked for, so that EarsReportStart does not warn about a file nobody
  // wanted.
  ears.report.outputLogOpen =
      ears.outputFile != nullptr || ears.outputLogStream != nullptr || !ears.writeOutputLog;
  if (ears.settings) {
    for (auto& proc : ears.ear) proc->settings = *ears.settings;
  } else {
    // control.csv as one ear finds it: read, or created with neutral settings when nothing is
    // there; anything else there is told once, here.
    const CSVreadResult found = CSVreadBounded(kSharedControlFile, ears.shared.text);
    ears.report.controlState = found.state;
    ears.report.controlError = found.error;
    ears.report.controlFileReady = found.state == CSVfileState::ok;
    if (found.state == CSVfileState::absent) {
      int error = 0;
      const Processor& left = *ears.ear[0];
      ears.report.controlFileCreated =
          CSVwriteDefaultControl(kSharedControlFile, std::span(left.fc).first(kNumChannels), &error);
      // controlState stays `absent` even after the file was created, so EarsReportControls has to
      // test this flag as well to tell success from failure.
      ears.report.controlFileReady = ears.report.controlFileCreated;
      ears.report.controlError = error;
    }
    ears.shared.state = found.state;
    // Notes the state and error of each ear's file for the start lines. The ears' settings are
    // left to the first EarsPollControls.
    for (std::size_t i = 0; i < kEars; ++i) {
      const CSVreadResult r = CSVreadBounded(kEarControlFiles[i], ears.own[i].text);
      ears.own[i].state = r.state;
      ears.ownStartError[i] = r.error;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown; the ears then run one after the
  // other, as on a single core.
  if (ears.parallel && std::thread::hardware_concurrency() >= 2) {
    // The smart pointer owns the record before the thread starts, so nothing leaks if the thread
    // cannot be created. Moving the pointer afterwards leaves the EarsWorker where it is, and the
    // thread's raw pointer stays valid.
    std::unique_ptr<EarsWorker, EarsWorkerDeleter> worker(new EarsWorker);
    worker->ears = &ears;
    worker->thread = std::thread(workerMain, worker.get());
    ears.worker = std::move(worker);
  }
}

void EarsReportStart(const Ears& ears, std::FILE* info, std::FILE* warnings) {
  // The gain tables, as for one ear (the processors read the same files).
  EngineReportStart(*ears.ear[0], info, warnings);
  if (EarsStartFailed(ears)) {
    return;
  }
  const ProcStartReport& r = ears.report;
  if (!r.outputLogOpen) {
    std::fprintf(warnings,
                 "Warning: output.csv cannot be created in the working directory: no output log is written\n");
  }
  if (!ears.settings) {
    EarsReportControls(ears, true, info, warnings);
  }
}

void EarsReportControls(const Ears& ears, bool shared, std::FILE* info, std::FILE* warnings) {
  const ProcStartReport& r = ears.report;
  if (!shared) {
    // told already
  } else if (!r.controlFileReady && r.controlState == CSVfileState::absent) {
    std::fprintf(warnings,
                 "Warning: control.csv cannot be created in the working directory: the neutral settings stay in force\n");
  } else if (r.controlState != CSVfileState::ok && r.controlState != CSVfileState::absent) {
    std::fprintf(warnings, "Warning: %s\n", ProcControlStartText(ears.shared, r.controlState, r.controlError).c_str());
  }
  for (std::size_t i = 0; i < kEars; ++i) {
    const CSVfileState s = ears.own[i].state;
    // An absent file is the normal case of an ear that uses control.csv, so it earns no warning.
    if (s != CSVfileState::ok && s != CSVfileState::absent) {
      std::fprintf(warnings, "Warning: %s\n", ProcControlStartText(ears.own[i], s, ears.ownStartError[i]).c_str());
    }
  }
  // A file that is there but unusable is still named as the ear's source. With just
  // control.right.csv present, the line says the left ear reads control.csv and the right ear
  // control.right.csv.
  auto source = [&](std::size_t i) {
    return ears.own[i].state == CSVfileState::absent ? kSharedControlFile : kEarControlFiles[i];
  };
  std::fprintf(info, "Two ears: the left ear reads %s, the right ear %s\n", source(0), source(1));
  std::fflush(info);
}

void EarsPollControls(Ears& ears) {
  if (ears.settings) {
    return;
  }
  // control.csv is polled when the first ear needs it and not again in this call, so both ears get
  // the same values even if the file is edited in between.
  bool sharedRead = false;
  for (std::size_t i = 0; i < kEars; ++i) {
    Settings& inForce = ears.ear[i]->settings;
    const CSVfileState found = ProcControlPoll(ears.own[i], inForce);
    ears.fromShared[i] = found == CSVfileState::absent;
    if (ears.fromShared[i]) {
      if (!sharedRead) {
        // Polled into a copy of its own rather than into an ear's settings, so that one reading
        // can serve both ears.
        ProcControlPoll(ears.shared, ears.sharedSettings);
        sharedRead = true;
      }
      inForce = ears.sharedSettings;
    }
  }
}

void EarsProcessBlock(void* user, std::span<std::int16_t> block) {
  Ears& ears = *static_cast<Ears*>(user);
  const std::size_t n = ears.channel[0].size();
  // A block of any other size is left unchanged, and nothing is polled or logged for it.
  if (block.size() != n * kEars) {
    return;
  }
  EarsPollControls(ears);
  // Samples alternate left, right: frame k = 1 takes block[2] for the left ear and block[3] for
  // the right.
  for (std::size_t k = 0; k < n; ++k) {
    ears.channel[0][k] = block[2 * k];
    ears.channel[1][k] = block[2 * k + 1];
  }
  if (ears.worker) {
    // The wake-up comes after the polling and splitting, because the worker reads those results.
    // Without the wait below, the merge could copy a right channel that is still being processed.
    ears.worker->go.release();
    runEar(ears, 0);
    ears.worker->done.acquire();
  } else {
    runEar(ears, 0);
    runEar(ears, 1);
  }
  for (std::size_t k = 0; k < n; ++k) {
    block[2 * k] = ears.channel[0][k];
    block[2 * k + 1] = ears.channel[1][k];
  }
  std::FILE* log = ears.outputLogStream != nullptr ? ears.outputLogStream : ears.outputFile.get();
  if (log != nullptr && ears.writeOutputLog && ears.logError == 0) {
    const std::size_t bytes = CSVformatSamples(block, ears.logText);
    // Cleared first so that an old errno is not taken for this failure. If the write sets none,
    // EIO stands in, because a logError of 0 means that no write failed.
    errno = 0;
    if (std::fwrite(ears.logText.data(), 1, bytes, log) != bytes) {
      // As the processor's log: after a failed write nothing more is written to it.
      ears.logError = errno != 0 ? errno : EIO;
    }
  }
}

// Acts on the output.csv opened here; a stream supplied by the caller is neither flushed nor
// closed. The first error is kept, so a later failure to close does not replace it.
int EarsCloseLog(Ears& ears) {
  if (ears.outputFile && ears.logError == 0) {
    errno = 0;
    if (std::fflush(ears.outputFile.get()) != 0 || std::ferror(ears.outputFile.get()) != 0) {
      ears.logError = errno != 0 ? errno : EIO;
    }
  }
  if (ears.outputFile) {
    errno = 0;
    // release() empties the pointer before fclose, so the deleter cannot close the file a second
    // time, and another call of this function just returns the stored error.
    if (std::fclose(ears.outputFile.release()) != 0 && ears.logError == 0) {
      ears.logError = errno != 0 ? errno : EIO;
    }
  }
  return ears.logError;
}

// Needs both processors alive. The left ear's channel frequencies serve for the messages of all
// the control files.
void EarsReportEvents(Ears& ears, std::FILE* warnings) {
  const std::span<const double> fc = std::span(ears.ear[0]->fc).first(kNumChannels);
  EngineReportControlEvents(ears.shared, fc, warnings);
  for (ProcControl& c : ears.own) EngineReportControlEvents(c, fc, warnings);
  for (auto& proc : ears.ear) EngineReportEvents(*proc, warnings);
}

void EarsDestroy(Ears& ears) {
  // The worker goes first: its deleter joins the thread, which must not outlive the processors it
  // uses.
  ears.worker.reset();
  // Closes without reporting errors, so a caller that wants to know of a failed write calls
  // EarsCloseLog before this.
  ears.outputFile.reset();
  for (auto& proc : ears.ear) {
    if (proc) ProcDestroy(*proc);
    proc.reset();
  }
}

// Adds the counts before the text is made: 3 of 1000 and 5 of 1000 are told as 8 of 2000. The
// counts live in the processors, so this has to be called before EarsDestroy.
std::string EarsInputClipText(const Ears& ears) {
  std::uint64_t clipped = 0;
  std::uint64_t total = 0;
  for (const auto& proc : ears.ear) {
    if (proc == nullptr) continue;
    clipped += proc->inputClippedSamples;
    total += proc->inputSamples;
  }
  return ProcInputClipText(clipped, total);
}
