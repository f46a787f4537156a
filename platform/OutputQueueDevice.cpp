// The PortAudio device writer.
//
// A writer thread of our own pops a queued buffer (short lock), scales it by the volume into a
// preallocated scratch, writes it with Pa_WriteStream (PortAudio's blocking interface), then
// pushes it to the "done" list and signals the run loop, which hands it back to the program's
// callback on the loop's thread. Nothing on the writer thread allocates or waits on the program.
//
// PortAudio on ALSA drops whatever is still in the device buffer when a stream is stopped (it
// never drains), so the tail of every sound would be lost. A non-immediate stop therefore writes
// 2 x ceil(outputLatency x rate) + one block of silence after the last queued buffer before it
// stops the stream: enough for the real samples to have left the device in every buffer layout
// PortAudio picks (its outputLatency is (buffer - period) / rate with at least two periods).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <span>

#include "platform/LibraryNoise.h"
#include "platform/OutputQueue.h"
#include "platform/OutputQueueImpl.h"
#include "platform/PortAudioUse.h"

// PortAudio is initialised once for all users in the process (device list, open queues, live
// streams).
namespace {
std::mutex gPaMutex;
int gPaUsers = 0;
// What the child that tried PortAudio's start found, once per process: 0 not tried yet, 1 it
// started, -1 it died (gProbeReason says why).
int gProbe = 0;
std::string gProbeReason;
}  // namespace

// PortAudio 19.6 aborts the process (an assertion while it lists the ALSA devices) on an ALSA
// configuration that defines no usable PCM, such as an empty ALSA_CONFIG_PATH file. Its start is
// tried first in a child process, which may die in our place; the cost is one more device probe
// at start. The child of a process with threads may only call what is safe after fork, which
// PortAudio's start is not (it allocates and takes locks another thread may have held at the
// fork: a child of the player with two ears hung in the allocator's lock), so a program probes
// with OutputQueueProbeDevices before it starts threads; a probe later forks all the same.
static bool portAudioSurvivesStart(std::string& reason) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    return true;  // no probe possible: go on as before
  }
  if (pid == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    _exit(Pa_Initialize() == paNoError ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return true;
    }
  }
  if (WIFSIGNALED(status)) {
    reason = "the audio system cannot list the devices: the ALSA configuration defines no usable output "
             "device (see ALSA_CONFIG_PATH, ~/.asoundrc)";
    return false;
  }
  return true;
}

// The probe, once per process; under gPaMutex.
static void probeOnce() {
  // A JACK client must not try to start a server of its own on a machine that has none (the
  // child inherits this).
  setenv("JACK_NO_START_SERVER", "1", 0);
  if (gProbe == 0) {
    gProbe = portAudioSurvivesStart(gProbeReason) ? 1 : -1;
  }
}

void OutputQueueProbeDevices() {
  std::lock_guard<std::mutex> lock(gPaMutex);
  probeOnce();
}

bool PortAudioAcquire(std::string& reason) {
  std::lock_guard<std::mutex> lock(gPaMutex);
  if (gPaUsers > 0) {
    ++gPaUsers;
    return true;
  }
  if (!LibraryNoiseVerbose()) {
    LibraryNoiseSilenceHandlers();
  }
  probeOnce();
  if (gProbe < 0) {
    reason = gProbeReason;
    return false;
  }
  PaError err;
  {
    LibraryNoiseQuiet quiet;
    err = Pa_Initialize();
  }
  if (err != paNoError) {
    reason = std::string("audio system did not start: ") + Pa_GetErrorText(err);
    return false;
  }
  gPaUsers = 1;
  return true;
}

void PortAudioRelease() {
  std::lock_guard<std::mutex> lock(gPaMutex);
  if (gPaUsers > 0 && --gPaUsers == 0) {
    LibraryNoiseQuiet quiet;
    Pa_Terminate();
  }
}

bool PortAudioNameContains(const std::string& text, const std::string& part) {
  const auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

namespace {

std::vector<OutputDeviceInfo> listDevices() {
  std::vector<OutputDeviceInfo> devices;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const PaDeviceIndex defaultDevice = Pa_GetDefaultOutputDevice();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->maxOutputChannels <= 0 || info->name == nullptr) {
      continue;
    }
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    devices.push_back(OutputDeviceInfo{static_cast<int>(i), info->name,
                                       api != nullptr && api->name != nullptr ? api->name : "?",
                                       info->maxOutputChannels, info->defaultSampleRate, i == defaultDevice});
  }
  return devices;
}

// Returns the device to open, or paNoDevice with the reason. DUNMOREL_DEVICE is an index of the
// list, or a part of a device's name.
PaDeviceIndex selectDevice(std::string& reason) {
  const char* wanted = std::getenv("DUNMOREL_DEVICE");
  if (wanted != nullptr && wanted[0] != '\0') {
    const std::string part(wanted);
    const std::vector<OutputDeviceInfo> devices = listDevices();
    const bool isIndex = part.find_first_not_of("0123456789") == std::string::npos && part.size() < 9;
    for (const OutputDeviceInfo& d : devices) {
      if (isIndex ? d.index == std::stoi(part) : PortAudioNameContains(d.name, part)) {
        return d.index;
      }
    }
    reason = "no output device matches DUNMOREL_DEVICE=\"" + part + "\"";
    if (devices.empty()) {
      reason += ", and there is no output device at all";
    } else {
      reason += "; the output devices are:";
      for (const OutputDeviceInfo& d : devices) {
        reason += "\n" + OutputDeviceInfoText(d);
      }
    }
    return paNoDevice;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) {
    reason = "no audio output device found";
  }
  return device;
}

// Writes `frames` frames of interleaved samples from `samples` (scaled when `scale`), chunk by
// chunk; stops early when an immediate stop or dispose is asked for. Writer thread only.
bool writeFrames(OutputQueueImpl& impl, const std::int16_t* samples, std::uint32_t frames, float volume) {
  const std::uint32_t channels = impl.format.channelsPerFrame;
  while (frames > 0 && !impl.abortRequested.load(std::memory_order_relaxed)) {
    const std::uint32_t n = std::min(frames, kChunkFrames);
    const std::int16_t* out = impl.silence.data();
    if (samples != nullptr) {
      OutputQueueScale(std::span<const std::int16_t>(samples, n * channels), volume,
                       std::span<std::int16_t>(impl.scratch.data(), n * channels));
      out = impl.scratch.data();
      samples += n * channels;
    }
    // An underflow (the program was late, a gap was heard) is counted, not fatal: the samples
    // were still written. Any other error means the device is gone: it is recorded, and the
    // writer stops using the stream.
    const PaError err = Pa_WriteStream(impl.stream, out, n);
    if (err == paOutputUnderflowed) {
      impl.underruns.fetch_add(1, std::memory_order_relaxed);
    } else if (err != paNoError) {
      // ALSA's host errors are negative errno values; PortAudio's own text for them is empty.
      const PaHostErrorInfo* host = err == paUnanticipatedHostError ? Pa_GetLastHostErrorInfo() : nullptr;
      const char* detail = host == nullptr ? ""
                           : host->errorText != nullptr && host->errorText[0] != '\0' ? host->errorText
                           : host->errorCode < 0 ? std::strerror(static_cast<int>(-host->errorCode))
                                                 : "";
      std::snprintf(impl.deviceError.data(), impl.deviceError.size(), "%s%s%s",
                    err == paUnanticipatedHostError ? "the device refused the sound" : Pa_GetErrorText(err),
                    detail[0] != '\0' ? ": " : "", detail);
      return false;
    }
    frames -= n;
  }
  return true;
}

void writerMain(OutputQueueImpl* impl) {
  std::unique_lock<std::mutex> lock(impl->mutex);
  for (;;) {
    impl->writerWake.wait(lock, [impl] {
      return impl->quit || (impl->started && !impl->abortRequested.load() &&
                            (impl->queued.count > 0 || impl->stopRequested));
    });
    if (impl->quit) {
      return;
    }
    if (BufferRecord* record = BufferRingPop(impl->queued)) {
      record->state = BufferState::Playing;
      impl->writing = true;
      impl->wroteSinceStart = true;
      lock.unlock();
      const bool written = writeFrames(*impl, record->storage.get(),
                                       record->pub.audioDataByteSize / impl->format.bytesPerFrame,
                                       impl->volume.load(std::memory_order_relaxed));
      lock.lock();
      impl->writing = false;
      if (!written) {
        // The device failed: nothing more is played; the queue counts as stopped, and every
        // buffer still queued leaves circulation, so the program's run loop ends.
        impl->deviceFailed = true;
        record->state = BufferState::Idle;
        BufferRingClear(impl->queued);
        impl->started = false;
        impl->stopRequested = true;
        impl->stopped = true;
        impl->writerIdle.notify_all();
        lock.unlock();
        RunLoopSignal(*impl->loop);
        lock.lock();
        continue;
      }
      if (impl->abortRequested.load()) {
        record->state = BufferState::Idle;
        impl->writerIdle.notify_all();
        continue;
      }
      record->state = BufferState::Done;
      BufferRingPush(impl->done, record);
      lock.unlock();
      RunLoopSignal(*impl->loop);
      lock.lock();
      continue;
    }
    // Stop asked for and everything queued is written: let it play out, then stop the device.
    impl->writing = true;
    const bool wrote = impl->wroteSinceStart;
    lock.unlock();
    const bool drained = !wrote || writeFrames(*impl, nullptr, impl->drainFrames, 0.0f);
    Pa_StopStream(impl->stream);
    lock.lock();
    impl->deviceFailed = impl->deviceFailed || !drained;
    impl->writing = false;
    impl->started = false;
    impl->stopped = true;
    impl->writerIdle.notify_all();
    lock.unlock();
    RunLoopSignal(*impl->loop);
    lock.lock();
  }
}

// Hands finished buffers back to the program, on the loop's thread.
bool devicePerform(void* context) {
  auto* impl = static_cast<OutputQueueImpl*>(context);
  bool didWork = false;
  // At most one round of the buffers per call: on a device that plays faster than the blocks are
  // processed (a file capture, a slow build) there is always another one done, and the run loop
  // must get back to its deadline, where the program looks for a stop request.
  for (std::size_t handed = 0; handed < impl->buffers.size(); ++handed) {
    BufferRecord* record;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      record = BufferRingPop(impl->done);
      if (record == nullptr) {
        break;
      }
      record->state = BufferState::Idle;
    }
    impl->callback(impl->userData, impl->owner, &record->pub);
    didWork = true;
  }
  return didWork;
}

}  // namespace

int OutputQueueDeviceStart(OutputQueueImpl& impl) {
  return Pa_StartStream(impl.stream) == paNoError ? 0 : 1;
}

void OutputQueueDeviceAbort(OutputQueueImpl& impl) {
  if (impl.stream != nullptr) {
    Pa_AbortStream(impl.stream);
  }
}

void OutputQueueDeviceClose(OutputQueueImpl& impl) {
  if (impl.stream != nullptr) {
    LibraryNoiseQuiet quiet;
    Pa_CloseStream(impl.stream);
    impl.stream = nullptr;
  }
  if (impl.paAcquired) {
    PortAudioRelease();
    impl.paAcquired = false;
  }
}

int OutputQueueNewOutput(const AudioDataFormat& format, OutputQueueCallback callback, void* userData,
                         RunLoop& loop, OutputQueue& queue, std::string& reason) {
  queue.impl.reset();
  if (callback == nullptr) {
    reason = "no output callback given";
    return 1;
  }
  if (!OutputQueueFormatIsPlayable(format, reason)) {
    return 1;
  }
  std::unique_ptr<OutputQueueImpl, OutputQueueImplDeleter> impl(new OutputQueueImpl);
  impl->isDevice = true;
  OutputQueueInitCommon(*impl, format, callback, userData, loop, queue);
  if (!PortAudioAcquire(reason)) {
    return 1;
  }
  impl->paAcquired = true;

  const PaDeviceIndex device = selectDevice(reason);
  if (device == paNoDevice) {
    return 1;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
  impl->deviceName = std::string("\"") + info->name + "\" (" +
                     (api != nullptr && api->name != nullptr ? api->name : "?") + ", device " +
                     std::to_string(device) + ")";
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = static_cast<int>(format.channelsPerFrame);
  params.sampleFormat = paInt16;
  params.suggestedLatency = info->defaultHighOutputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  PaError err;
  {
    LibraryNoiseQuiet quiet;
    err = Pa_OpenStream(&impl->stream, nullptr, &params, format.sampleRate, paFramesPerBufferUnspecified,
                        paClipOff | paDitherOff, nullptr, nullptr);
  }
  if (err != paNoError) {
    impl->stream = nullptr;
    reason = std::string("cannot open output device \"") + info->name + "\": " + Pa_GetErrorText(err);
    return 1;
  }
  const PaStreamInfo* streamInfo = Pa_GetStreamInfo(impl->stream);
  const double latencyFrames = std::ceil(streamInfo->outputLatency * format.sampleRate);
  impl->drainFrames = 2 * static_cast<std::uint32_t>(latencyFrames) + kDrainBlockFrames;

  impl->writer = std::thread(writerMain, impl.get());
  RunLoopAddSource(loop, RunLoopSource{&devicePerform, impl.get()});
  queue.impl = std::move(impl);
  return 0;
}

int OutputQueueListDevices(std::vector<OutputDeviceInfo>& devices, std::string& reason) {
  devices.clear();
  if (!PortAudioAcquire(reason)) {
    return 1;
  }
  devices = listDevices();
  PortAudioRelease();
  return 0;
}

std::vector<std::string> OutputQueueListDevices() {
  std::vector<OutputDeviceInfo> devices;
  std::string reason;
  OutputQueueListDevices(devices, reason);
  std::vector<std::string> names;
  for (const OutputDeviceInfo& d : devices) {
    names.push_back(d.name);
  }
  return names;
}

std::string OutputDeviceInfoText(const OutputDeviceInfo& d) {
  char text[320];
  std::snprintf(text, sizeof text, "%3d  %-8s %2d ch  %6.0f Hz  %s%s", d.index, d.hostApi.c_str(), d.channels,
                d.defaultSampleRate, d.name.c_str(), d.isDefault ? "  (default)" : "");
  return text;
}

std::uint64_t OutputQueueUnderruns(const OutputQueue& queue) {
  return queue.impl ? queue.impl->underruns.load(std::memory_order_relaxed) : 0;
}

bool OutputQueueDeviceFailed(const OutputQueue& queue, std::string& reason) {
  if (!queue.impl) {
    return false;
  }
  std::lock_guard<std::mutex> lock(queue.impl->mutex);
  if (queue.impl->deviceFailed) {
    reason = queue.impl->deviceError[0] != '\0' ? queue.impl->deviceError.data() : "the device stopped working";
  }
  return queue.impl->deviceFailed;
}

std::string OutputQueueDeviceName(const OutputQueue& queue) {
  return queue.impl ? queue.impl->deviceName : std::string();
}
