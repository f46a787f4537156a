#include "render/Render.h"

#include <sndfile.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <vector>

#include "common/Globals.h"
#include "engine/DataFiles.h"
#include "engine/Engine.h"
#include "platform/AudioFile.h"
#include "platform/Interrupt.h"
#include "processor/Processor.h"

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

// The engine's output: frames to the open sound file; non-zero when they did not all go.
int writeFrames(void* user, std::span<const std::int16_t> frames) {
  const auto count = static_cast<sf_count_t>(frames.size());
  return sf_write_short(static_cast<SNDFILE*>(user), frames.data(), count) == count ? 0 : 1;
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

int RenderFile(const char* inPath, const char* outPath, const RenderOptions& options) {
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;

  AudioFile in;
  AudioDataFormat format;
  std::string reason;
  if (AudioFileOpen(inPath, in, reason) != 0 || AudioFileGetDataFormat(in, format) != 0) {
    std::fprintf(options.errors, "Error: cannot read %s: %s\n", inPath, reason.c_str());
    return 1;
  }
  std::error_code ec;
  if (std::filesystem::equivalent(inPath, outPath, ec)) {
    std::fprintf(options.errors, "Error: the output file would overwrite the input %s\n", inPath);
    return 1;
  }
  if (AudioFileIsConverted(in)) {
    std::fprintf(options.console, "%s\n", AudioFileConversionText(in).c_str());
  }

  // Written beside the target and renamed at the end, so a failed render leaves no file that
  // looks complete.
  const std::string partPath = std::string(outPath) + ".part";
  SF_INFO outInfo{};
  outInfo.samplerate = static_cast<int>(kSampleRate);
  outInfo.channels = 1;
  outInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  std::unique_ptr<SNDFILE, SndfileCloser> out(sf_open(partPath.c_str(), SFM_WRITE, &outInfo));
  if (!out) {
    std::fprintf(options.errors, "Error: cannot write %s: %s\n", outPath, sf_strerror(nullptr));
    return 1;
  }

  auto processor = std::make_unique<Processor>();
  processor->installedDataDir =
      options.installedDataDir.empty() ? EngineInstalledDataDir() : options.installedDataDir;
  processor->writeOutputLog = options.writeLog;
  processor->readControlFile = !options.settings.has_value();
  processor->gainLargeFile = options.gainLargeFile;
  processor->gainSmallFile = options.gainSmallFile;
  try {
    ProcInitiate(*processor);
  } catch (const std::bad_alloc&) {
    std::fprintf(options.errors, "Error: not enough memory to set up the filterbank\n");
    out.reset();
    std::filesystem::remove(partPath, ec);
    return 1;
  }
  if (options.settings) {
    processor->settings = *options.settings;
  }
  for (const auto& [named, source] :
       {std::pair{&options.gainLargeFile, processor->report.gainLargeSource},
        std::pair{&options.gainSmallFile, processor->report.gainSmallSource}}) {
    if (!named->empty() && source == ProcTableSource::missing) {
      std::fprintf(options.errors, "Error: cannot read the gain table %s\n", named->c_str());
      ProcDestroy(*processor);
      out.reset();
      std::filesystem::remove(partPath, ec);
      return 1;
    }
  }
  EngineReportStart(*processor, options.console, options.errors);
  if (ProcStartFailed(processor->report)) {
    ProcDestroy(*processor);
    out.reset();
    std::filesystem::remove(partPath, ec);
    return 1;
  }

  Engine engine;
  engine.process = EngineProcessorBlock;
  engine.processUser = processor.get();
  engine.write = writeFrames;
  engine.writeUser = out.get();
  engine.order = options.asPlayed ? EngineOrder::asPlayed : EngineOrder::aligned;
  EngineInitiate(engine);

  const auto n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  std::vector<std::int16_t> chunk(n);
  Progress progress(options, AudioFileDurationSeconds(in));

  int status = 0;
  bool writeFailed = false;
  for (;;) {
    if (InterruptRequested()) {
      if (options.progress) std::fputc('\n', options.progressOut);
      std::fprintf(options.errors, "Rendering interrupted: %s not written\n", outPath);
      status = kInterruptedStatus;
      break;
    }
    std::uint32_t frames = static_cast<std::uint32_t>(n);
    std::uint32_t bytes = 0;
    if (AudioFileReadFrames(in, engine.position, &frames, chunk.data(), &bytes) != 0) {
      std::fprintf(options.errors, "Error: cannot read %s past %.3f s\n", inPath,
                   static_cast<double>(engine.position) / kSampleRate);
      status = 1;
      break;
    }
    const int pushed = EnginePush(engine, std::span(chunk).first(frames));
    EngineReportEvents(*processor, options.errors);
    if (pushed != 0) {
      writeFailed = true;
      break;
    }
    if (frames < n) {
      writeFailed = EngineFinish(engine) != 0;
      EngineReportEvents(*processor, options.errors);
      break;
    }
    progress.update(static_cast<double>(engine.position) / kSampleRate);
  }
  if (writeFailed) {
    std::fprintf(options.errors, "Error: cannot write %s: %s\n", outPath, sf_strerror(out.get()));
    status = 1;
  }
  if (status == 0) progress.update(static_cast<double>(engine.position) / kSampleRate, true);

  if (status == 0) EngineReportEnd(engine, options.console);
  ProcDestroy(*processor);
  AudioFileClose(in);
  if (sf_close(out.release()) != 0 && status == 0) {
    std::fprintf(options.errors, "Error: cannot finish %s\n", outPath);
    status = 1;
  }
  if (status == 0) {
    std::filesystem::rename(partPath, outPath, ec);
    if (ec) {
      std::fprintf(options.errors, "Error: cannot write %s: %s\n", outPath, ec.message().c_str());
      status = 1;
    }
  }
  if (status != 0) {
    std::filesystem::remove(partPath, ec);
  }
  return status;
}
