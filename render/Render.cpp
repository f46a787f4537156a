#include "render/Render.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <system_error>
#include <vector>

#include "common/Globals.h"
#include "engine/DataFiles.h"
#include "engine/Ears.h"
#include "engine/Engine.h"
#include "platform/AudioFile.h"
#include "platform/Interrupt.h"
#include "processor/CSVio.h"
#include "processor/Processor.h"
#include "render/Output.h"

namespace {

// Where the engine's output goes. The log is checked with every block of sound, so a full
// disk stops the render at once rather than after the whole file.
struct Sink {
  RenderSound* sound = nullptr;
  std::FILE* log = nullptr;
  bool logFailed = false;
  int logErrno = 0;
};

int writeFrames(void* user, std::span<const std::int16_t> frames) {
  Sink& sink = *static_cast<Sink*>(user);
  if (sink.log != nullptr && std::ferror(sink.log) != 0) {
    sink.logFailed = true;
    sink.logErrno = errno;
    return 2;
  }
  return RenderSoundWrite(*sink.sound, frames) ? 0 : 1;
}

void fail(const RenderOptions& o, const std::string& file, const std::string& reason) {
  std::fprintf(o.errors, "%s: %s: %s\n", kRenderProgram, file.c_str(), reason.c_str());
}

bool sameFile(const struct stat& a, const char* path) {
  struct stat b {};
  return ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isSessionName(const std::string& name) {
  if (name == "output.csv" || name == "gainLarge.csv" || name == "gainSmall.csv") return true;
  return name.size() >= 11 && name.starts_with("control") && name.ends_with(".csv");
}

// Why writing OUT would destroy a file the render needs or the session keeps; empty when it
// would not. By identity (device and inode, through any link) for files that exist, by name
// for the session's files of the working directory that may appear.
std::string outputConflict(const char* in, const char* out, const RenderOptions& o) {
  struct stat outSt {};
  const bool exists = ::stat(out, &outSt) == 0;
  if (exists && sameFile(outSt, in)) return "would overwrite the input";
  if (exists) {
    for (const std::string& given : {o.controlFile, o.gainLargeFile, o.gainSmallFile}) {
      if (!given.empty() && sameFile(outSt, given.c_str())) {
        return "would overwrite " + given + ", a settings file of this render";
      }
    }
    if (DIR* dir = ::opendir(".")) {
      std::string hit;
      while (const dirent* e = ::readdir(dir)) {
        if (isSessionName(e->d_name) && sameFile(outSt, e->d_name)) {
          hit = e->d_name;
          break;
        }
      }
      ::closedir(dir);
      if (!hit.empty()) return "would overwrite " + hit + ", a file of the session";
    }
  }
  std::filesystem::path folder = std::filesystem::path(out).parent_path();
  if (folder.empty()) folder = ".";
  struct stat here {};
  const std::string name = std::filesystem::path(out).filename().string();
  if (isSessionName(name) && ::stat(".", &here) == 0 && sameFile(here, folder.c_str())) {
    return "is the name of a file of the session in the working directory";
  }
  return {};
}

// The frames the audio layer delivers for `path`, counted by reading it once: a converted file
// has no exact length before it is converted. Needed only for a WAV header on a pipe.
bool countFrames(const char* path, std::int64_t& frames, std::string& reason) {
  AudioFile f;
  if (AudioFileOpen(path, f, reason) != 0) return false;
  std::vector<std::int16_t> chunk(8192);
  frames = 0;
  for (;;) {
    if (InterruptRequested()) return false;
    auto n = static_cast<std::uint32_t>(chunk.size());
    std::uint32_t bytes = 0;
    if (AudioFileReadFrames(f, frames, &n, chunk.data(), &bytes) != 0) {
      reason = AudioFileErrorText(f).empty() ? "read error" : AudioFileErrorText(f);
      return false;
    }
    frames += n;
    if (n < chunk.size()) return true;
  }
}

class Progress {
 public:
  Progress(const RenderOptions& o, double totalSeconds) : o_(o), total_(totalSeconds) {}
  void update(double doneSeconds, bool last = false) {
    if (!o_.progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double fraction = total_ > 0.0 ? std::min(1.0, doneSeconds / total_) : 1.0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    const double speed = elapsed > 0.0 ? doneSeconds / elapsed : 0.0;
    std::fprintf(o_.progressOut, "\r[%s] %3d%%  %.1f s of %.1f s  %.1fx real time", bar,
                 static_cast<int>(fraction * 100.0), doneSeconds, total_, speed);
    if (last) std::fputc('\n', o_.progressOut);
    std::fflush(o_.progressOut);
  }

 private:
  const RenderOptions& o_;
  double total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace

std::string RenderPresetPath(const std::string& installedDataDir, const std::string& name,
                             std::string& names) {
  const std::filesystem::path folder = std::filesystem::path(installedDataDir) / "presets";
  constexpr std::string_view kSuffix = ".control.csv";
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix)) {
      found.push_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  std::sort(found.begin(), found.end());
  names.clear();
  for (const std::string& f : found) names += (names.empty() ? "" : ", ") + f;
  if (std::find(found.begin(), found.end(), name) == found.end()) return {};
  return (folder / (name + std::string(kSuffix))).string();
}

int RenderFile(const char* inPath, const char* outPath, const RenderOptions& optionsIn) {
  RenderOptions options = optionsIn;
  const bool toStdout = std::strcmp(outPath, "-") == 0;
  if (toStdout && options.console == stdout) options.console = options.errors;

  // Refusals first, before anything is read or created.
  if (options.fullScaleDb) {
    if (const std::string why = ProcFullScaleRefusal(*options.fullScaleDb); !why.empty()) {
      fail(options, "--full-scale-db", std::to_string(*options.fullScaleDb) + " " + why + "; nothing written");
      return kRenderUsage;
    }
  }
  std::optional<RenderFormat> format = RenderFormatFromPath(outPath);
  if (toStdout && ::isatty(STDOUT_FILENO) != 0) {
    // A sound file on a terminal is only noise and can leave it in a strange state.
    fail(options, "standard output", "is a terminal: redirect it to a file or a pipe; nothing written");
    return kRenderUsage;
  }
  if (!toStdout) {
    if (const std::string conflict = outputConflict(inPath, outPath, options); !conflict.empty()) {
      fail(options, outPath, conflict + "; nothing written");
      return kRenderUsage;
    }
    const std::string name = std::filesystem::path(outPath).filename().string();
    const std::size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    if (!format && !hasExtension && RenderTargetKindOf(outPath) == RenderTargetKind::other) {
      format = RenderFormat::wav;  // a device or FIFO named without an extension
    }
    if (!format) {
      fail(options, outPath,
           std::string("cannot choose a sound format from this name: the extension must be one of ") +
               RenderFormatExtensions());
      return kRenderUsage;
    }
  }

  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;

  // A control file named is read once (see below), and then it is as settings in hand.
  const bool readControlOnce = !options.settings && !options.controlFile.empty();
  AudioFile in;
  AudioDataFormat inFormat;
  AudioDataFormat source;
  std::string reason;
  // Two ears for a stereo file, or when an ear has a control file of its own; settings in hand
  // are the same for both ears, so then only a stereo file has two.
  bool twoEars = false;
  if (AudioFileOpen(inPath, in, reason) != 0 || AudioFileGetSourceFormat(in, source) != 0 ||
      ((twoEars = options.settings || readControlOnce ? source.channelsPerFrame == 2
                                                      : EarsWanted(source.channelsPerFrame)) &&
       AudioFileSetChannels(in, 2, reason) != 0) ||
      AudioFileGetDataFormat(in, inFormat) != 0) {
    fail(options, inPath, reason);
    return kRenderFailed;
  }
  const std::uint32_t channels = inFormat.channelsPerFrame;

  // A control file named is read once, through the processor's own reading of control.csv, so
  // its parse and its messages are those of the player's file. It must be there and readable:
  // a file the user named is not replaced by neutral settings.
  // Named gain tables are checked the same way before the processor starts, which would create
  // a control file in the working directory for a render that cannot run.
  for (const auto& [path, maxBytes] : {std::pair{readControlOnce ? options.controlFile : std::string(),
                                                 kControlFileMaxBytes},
                                       std::pair{options.gainLargeFile, kGainFileMaxBytes},
                                       std::pair{options.gainSmallFile, kGainFileMaxBytes}}) {
    if (path.empty()) continue;
    std::vector<char> text(maxBytes + 1);
    const CSVreadResult found = CSVreadBounded(path.c_str(), text);
    if (found.state != CSVfileState::ok) {
      fail(options, path, CSVstateText(found.state, found.error, maxBytes));
      return kRenderFailed;
    }
  }
  if (AudioFileIsConverted(in)) {
    std::fprintf(options.console, "%s\n", AudioFileConversionText(in).c_str());
  }

  RenderTarget target;
  RenderSound sound;
  const std::string outName = toStdout ? "standard output" : outPath;
  // The log goes to a temporary file that replaces output.csv only after a whole render.
  RenderTarget logTarget;
  std::FILE* log = nullptr;
  auto abandonAll = [&] {
    RenderSoundClose(sound);
    if (log != nullptr) std::fclose(log);
    log = nullptr;
    RenderTargetAbandon(target);
    RenderTargetAbandon(logTarget);
  };
  // OUT is opened before anything is created in the working directory.
  if (!RenderTargetOpen(target, outPath, reason)) {
    if (InterruptRequested()) {
      fail(options, outName, "interrupted: not written");
      return kInterruptedStatus;
    }
    fail(options, outName, reason);
    return kRenderFailed;
  }
  if (options.writeLog) {
    reason.clear();
    const int copy = RenderTargetOpen(logTarget, "output.csv", reason) ? ::dup(logTarget.fd) : -1;
    log = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (log == nullptr) {
      if (copy >= 0) ::close(copy);
      if (reason.empty()) reason = std::strerror(errno);
      abandonAll();
      fail(options, "output.csv", reason);
      return kRenderFailed;
    }
  }

  // Two ears read the named control file once through one processor's reading (its parse and
  // messages), then run both ears with what it said.
  auto processor = std::make_unique<Processor>();
  auto ears = std::make_unique<Ears>();
  auto destroy = [&] {
    ProcDestroy(*processor);
    EarsDestroy(*ears);
  };
  processor->installedDataDir =
      options.installedDataDir.empty() ? EngineInstalledDataDir() : options.installedDataDir;
  processor->writeOutputLog = options.writeLog && !twoEars;
  processor->outputLogStream = log;
  processor->readControlFile = !options.settings.has_value();
  if (readControlOnce) processor->controlFile = options.controlFile;
  processor->gainLargeFile = options.gainLargeFile;
  processor->gainSmallFile = options.gainSmallFile;
  const double inputGain = options.fullScaleDb ? ProcFullScaleGain(*options.fullScaleDb) : 1.0;
  processor->inputGain = inputGain;
  // With two ears this processor only tells what it found at start; the ears' own share blocks.
  processor->threads = twoEars ? 1 : options.threads;
  try {
    ProcInitiate(*processor);
  } catch (const std::bad_alloc&) {
    destroy();
    abandonAll();
    fail(options, inPath, "not enough memory to set up the filterbank");
    return kRenderFailed;
  }
  // A table that is no gain table stops the render; one named that cannot be read too (the
  // working directory's or the installed one would silently stand in for it).
  std::string startFault;
  for (const std::string* fault : {&processor->report.gainLargeFault, &processor->report.gainSmallFault}) {
    if (startFault.empty() && !fault->empty()) startFault = *fault;
  }
  for (const auto& [given, source, skipped] :
       {std::tuple{&options.gainLargeFile, processor->report.gainLargeSource, &processor->report.gainLargeSkipped},
        std::tuple{&options.gainSmallFile, processor->report.gainSmallSource, &processor->report.gainSmallSkipped}}) {
    if (startFault.empty() && !given->empty() && source == ProcTableSource::missing) {
      // "FILE does not exist" as "FILE: does not exist"
      startFault = *given + ":" + (skipped->size() > given->size() ? skipped->substr(given->size()) : " cannot be read");
    }
  }
  if (startFault.empty() && readControlOnce) {
    ProcPollControl(*processor);
    processor->readControlFile = false;  // read once: the render runs with what it said
  }
  if (!startFault.empty()) {
    destroy();
    abandonAll();
    std::fprintf(options.errors, "%s: %s\n", kRenderProgram, startFault.c_str());
    return kRenderFailed;
  }
  if (options.settings) processor->settings = *options.settings;
  EngineReportStart(*processor, options.console, options.errors);
  EngineReportEvents(*processor, options.errors);
  if (options.fullScaleDb) {
    std::fprintf(options.console, "%s\n", FullScaleStartText(*options.fullScaleDb).c_str());
  }
  if (processor->report.simdRequestIgnored) {
    const char* asked = std::getenv("DUNMOREL_SIMD");
    std::fprintf(options.errors, "%s: DUNMOREL_SIMD=%s: not a path this CPU runs; using %s\n",
                 kRenderProgram, asked != nullptr ? asked : "",
                 std::string(SimdPathName(processor->simd)).c_str());
  }
  if (twoEars) {
    // The one-ear processor has told what it found at start; the ears run the sound.
    ears->installedDataDir = processor->installedDataDir;
    ears->gainLargeFile = options.gainLargeFile;
    ears->gainSmallFile = options.gainSmallFile;
    ears->writeOutputLog = options.writeLog;
    ears->outputLogStream = log;
    ears->parallel = options.parallelEars;
    ears->inputGain = inputGain;
    ears->threads = options.threads;
    if (options.settings || readControlOnce) ears->settings = processor->settings;
    const bool lookedAtControl = processor->readControlFile;
    ProcDestroy(*processor);
    try {
      EarsInitiate(*ears);
    } catch (const std::bad_alloc&) {
      destroy();
      abandonAll();
      fail(options, inPath, "not enough memory to set up the filterbank");
      return kRenderFailed;
    }
    if (EarsStartFailed(*ears)) {  // the tables changed since the first look
      destroy();
      abandonAll();
      fail(options, inPath, "the gain tables changed while the render started");
      return kRenderFailed;
    }
    if (!ears->settings) {
      EarsReportControls(*ears, !lookedAtControl, options.console, options.errors);
    }
  }
  auto reportEvents = [&] {
    if (twoEars) {
      EarsReportEvents(*ears, options.errors);
    } else {
      EngineReportEvents(*processor, options.errors);
    }
  };

  // The sound starts only now that everything else is known to work: a FIFO's reader gets no
  // header for a render that cannot run.
  std::int64_t announced = -1;
  if (RenderSoundNeedsLength(target, *format)) {
    struct stat st {};
    if (::stat(inPath, &st) == 0 && S_ISREG(st.st_mode)) {
      if (!countFrames(inPath, announced, reason)) {
        destroy();
        abandonAll();
        if (InterruptRequested()) {
          fail(options, outName, "interrupted: not written");
          return kInterruptedStatus;
        }
        fail(options, inPath, reason);
        return kRenderFailed;
      }
      if (options.asPlayed) announced = announced / kBlockSamples * kBlockSamples;
    }
  }
  if (!RenderSoundOpen(sound, target, *format, announced, reason, static_cast<int>(channels))) {
    destroy();
    abandonAll();
    fail(options, outName, reason);
    return kRenderFailed;
  }

  Sink sink;
  sink.sound = &sound;
  sink.log = log;
  Engine engine;
  engine.channels = channels;
  engine.process = twoEars ? EarsProcessBlock : EngineProcessorBlock;
  engine.processUser = twoEars ? static_cast<void*>(ears.get()) : static_cast<void*>(processor.get());
  engine.write = writeFrames;
  engine.writeUser = &sink;
  engine.order = options.asPlayed ? EngineOrder::asPlayed : EngineOrder::aligned;
  EngineInitiate(engine);

  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  std::vector<std::int16_t> chunk(n * channels);
  Progress progress(options, AudioFileDurationSeconds(in));

  int status = kRenderOk;
  bool writeFailed = false;
  for (;;) {
    if (InterruptRequested()) break;
    std::uint32_t frames = static_cast<std::uint32_t>(n);
    std::uint32_t bytes = 0;
    if (AudioFileReadFrames(in, engine.position, &frames, chunk.data(), &bytes) != 0) {
      char at[32];
      std::snprintf(at, sizeof at, "%.3f", static_cast<double>(engine.position) / kSampleRate);
      const std::string why = AudioFileErrorText(in);
      fail(options, inPath, std::string("cannot be read past ") + at + " s" + (why.empty() ? "" : ": " + why));
      status = kRenderFailed;
      break;
    }
    const int pushed = EnginePush(engine, std::span(chunk).first(frames * channels));
    reportEvents();
    if (pushed != 0) {
      writeFailed = true;
      break;
    }
    if (frames < n) {
      writeFailed = EngineFinish(engine) != 0;
      reportEvents();
      break;
    }
    progress.update(static_cast<double>(engine.position) / kSampleRate);
  }
  const bool interrupted = InterruptRequested();
  if (status == kRenderOk && !writeFailed && !interrupted) {
    progress.update(static_cast<double>(engine.position) / kSampleRate, true);
    EngineReportEnd(engine, options.console);
    if (const std::string clipped = twoEars ? EarsInputClipText(*ears)
                                            : ProcInputClipText(processor->inputClippedSamples, processor->inputSamples);
        !clipped.empty()) {
      std::fprintf(options.console, "%s\n", clipped.c_str());
    }
  } else if (options.progress) {
    std::fputc('\n', options.progressOut);
  }
  destroy();
  if (const std::uint64_t bad = AudioFileNonFiniteSamples(in); bad > 0) {
    std::fprintf(options.errors, "%s: %s: %llu samples were not numbers (NaN or infinite) and were read as silence\n",
                 kRenderProgram, inPath, static_cast<unsigned long long>(bad));
  }
  AudioFileClose(in);

  // Everything is finished and checked before either file replaces an old one.
  if (status == kRenderOk && !interrupted) {
    if (sink.logFailed) {
      fail(options, "output.csv", std::strerror(sink.logErrno));
      status = kRenderFailed;
    } else if (writeFailed || !RenderSoundClose(sound)) {
      fail(options, outName, sound.error.empty() ? "cannot be written" : sound.error);
      status = kRenderFailed;
    } else if (log != nullptr) {
      errno = 0;
      const bool flushed = std::fflush(log) == 0 && std::ferror(log) == 0;
      const int flushErrno = errno;
      const bool closed = std::fclose(log) == 0;
      log = nullptr;
      if (!flushed || !closed) {
        fail(options, "output.csv", flushErrno != 0 ? std::strerror(flushErrno) : "cannot be written");
        status = kRenderFailed;
      }
    }
  }
  if (status == kRenderOk && !interrupted) {
    if (!RenderTargetCommit(target, reason)) {
      fail(options, outName, reason);
      status = kRenderFailed;
    } else if (options.writeLog && !RenderTargetCommit(logTarget, reason)) {
      fail(options, "output.csv", reason);
      status = kRenderFailed;
    }
  }
  if (interrupted && status == kRenderOk) {
    // A file is left as it was; a pipe or device has had what went before.
    fail(options, outName, target.tempPath.empty() ? "interrupted: what it received is incomplete"
                                                   : "interrupted: not written");
    status = kInterruptedStatus;
  }
  if (status != kRenderOk) abandonAll();
  return status;
}
