// Live capture and playback on PortAudio's callback interface. The callbacks copy between the
// device and a ring and count what went wrong, nothing else: they run on the audio thread, where
// waiting for anything would be heard as a gap.
#include "platform/LiveAudio.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/LibraryNoise.h"
#include "platform/PortAudioUse.h"
#include "platform/SampleRing.h"

// Carries 16-bit samples between two PortAudio streams and two rings, with one processing thread
// on the far side of both. Opening picks a device for each direction, opens it, then sizes the
// rings from the rate and channel count obtained. Starting lets the callbacks run, and arming lets
// the playback callback take from its ring. This record is what the callbacks and the processing
// thread share: each ring has one writer and one reader, and the flag and counters are atomic. It
// must outlive both streams, so its deleter closes them before freeing it.
struct LiveAudioImpl {
  // Set only after PortAudioAcquire succeeds, so the deleter never releases a use that was not
  // obtained.
  bool paAcquired = false;
  PaStream* capture = nullptr;
  PaStream* playback = nullptr;
  std::uint32_t inputChannels = 1;
  std::uint32_t outputChannels = 1;
  SampleRing captureRing;
  SampleRing playbackRing;
  // Written by the processing thread, read by the playback callback; nothing sets it back to
  // false, so a new open is what disarms.
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> overrunFrames{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> underrunFrames{0};
};

namespace {

// An atomic that is not lock-free may take a lock, and a callback could then wait for the other
// thread.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counters are bumped on the audio thread");

int captureCallback(const void* input, void* /*output*/, unsigned long frames,
                    const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* user) {
  auto& impl = *static_cast<LiveAudioImpl*>(user);
  // The device's own overflow adds an event but no frames, since its size is unknown. If the ring
  // is full in the same call, that counts as a second event.
  if ((flags & paInputOverflow) != 0) {
    impl.overruns.fetch_add(1, std::memory_order_relaxed);
  }
  if (input == nullptr) {
    return paContinue;
  }
  const std::size_t samples = frames * impl.inputChannels;
  const std::size_t written =
      SampleRingWrite(impl.captureRing, std::span(static_cast<const std::int16_t*>(input), samples));
  // With 256 mono frames and room for 200, one event and 56 lost frames are counted; the newest
  // samples are the ones dropped.
  if (written < samples) {
    impl.overruns.fetch_add(1, std::memory_order_relaxed);
    impl.overrunFrames.fetch_add((samples - written) / impl.inputChannels, std::memory_order_relaxed);
  }
  return paContinue;
}

int playbackCallback(const void* /*input*/, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* user) {
  auto& impl = *static_cast<LiveAudioImpl*>(user);
  auto* out = static_cast<std::int16_t*>(output);
  const std::size_t samples = frames * impl.outputChannels;
  // Until armed, the ring is left untouched, so what is queued beforehand is kept for the start,
  // and underflows the device reports are not counted.
  if (!impl.armed.load(std::memory_order_acquire)) {
    std::fill_n(out, samples, std::int16_t{0});
    return paContinue;
  }
  if ((flags & paOutputUnderflow) != 0) {
    impl.underruns.fetch_add(1, std::memory_order_relaxed);
  }
  const std::size_t got = SampleRingRead(impl.playbackRing, std::span(out, samples));
  // For 256 stereo frames the device wants 512 samples; if the ring gives 400, the other 112 are
  // zeroed and 56 frames counted. The rest of the buffer must be written, or whatever it held
  // would be played.
  if (got < samples) {
    std::fill_n(out + got, samples - got, std::int16_t{0});
    impl.underruns.fetch_add(1, std::memory_order_relaxed);
    impl.underrunFrames.fetch_add((samples - got) / impl.outputChannels, std::memory_order_relaxed);
  }
  return paContinue;
}

// The device that the variable names (part of its name), or the default one.
PaDeviceIndex selectDevice(const char* variable, bool input, std::string& reason) {
  const char* kind = input ? "input" : "output";
  const char* wanted = std::getenv(variable);
  // A variable set to the empty string counts as unset. A negative count, PortAudio's error value,
  // skips the loop and ends as "no match".
  if (wanted != nullptr && wanted[0] != '\0') {
    const std::string part(wanted);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info != nullptr && info->name != nullptr &&
          (input ? info->maxInputChannels : info->maxOutputChannels) > 0 &&
          PortAudioNameContains(info->name, part)) {
        return i;
      }
    }
    reason = std::string("no ") + kind + " device matches " + variable + "=\"" + part + "\"";
    return paNoDevice;
  }
  const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) {
    reason = std::string("no audio ") + kind + " device found";
  }
  return device;
}

// Opens one side: `rate` Hz with `channels` when the device takes it, else its default rate and
// at most two channels.
int openSide(LiveAudioImpl& impl, bool input, double rate, std::uint32_t channels, LiveAudioSide& side,
             std::string& reason) {
  const PaDeviceIndex device = selectDevice(input ? "DUNMOREL_INPUT_DEVICE" : "DUNMOREL_DEVICE", input, reason);
  if (device == paNoDevice) {
    return 1;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = static_cast<int>(channels);
  params.sampleFormat = paInt16;
  // The low latencies: this is heard live, and the rings absorb the processing's own jitter.
  params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
  double useRate = rate;
  PaError supported;
  {
    LibraryNoiseQuiet quiet;
    supported = input ? Pa_IsFormatSupported(&params, nullptr, rate) : Pa_IsFormatSupported(nullptr, &params, rate);
  }
  // Rate and channel count fall back together, even if only one was refused: 32000 Hz mono refused
  // by a 48000 Hz device with 8 channels opens as 48000 Hz with 2. Callers must therefore read the
  // result from `side`.
  if (supported != paFormatIsSupported) {
    useRate = info->defaultSampleRate;
    params.channelCount = std::min(2, input ? info->maxInputChannels : info->maxOutputChannels);
  }
  PaStream** stream = input ? &impl.capture : &impl.playback;
  PaError err;
  {
    LibraryNoiseQuiet quiet;
    err = Pa_OpenStream(stream, input ? &params : nullptr, input ? nullptr : &params, useRate,
                        paFramesPerBufferUnspecified, paClipOff | paDitherOff,
                        input ? captureCallback : playbackCallback, &impl);
  }
  // On failure the handle is made null, which tells the deleter there is no stream to close on
  // this side.
  if (err != paNoError) {
    *stream = nullptr;
    reason = std::string("cannot open ") + (input ? "input" : "output") + " device \"" + info->name +
             "\": " + Pa_GetErrorText(err);
    return 1;
  }
  const PaStreamInfo* streamInfo = Pa_GetStreamInfo(*stream);
  side.device = info->name;
  // The rate PortAudio reports for the open stream may differ slightly from the one asked for, so
  // it is preferred when available.
  side.rate = streamInfo != nullptr ? streamInfo->sampleRate : useRate;
  side.channels = static_cast<std::uint32_t>(params.channelCount);
  side.latencySeconds =
      streamInfo == nullptr ? 0.0 : (input ? streamInfo->inputLatency : streamInfo->outputLatency);
  (input ? impl.inputChannels : impl.outputChannels) = side.channels;
  return 0;
}

}  // namespace

void LiveAudioImplDeleter::operator()(LiveAudioImpl* impl) const noexcept {
  if (impl == nullptr) {
    return;
  }
  // Once a stream is closed its callback no longer runs, so the record can be freed afterwards.
  // Either handle is null when opening failed partway. PortAudio itself is released only after
  // both streams are closed.
  for (PaStream* stream : {impl->capture, impl->playback}) {
    if (stream != nullptr) {
      LibraryNoiseQuiet quiet;
      Pa_AbortStream(stream);
      Pa_CloseStream(stream);
    }
  }
  if (impl->paAcquired) {
    PortAudioRelease();
  }
  delete impl;
}

int LiveAudioOpen(LiveAudio& live, double rate, std::uint32_t outputChannels, double captureSeconds,
                  double playbackSeconds, std::string& reason) {
  // Replacing the old record runs its deleter, so streams from an earlier open are closed before
  // PortAudio is acquired again.
  live.impl.reset(new LiveAudioImpl);
  LiveAudioImpl& impl = *live.impl;
  if (!PortAudioAcquire(reason)) {
    live.impl.reset();
    return 1;
  }
  impl.paAcquired = true;
  // The output is tried only if the input opened. Resetting after a failure closes whichever side
  // did open and releases PortAudio.
  if (openSide(impl, true, rate, 1, live.input, reason) != 0 ||
      openSide(impl, false, rate, outputChannels, live.output, reason) != 0) {
    live.impl.reset();
    return 1;
  }
  // Sized after opening because the devices decide rate and channels: 0.5 s at 48000 Hz stereo is
  // 24000 frames, 48000 samples. Truncating before the multiplication keeps the size a whole
  // number of frames. No callback can touch the rings yet, as neither stream is started.
  SampleRingInitiate(impl.captureRing,
                     static_cast<std::size_t>(captureSeconds * live.input.rate) * live.input.channels);
  SampleRingInitiate(impl.playbackRing,
                     static_cast<std::size_t>(playbackSeconds * live.output.rate) * live.output.channels);
  return 0;
}

int LiveAudioStart(LiveAudio& live, std::string& reason) {
  if (!live.impl) {
    reason = "no devices open";
    return 1;
  }
  // With capture started last, its ring does not fill while the output device is still starting.
  for (PaStream* stream : {live.impl->playback, live.impl->capture}) {
    PaError err;
    {
      LibraryNoiseQuiet quiet;
      err = Pa_StartStream(stream);
    }
    if (err != paNoError) {
      reason = std::string("cannot start ") + (stream == live.impl->capture ? "input" : "output") +
               " device: " + Pa_GetErrorText(err);
      return 1;
    }
  }
  return 0;
}

// Needs an open record, as `live.impl` is not checked. It does not wait for input: with stereo
// frames, a 7-sample `dest` takes at most 6, and an empty ring gives none.
std::size_t LiveAudioRead(LiveAudio& live, std::span<std::int16_t> dest) {
  const std::uint32_t ch = live.impl->inputChannels;
  const std::size_t whole = dest.size() / ch * ch;
  // The writer appends whole frames, so a read of whole frames never splits one.
  const std::size_t readable = SampleRingReadable(live.impl->captureRing) / ch * ch;
  return SampleRingRead(live.impl->captureRing, dest.first(std::min(whole, readable)));
}

std::size_t LiveAudioWrite(LiveAudio& live, std::span<const std::int16_t> samples) {
  LiveAudioImpl& impl = *live.impl;
  const std::uint32_t ch = impl.outputChannels;
  // Rounded down to whole frames so that left and right cannot swap. With stereo and room for 5
  // samples, 4 of 10 are queued and 3 frames counted as lost. The callback only takes samples, so
  // the room cannot shrink before the write.
  const std::size_t room = SampleRingWritable(impl.playbackRing) / ch * ch;
  const std::size_t n = SampleRingWrite(impl.playbackRing, samples.first(std::min(samples.size(), room)));
  if (n < samples.size()) {
    // The capture callback adds to these same counters from its own thread, so the total mixes
    // lost input with dropped output.
    impl.overruns.fetch_add(1, std::memory_order_relaxed);
    impl.overrunFrames.fetch_add((samples.size() - n) / ch, std::memory_order_relaxed);
  }
  return n;
}

// The release store pairs with the callback's acquire load: samples queued before arming are
// visible to the callback once it sees the flag.
void LiveAudioArm(LiveAudio& live) { live.impl->armed.store(true, std::memory_order_release); }

std::size_t LiveAudioQueued(const LiveAudio& live) { return SampleRingReadable(live.impl->playbackRing); }

// Each counter is loaded separately, so while streams run the four values may come from slightly
// different moments. Without an open record all are zero, so read them before closing.
LiveAudioCounts LiveAudioGetCounts(const LiveAudio& live) {
  LiveAudioCounts c;
  if (live.impl) {
    c.overruns = live.impl->overruns.load(std::memory_order_relaxed);
    c.overrunFrames = live.impl->overrunFrames.load(std::memory_order_relaxed);
    c.underruns = live.impl->underruns.load(std::memory_order_relaxed);
    c.underrunFrames = live.impl->underrunFrames.load(std::memory_order_relaxed);
  }
  return c;
}

bool LiveAudioRunning(const LiveAudio& live) {
  // Pa_IsStreamActive gives 1 for active, 0 for not and a negative value for an error; comparing
  // with 1 makes an error count as stopped. The result is also false before the start.
  return live.impl && Pa_IsStreamActive(live.impl->capture) == 1 && Pa_IsStreamActive(live.impl->playback) == 1;
}

void LiveAudioClose(LiveAudio& live) { live.impl.reset(); }

std::vector<std::string> LiveAudioListInputDevices() {
  std::vector<std::string> names;
  std::string reason;
  if (!PortAudioAcquire(reason)) {
    return names;
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info != nullptr && info->maxInputChannels > 0 && info->name != nullptr) {
      // The name is copied because PortAudio owns the string, which may not outlive the release
      // below.
      names.emplace_back(info->name);
    }
  }
  PortAudioRelease();
  return names;
}
