#include "live/Live.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "common/Globals.h"
#include "common/SampleFormat.h"
#include "engine/DataFiles.h"
#include "engine/Ears.h"
#include "live/LiveConvert.h"
#include "platform/Interrupt.h"
#include "platform/LiveAudio.h"
#include "processor/Processor.h"

namespace {

constexpr double kRate = 32000.0;
// Device frames taken from the capture ring at a time: small, so a block is pushed as soon as
// its last frame has arrived.
constexpr std::size_t kReadFrames = 256;
// The rings: a second of capture lets the processing stall that long before input is lost;
// the playback ring holds the lead, a block and room for a late one several times over.
constexpr double kCaptureSeconds = 1.0;
constexpr double kPlaybackSeconds = 1.0;
// How long the processing thread sleeps when the capture ring is empty: far below a block, so
// the wait adds little to the latency.
constexpr auto kIdleWait = std::chrono::milliseconds(2);

struct LiveState {
  LiveAudio audio;
  Engine engine;
  // One ear (processor), or two (ears) when an ear has a control file of its own: the input,
  // mono, is then heard through both, and the output device gets the two ears' channels.
  std::unique_ptr<Processor> processor;
  std::unique_ptr<Ears> ears;
  bool inputDirect = true;    // the input device delivers 32000 Hz mono
  bool outputDirect = true;   // the output device takes 32000 Hz frames of the ears' channels
  LiveConverter toProcessor;
  // To the device's rate: one converter for a mono signal (one ear, or two ears on a one-channel
  // device, mixed), one per ear for a two-channel device.
  std::array<LiveConverter, 2> toDevice;
  std::vector<std::int16_t> captured;   // device frames from the ring
  std::vector<std::int16_t> mono;       // 32000 Hz mono for the engine
  std::vector<std::int16_t> both;       // the same, in both channels of stereo frames (two ears)
  std::vector<std::int16_t> playback;   // device frames for the ring
  bool started = false;                 // the first block has been queued behind the lead
  std::FILE* errors = stderr;
};

// The engine's output, after the volume: queued for the output device.
int queueOutput(void* user, std::span<const std::int16_t> frames) {
  auto& s = *static_cast<LiveState*>(user);
  if (!s.started) {
    // The lead: a block of silence ahead of the first one, then the device may start taking.
    const std::size_t leadSamples =
        static_cast<std::size_t>(std::llround(kLiveLeadFrames * s.audio.output.rate / kRate)) * s.audio.output.channels;
    std::fill_n(s.playback.begin(), leadSamples, std::int16_t{0});
    LiveAudioWrite(s.audio, std::span<const std::int16_t>(s.playback.data(), leadSamples));
  }
  const std::uint32_t ears = s.engine.channels;
  const std::uint32_t ch = s.audio.output.channels;
  const std::size_t n = frames.size() / ears;
  if (s.outputDirect) {
    LiveAudioWrite(s.audio, frames);
  } else if (ears == 1 || ch == 1) {
    // One signal for the device: the one ear, or both ears mixed on a one-channel device.
    LiveConverter& c = s.toDevice[0];
    LiveMixToMono(frames, ears, c.in);
    const std::size_t made = LiveConverterRun(c, n);
    LiveSpreadFromMono(std::span<const float>(c.out.data(), made), ch, s.playback);
    LiveAudioWrite(s.audio, std::span<const std::int16_t>(s.playback.data(), made * ch));
  } else {
    // Each ear to the device's rate on its own converter; equal inputs give equal counts.
    std::size_t made = 0;
    for (std::uint32_t e = 0; e < kEars; ++e) {
      LiveConverter& c = s.toDevice[e];
      for (std::size_t i = 0; i < n; ++i) c.in[i] = static_cast<float>(frames[i * kEars + e]) / 32768.0F;
      made = LiveConverterRun(c, n);
    }
    for (std::size_t i = 0; i < made; ++i) {
      for (std::uint32_t e = 0; e < kEars; ++e) s.playback[i * kEars + e] = SampleFromFullScale(s.toDevice[e].out[i]);
    }
    LiveAudioWrite(s.audio, std::span<const std::int16_t>(s.playback.data(), made * kEars));
  }
  if (!s.started) {
    s.started = true;
    LiveAudioArm(s.audio);
  }
  return 0;
}

// Pushes the frames waiting in the capture ring through the engine; false when there were none.
bool pumpInput(LiveState& s) {
  const std::size_t samples = LiveAudioRead(s.audio, s.captured);
  if (samples == 0) {
    return false;
  }
  const std::uint32_t ch = s.audio.input.channels;
  const std::size_t frames = samples / ch;
  std::span<const std::int16_t> mono(s.captured.data(), samples);
  if (!s.inputDirect) {
    LiveMixToMono(std::span<const std::int16_t>(s.captured.data(), samples), ch, s.toProcessor.in);
    const std::size_t made = LiveConverterRun(s.toProcessor, frames);
    for (std::size_t i = 0; i < made; ++i) s.mono[i] = SampleFromFullScale(s.toProcessor.out[i]);
    mono = std::span<const std::int16_t>(s.mono.data(), made);
  }
  if (s.ears) {
    for (std::size_t i = 0; i < mono.size(); ++i) s.both[i * kEars] = s.both[i * kEars + 1] = mono[i];
    EnginePush(s.engine, std::span<const std::int16_t>(s.both.data(), mono.size() * kEars));
    EarsReportEvents(*s.ears, s.errors);
  } else {
    EnginePush(s.engine, mono);
    EngineReportEvents(*s.processor, s.errors);
  }
  return true;
}

std::string sideText(const LiveAudioSide& side) {
  return std::to_string(std::lround(side.rate)) + " Hz, " + std::to_string(side.channels) +
         (side.channels == 1 ? " channel" : " channels");
}

std::string milliseconds(double seconds) { return std::to_string(std::lround(seconds * 1000.0)) + " ms"; }

void printCounts(std::FILE* out, const char* prefix, const LiveAudioCounts& c) {
  std::fprintf(out, "%s%llu overrun%s (%llu frames of input lost), %llu underrun%s (%llu frames of silence played)\n",
               prefix, static_cast<unsigned long long>(c.overruns), c.overruns == 1 ? "" : "s",
               static_cast<unsigned long long>(c.overrunFrames), static_cast<unsigned long long>(c.underruns),
               c.underruns == 1 ? "" : "s", static_cast<unsigned long long>(c.underrunFrames));
  std::fflush(out);
}

}  // namespace

double LiveExpectedLatency(double outputDevice, double converters) {
  const double frames = static_cast<double>(kBlockSamples) + static_cast<double>(kLiveLeadFrames) +
                        static_cast<double>(kBlockSamples / 2);
  return frames / kRate + outputDevice + converters;
}

int LiveRun(const LiveOptions& options) {
  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kRate;
  LiveState s;
  s.errors = options.errors;
  std::string reason;
  // Two ears when an ear has a control file of its own, as the player does for a mono file.
  const bool twoEars = EarsWanted(1);
  const std::uint32_t ears = twoEars ? static_cast<std::uint32_t>(kEars) : 1;
  if (LiveAudioOpen(s.audio, kRate, ears, kCaptureSeconds, kPlaybackSeconds, reason) != 0) {
    std::fprintf(options.errors, "%s: %s\n", kLiveProgram, reason.c_str());
    return kLiveFailed;
  }
  s.inputDirect = s.audio.input.rate == kRate && s.audio.input.channels == 1;
  s.outputDirect = s.audio.output.rate == kRate && s.audio.output.channels == ears;
  const std::size_t block = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  const std::size_t maxMono =
      static_cast<std::size_t>(std::ceil(kReadFrames * kRate / s.audio.input.rate)) + 64;
  const std::size_t maxPlayback =
      (static_cast<std::size_t>(std::ceil(std::max<double>(block, kLiveLeadFrames) * s.audio.output.rate / kRate)) + 64) *
      s.audio.output.channels;
  try {
    s.captured.assign(kReadFrames * s.audio.input.channels, 0);
    s.mono.assign(maxMono * 2, 0);
    s.both.assign(twoEars ? s.mono.size() * kEars : 0, 0);
    s.playback.assign(maxPlayback, 0);
    const bool perEar = twoEars && s.audio.output.channels == kEars;
    if (!LiveConverterInitiate(s.toProcessor, s.audio.input.rate, kRate, kReadFrames, reason) ||
        !LiveConverterInitiate(s.toDevice[0], kRate, s.audio.output.rate, block, reason) ||
        (perEar && !LiveConverterInitiate(s.toDevice[1], kRate, s.audio.output.rate, block, reason))) {
      std::fprintf(options.errors, "%s: %s\n", kLiveProgram, reason.c_str());
      return kLiveFailed;
    }
    const double inputGain = options.fullScaleDb ? ProcFullScaleGain(*options.fullScaleDb) : 1.0;
    if (twoEars) {
      s.ears = std::make_unique<Ears>();
      s.ears->installedDataDir = options.installedDataDir;
      s.ears->writeOutputLog = options.writeLog;
      s.ears->inputGain = inputGain;
      EarsInitiate(*s.ears);
    } else {
      s.processor = std::make_unique<Processor>();
      s.processor->installedDataDir = options.installedDataDir;
      s.processor->writeOutputLog = options.writeLog;
      s.processor->inputGain = inputGain;
      ProcInitiate(*s.processor);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(options.errors, "%s: not enough memory to set up the filterbank\n", kLiveProgram);
    if (s.processor) ProcDestroy(*s.processor);
    if (s.ears) EarsDestroy(*s.ears);
    return kLiveFailed;
  }
  const auto destroy = [&s] {
    if (s.processor) ProcDestroy(*s.processor);
    if (s.ears) EarsDestroy(*s.ears);
  };
  s.engine.channels = ears;
  s.engine.process = twoEars ? EarsProcessBlock : EngineProcessorBlock;
  s.engine.processUser = twoEars ? static_cast<void*>(s.ears.get()) : static_cast<void*>(s.processor.get());
  s.engine.write = queueOutput;
  s.engine.writeUser = &s;
  s.engine.order = EngineOrder::asPlayed;
  s.engine.volume = kEnginePlayVolume;
  EngineInitiate(s.engine);
  if (twoEars) {
    EarsReportStart(*s.ears, options.console, options.errors);
  } else {
    EngineReportStart(*s.processor, options.console, options.errors);
  }
  if (twoEars ? EarsStartFailed(*s.ears) : ProcStartFailed(s.processor->report)) {
    destroy();
    return kLiveFailed;
  }

  if (options.fullScaleDb) {
    std::fprintf(options.console, "%s\n", FullScaleStartText(*options.fullScaleDb).c_str());
  }
  std::fprintf(options.console, "Input: %s (%s); output: %s (%s)\n", s.audio.input.device.c_str(),
               sideText(s.audio.input).c_str(), s.audio.output.device.c_str(), sideText(s.audio.output).c_str());
  if (!s.inputDirect || !s.outputDirect) {
    std::fprintf(options.console, "Converting %s to 32000 Hz mono 16-bit and back %sto %s\n",
                 sideText(s.audio.input).c_str(), twoEars ? "from both ears " : "", sideText(s.audio.output).c_str());
  }
  if (twoEars && s.audio.output.channels == 1) {
    std::fprintf(options.errors, "%s: the output device has one channel: the two ears are heard mixed\n", kLiveProgram);
  }
  const double converters =
      LiveConverterDelay(s.toProcessor, kRate) + LiveConverterDelay(s.toDevice[0], s.audio.output.rate);
  const double latency = LiveExpectedLatency(s.audio.output.latencySeconds, converters);
  std::fprintf(options.console,
               "Expected latency: %s (a block gathered 64 ms, lead 64 ms, processing delay 32 ms, output device %s%s)\n",
               milliseconds(latency).c_str(), milliseconds(s.audio.output.latencySeconds).c_str(),
               converters > 0.0 ? (", conversion " + milliseconds(converters)).c_str() : "");
  std::fprintf(options.console, "Listening; Ctrl-C stops.\n");
  std::fflush(options.console);

  int result = kLiveOk;
  if (LiveAudioStart(s.audio, reason) != 0) {
    std::fprintf(options.errors, "%s: %s\n", kLiveProgram, reason.c_str());
    result = kLiveFailed;
  } else {
    using Clock = std::chrono::steady_clock;
    const auto limitFrames = static_cast<std::int64_t>(std::llround(options.seconds * kRate));
    LiveAudioCounts told;
    Clock::time_point lastLine = Clock::now() - std::chrono::seconds(2);
    Clock::time_point lastCheck = Clock::now();
    for (;;) {
      if (InterruptRequested()) {
        result = kInterruptedStatus;
        break;
      }
      if (limitFrames > 0 && s.engine.position >= limitFrames) {
        break;
      }
      if (!pumpInput(s)) {
        std::this_thread::sleep_for(kIdleWait);
      }
      const Clock::time_point now = Clock::now();
      if (now - lastCheck >= std::chrono::milliseconds(100)) {
        lastCheck = now;
        if (!LiveAudioRunning(s.audio)) {
          std::fprintf(options.errors, "%s: the audio device stopped\n", kLiveProgram);
          result = kLiveFailed;
          break;
        }
        const LiveAudioCounts c = LiveAudioGetCounts(s.audio);
        if ((c.overruns != told.overruns || c.underruns != told.underruns) && now - lastLine >= std::chrono::seconds(1)) {
          told = c;
          lastLine = now;
          printCounts(options.errors, "dunmorel-live: so far ", c);
        }
      }
    }
  }
  LiveAudioCounts counts = LiveAudioGetCounts(s.audio);
  LiveAudioClose(s.audio);
  if (result == kInterruptedStatus) {
    std::fprintf(options.errors, "Stopped.\n");
  }
  if (twoEars) {
    EarsReportEvents(*s.ears, options.errors);
  } else {
    EngineReportEvents(*s.processor, options.errors);
  }
  std::fprintf(options.console, "Processed %lld blocks (%.1f s); ", static_cast<long long>(s.engine.processed / static_cast<std::int64_t>(block)),
               static_cast<double>(s.engine.processed) / kRate);
  printCounts(options.console, "", counts);
  EngineReportEnd(s.engine, options.console);
  if (const std::string clipped =
          twoEars ? EarsInputClipText(*s.ears) : ProcInputClipText(s.processor->inputClippedSamples, s.processor->inputSamples);
      !clipped.empty()) {
    std::fprintf(options.console, "%s\n", clipped.c_str());
  }
  // The log's last lines reach the disk here; a failure to write them is a failure of the run.
  if ((twoEars ? EarsCloseLog(*s.ears) : ProcCloseLog(*s.processor)) != 0) {
    const int error = twoEars ? s.ears->logError : s.processor->logError;
    std::fprintf(options.errors, "%s: output.csv: %s\n", kLiveProgram, std::strerror(error));
    if (result == kLiveOk) result = kLiveFailed;
  }
  destroy();
  return result;
}
