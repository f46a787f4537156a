#include "driver/AudioInput.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "common/Globals.h"
#include "engine/DataFiles.h"
#include "platform/Interrupt.h"

namespace {

// A message as puts writes it, flushed so it shows while the sound plays.
void say(const AudioInputState& state, const char* line) {
  std::fputs(line, state.console);
  std::fputc('\n', state.console);
  std::fflush(state.console);
}

// After the 1 s play-out the device may still be emptying its own buffer; wait for the queue to
// report the stop, within this bound, so that the end of the file is heard.
constexpr double kDrainWaitSeconds = 5.0;

// The engine's source: the open file, mono or stereo.
int readFile(void* user, std::int64_t startFrame, std::span<std::int16_t> dest,
             std::uint32_t* frames) {
  auto& state = *static_cast<AudioInputState*>(user);
  *frames = static_cast<std::uint32_t>(dest.size() / state.dataFormat.channelsPerFrame);
  std::uint32_t bytes = 0;
  return AudioFileReadFrames(state.audioFile, startFrame, frames, dest.data(), &bytes);
}

// Once, when output.csv can no longer be written: the sound plays on, the run will end with 1.
void tellLogError(AudioInputState& state) {
  const int error = state.ears != nullptr ? state.ears->logError : state.processor->logError;
  if (error != 0 && !state.toldLogError) {
    state.toldLogError = true;
    std::fprintf(state.errors, "Error: output.csv can no longer be written (%s): playback goes on without the log\n",
                 std::strerror(error));
    std::fflush(state.errors);
  }
}

// The status line on a terminal: rewritten in place on stderr, cleared before any other line is
// printed, so messages never share its line.
void statusClear(AudioInputState& state) {
  if (state.status.shown) {
    std::fputs("\r\x1b[K", state.errors);
    std::fflush(state.errors);
    state.status.shown = false;
  }
}

std::string clockText(double seconds) {
  char text[24];
  const double s = std::max(0.0, seconds);
  std::snprintf(text, sizeof text, "%d:%04.1f", static_cast<int>(s / 60.0), std::fmod(s, 60.0));
  return text;
}

// "LR 1 RFS 1 loss 20-57 dB (mean 34)": the settings the last block ran with.
std::string settingsText(const Settings& s) {
  const auto [lo, hi] = std::minmax_element(s.HL.begin(), s.HL.end());
  double sum = 0.0;
  for (const std::int32_t v : s.HL) sum += v;
  char text[80];
  if (*hi == 0) {
    std::snprintf(text, sizeof text, "LR %d RFS %d no loss", s.LR != 0, s.RFS != 0);
  } else {
    std::snprintf(text, sizeof text, "LR %d RFS %d loss %d-%d dB (mean %.0f)", s.LR != 0, s.RFS != 0, *lo, *hi,
                  sum / static_cast<double>(s.HL.size()));
  }
  return text;
}

void statusDraw(AudioInputState& state) {
  if (!state.status.enabled) {
    return;
  }
  // The position heard: what was read, less the blocks still queued ahead of the speaker.
  const std::int64_t queued = static_cast<std::int64_t>(OutputQueueBuffersInFlight(state.queue)) * kBlockSamples;
  const double heard = static_cast<double>(std::max<std::int64_t>(0, state.engine.position - queued)) / 32000.0;
  std::string settings;
  if (state.ears != nullptr) {
    settings = "L " + settingsText(state.ears->ear[0]->applied) + " | R " + settingsText(state.ears->ear[1]->applied);
  } else {
    settings = settingsText(state.processor->applied);
  }
  char level[24];
  if (state.status.levelDb > -120.0) {
    std::snprintf(level, sizeof level, "%.0f dBFS", state.status.levelDb);
  } else {
    std::snprintf(level, sizeof level, "silent");
  }
  std::fprintf(state.errors, "\r%s / %s  out %s  %s  underruns %llu\x1b[K",
               clockText(std::min(heard, state.status.lengthSeconds)).c_str(),
               clockText(state.status.lengthSeconds).c_str(), level, settings.c_str(),
               static_cast<unsigned long long>(OutputQueueUnderruns(state.queue)));
  std::fflush(state.errors);
  state.status.shown = true;
}

// The level of what is played: RMS of the block after the playback volume, in dB of full scale.
double blockLevelDb(std::span<const std::int16_t> block) {
  double sum = 0.0;
  for (const std::int16_t v : block) {
    const double x = static_cast<double>(v) * kEnginePlayVolume;
    const double y = std::clamp(x, -32768.0, 32767.0);
    sum += y * y;
  }
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(block.size(), 1)));
  return rms > 0.0 ? 20.0 * std::log10(rms / 32768.0) : -200.0;
}

}  // namespace

namespace {

void fillBuffer(AudioInputState& state, OutputQueue* queue, OutputQueueBuffer* buffer) {
  if (state.readFailed) {
    // The file cannot be read on: what was queued plays out, and nothing more is read, processed
    // or said about it.
    return;
  }
  const std::span<std::int16_t> samples(static_cast<std::int16_t*>(buffer->audioData),
                                        EngineBlockSamples(state.engine));
  const EngineBlockResult block = EngineRunBlock(state.engine, samples);
  if (state.status.enabled && block.verdict == EngineVerdict::play) {
    state.status.levelDb = blockLevelDb(samples);
  }
  if (state.ears != nullptr) {
    EarsReportEvents(*state.ears, state.errors);
  } else {
    EngineReportEvents(*state.processor, state.errors);
  }
  tellLogError(state);
  switch (block.verdict) {
    case EngineVerdict::error: {
      say(state, "Error: Packets not read correctly. ");
      const std::string why = AudioFileErrorText(state.audioFile);
      std::fprintf(state.errors, "%s: %s\n", state.path, why.empty() ? "the file cannot be read" : why.c_str());
      std::fflush(state.errors);
      state.readFailed = true;
      state.running = false;
      OutputQueueStop(*queue, false);
      return;
    }
    case EngineVerdict::end:
      OutputQueueStop(*queue, false);
      state.running = false;
      say(state, "End of file reached, playback stopped.");
      return;
    case EngineVerdict::play:
      // A buffer the queue refuses (a stop is under way) leaves circulation; no later block
      // plays, so the engine's position no longer matters.
      buffer->audioDataByteSize = block.frames * state.dataFormat.bytesPerFrame;
      OutputQueueEnqueueBuffer(*queue, buffer);
      return;
  }
}

}  // namespace

void AudioCallback(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer) {
  auto& state = *static_cast<AudioInputState*>(userData);
  statusClear(state);
  fillBuffer(state, queue, buffer);
  statusDraw(state);
}

int AudioInputRun(const char* path, double sampleRate) {
  return AudioInputRunWith(path, sampleRate, AudioInputOptions{});
}

int AudioInputRunWith(const char* path, double sampleRate, const AudioInputOptions& options) {
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / sampleRate;
  AudioInputState state;
  state.console = options.console;
  state.errors = options.errors;
  state.path = path;
  // The full-scale calibration is checked before anything is opened: a value refused plays
  // nothing rather than playing at a level the user did not ask for.
  double inputGain = 1.0;
  double fullScaleDb = kProcModelFullScaleDb;
  const char* fullScale = std::getenv(kFullScaleVariable);
  const bool calibrated = fullScale != nullptr && *fullScale != '\0';
  if (calibrated) {
    const std::string why = ProcFullScaleParse(fullScale, fullScaleDb);
    if (!why.empty()) {
      say(state, "Error: Playback did not start. ");
      std::fprintf(options.errors, "%s: %s\n", kFullScaleVariable, why.c_str());
      return 1;
    }
    inputGain = ProcFullScaleGain(fullScaleDb);
  }
  std::size_t threads = 1;
  if (const char* value = std::getenv(kThreadsVariable); value != nullptr && *value != '\0') {
    const std::string why = ProcThreadsParse(value, threads);
    if (!why.empty()) {
      say(state, "Error: Playback did not start. ");
      std::fprintf(options.errors, "%s: %s\n", kThreadsVariable, why.c_str());
      return 1;
    }
  }
  std::string reason;
  AudioDataFormat source;
  // Two ears for a stereo file, or when an ear has a control file of its own; else one, as ever.
  bool twoEars = false;
  if (AudioFileOpen(path, state.audioFile, reason) != 0 ||
      AudioFileGetSourceFormat(state.audioFile, source) != 0 ||
      ((twoEars = EarsWanted(source.channelsPerFrame)) &&
       AudioFileSetChannels(state.audioFile, 2, reason) != 0) ||
      AudioFileGetDataFormat(state.audioFile, state.dataFormat) != 0) {
    say(state, "Error: Playback did not start. ");
    if (!reason.empty()) {
      std::fprintf(options.errors, "%s: %s\n", path, reason.c_str());
    }
    return 1;
  }
  if (AudioFileIsConverted(state.audioFile)) {
    say(state, AudioFileConversionText(state.audioFile).c_str());
  }

  if (options.sink == nullptr) {
    // Before the processors start their threads (two ears, DUNMOREL_THREADS).
    OutputQueueProbeDevices();
  }
  const std::string dataDir =
      options.installedDataDir.empty() ? EngineInstalledDataDir() : options.installedDataDir;
  auto processor = std::make_unique<Processor>();
  auto ears = std::make_unique<Ears>();
  auto destroy = [&] {
    ProcDestroy(*processor);
    EarsDestroy(*ears);
  };
  state.running = true;
  state.engine.channels = state.dataFormat.channelsPerFrame;
  state.engine.read = readFile;
  state.engine.readUser = &state;
  try {
    if (twoEars) {
      ears->installedDataDir = dataDir;
      ears->parallel = options.parallelEars;
      ears->inputGain = inputGain;
      ears->threads = threads;
      state.ears = ears.get();
      state.engine.process = EarsProcessBlock;
      state.engine.processUser = ears.get();
      EarsInitiate(*ears);
    } else {
      processor->installedDataDir = dataDir;
      processor->inputGain = inputGain;
      processor->threads = threads;
      state.processor = processor.get();
      state.engine.process = EngineProcessorBlock;
      state.engine.processUser = processor.get();
      ProcInitiate(*processor);
    }
    EngineInitiate(state.engine);
  } catch (const std::bad_alloc&) {
    std::fprintf(options.errors, "Error: not enough memory to set up the filterbank\n");
    destroy();
    AudioFileClose(state.audioFile);
    return 1;
  }
  if (twoEars) {
    EarsReportStart(*ears, options.console, options.errors);
  } else {
    EngineReportStart(*processor, options.console, options.errors);
  }
  if (twoEars ? EarsStartFailed(*ears) : ProcStartFailed(processor->report)) {
    destroy();
    AudioFileClose(state.audioFile);
    return 1;
  }
  if (calibrated) {
    say(state, FullScaleStartText(fullScaleDb).c_str());
  }
  const std::uint32_t bufferBytes =
      static_cast<std::uint32_t>(CNUMSAMPLESINBUFFER) * state.dataFormat.bytesPerFrame;

  RunLoop& loop = options.loop != nullptr ? *options.loop : RunLoopGetCurrent();
  int created = 0;
  if (options.sink != nullptr) {
    created = OutputQueueNewMemoryOutput(state.dataFormat, AudioCallback, &state, loop,
                                         *options.sink, state.queue);
  } else {
    created = OutputQueueNewOutput(state.dataFormat, AudioCallback, &state, loop, state.queue, reason);
    InterruptRestoreHandlers();
  }
  // The status line only where someone watches it: a terminal that can rewrite a line.
  if (const char* term = std::getenv("TERM"); created == 0 && options.sink == nullptr &&
                                              isatty(fileno(options.errors)) != 0 &&
                                              (term == nullptr || std::strcmp(term, "dumb") != 0)) {
    state.status.enabled = true;
    state.status.lengthSeconds = AudioFileDurationSeconds(state.audioFile);
  }
  if (created == 0 && options.sink == nullptr) {
    std::fprintf(options.console, "Playing on %s\n", OutputQueueDeviceName(state.queue).c_str());
    std::fflush(options.console);
  }
  if (created == 0 && OutputQueueSetVolume(state.queue, kEnginePlayVolume) == 0) {
    // Each priming call already processes one block; the end of the file may be met here, and
    // every further priming call meets it again.
    for (OutputQueueBuffer*& buffer : state.buffers) {
      if (OutputQueueAllocateBuffer(state.queue, bufferBytes, &buffer) != 0) {
        break;
      }
      AudioCallback(&state, &state.queue, buffer);
    }
  }

  int result = 0;
  if (created != 0 || OutputQueueStart(state.queue) != 0) {
    say(state, "Error: Playback did not start. ");
    if (created != 0 && !reason.empty()) {
      std::fprintf(options.errors, "%s\n", reason.c_str());
    }
    result = 1;
  } else {
    do {
      RunLoopRunInMode(loop, options.sliceSeconds);
      statusDraw(state);
    } while (state.running && OutputQueueBuffersInFlight(state.queue) > 0 && !InterruptRequested() &&
             !OutputQueueDeviceFailed(state.queue, reason));
    if (OutputQueueDeviceFailed(state.queue, reason)) {
      // A device that fails is never a playback that succeeded.
      std::fprintf(options.errors, "Error: the audio device failed: %s\n", reason.c_str());
      state.running = false;
      result = 1;
    } else if (InterruptRequested()) {
      // Ctrl-C: stop at once, but still tear down, so output.csv keeps every block processed.
      OutputQueueStop(state.queue, true);
      std::fprintf(options.errors, "Playback interrupted.\n");
      result = kInterruptedStatus;
    } else if (state.running) {
      // No buffer is left to come back, so no callback will ever reach the end of the file.
      std::fprintf(options.errors, "Error: playback ended early: no buffer left to play\n");
      OutputQueueStop(state.queue, false);
      state.running = false;
      result = 1;
    }
    statusClear(state);
    const bool deviceGone = OutputQueueDeviceFailed(state.queue, reason);
    if (result != kInterruptedStatus && !deviceGone) {
      RunLoopRunInMode(loop, options.playOutSeconds);
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration<double>(kDrainWaitSeconds);
      while (!OutputQueueIsStopped(state.queue) && !InterruptRequested() &&
             std::chrono::steady_clock::now() < deadline) {
        RunLoopRunInMode(loop, 0.05);
      }
      if (result == 0 && OutputQueueDeviceFailed(state.queue, reason)) {
        // It failed while the end of the sound was played out.
        std::fprintf(options.errors, "Error: the audio device failed: %s\n", reason.c_str());
        result = 1;
      }
    }
  }

  state.status.enabled = false;
  statusClear(state);
  if (const std::uint64_t late = OutputQueueUnderruns(state.queue); late > 0) {
    std::fprintf(options.errors,
                 late == 1 ? "Warning: %llu underrun: the device ran dry and a gap was heard (the computer was too busy to keep up)\n"
                           : "Warning: %llu underruns: the device ran dry and gaps were heard (the computer was too busy to keep up)\n",
                 static_cast<unsigned long long>(late));
  }
  OutputQueueDispose(state.queue);
  if (const std::uint64_t bad = AudioFileNonFiniteSamples(state.audioFile); bad > 0) {
    std::fprintf(options.errors, "%s: %llu samples were not numbers (NaN or infinite) and were played as silence\n",
                 path, static_cast<unsigned long long>(bad));
  }
  if (state.readFailed && result == 0) {
    result = 1;
  }
  const int closed = AudioFileClose(state.audioFile);
  if ((state.ears != nullptr ? EarsCloseLog(*state.ears) : ProcCloseLog(*processor)) != 0) {
    tellLogError(state);
    if (result == 0) result = 1;
  }
  EngineReportEnd(state.engine, options.errors);
  if (const std::string clipped = twoEars ? EarsInputClipText(*ears)
                                          : ProcInputClipText(processor->inputClippedSamples, processor->inputSamples);
      !clipped.empty()) {
    std::fprintf(options.errors, "%s\n", clipped.c_str());
  }
  destroy();
  return result != 0 ? result : closed;
}
