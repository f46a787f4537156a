// Output queue on PortAudio's blocking interface, plus the in-memory sink for tests.
//
// Device queues: a writer thread of our own pops a queued buffer (short lock), scales it by the
// volume into a preallocated scratch, writes it with Pa_WriteStream, then pushes it to the
// "done" list and signals the run loop, which hands it back to the program's callback on the
// loop's thread. Nothing on the writer thread allocates or waits on the program.
//
// PortAudio on ALSA drops whatever is still in the device buffer when a stream is stopped (it
// never drains), so the tail of every sound would be lost. A non-immediate stop therefore writes
// 2 x ceil(outputLatency x rate) + one block of silence after the last queued buffer before it
// stops the stream: enough for the real samples to have left the device in every buffer layout
// PortAudio picks (its outputLatency is (buffer - period) / rate with at least two periods).
#include "platform/OutputQueue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <portaudio.h>

#include "common/SampleFormat.h"

namespace {

constexpr std::uint32_t kChunkFrames = 1024;   // frames per Pa_WriteStream: bounds an abort's wait
constexpr std::uint32_t kMaxChannels = 8;
constexpr std::uint32_t kChunkSamples = kChunkFrames * kMaxChannels;
constexpr std::uint32_t kDrainBlockFrames = 2048;  // the extra block of the drain silence

enum class BufferState { Idle, Queued, Playing, Done };

struct BufferRecord {
  OutputQueueBuffer pub;
  std::unique_ptr<std::int16_t[]> storage;
  BufferState state = BufferState::Idle;
};

// A FIFO of buffer pointers whose capacity grows only when a buffer is allocated, so pushes and
// pops never allocate.
struct BufferRing {
  std::vector<BufferRecord*> slots;
  std::size_t head = 0;
  std::size_t count = 0;
};

void BufferRingReserve(BufferRing& ring, std::size_t capacity) {
  if (capacity <= ring.slots.size()) {
    return;
  }
  std::vector<BufferRecord*> slots(capacity, nullptr);
  for (std::size_t i = 0; i < ring.count; ++i) {
    slots[i] = ring.slots[(ring.head + i) % ring.slots.size()];
  }
  ring.slots = std::move(slots);
  ring.head = 0;
}

void BufferRingPush(BufferRing& ring, BufferRecord* record) {
  // Capacity equals the number of buffers and a buffer is in at most one ring: always room.
  ring.slots[(ring.head + ring.count) % ring.slots.size()] = record;
  ++ring.count;
}

BufferRecord* BufferRingPop(BufferRing& ring) {
  if (ring.count == 0) {
    return nullptr;
  }
  BufferRecord* record = ring.slots[ring.head];
  ring.head = (ring.head + 1) % ring.slots.size();
  --ring.count;
  return record;
}

void BufferRingClear(BufferRing& ring) {
  while (BufferRecord* record = BufferRingPop(ring)) {
    record->state = BufferState::Idle;
  }
}

bool EnvIsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool Verbose() { return EnvIsSet("DUNMOREL_VERBOSE"); }

// Keeps the probing chatter of ALSA and JACK (about a hundred lines on a machine without a sound
// card) off the console for the scope of one PortAudio call: fd 2 goes to /dev/null meanwhile.
struct QuietStderr {
  int saved = -1;
  QuietStderr() {
    if (Verbose()) {
      return;
    }
    std::fflush(stderr);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
      return;
    }
    saved = dup(2);
    if (saved >= 0) {
      dup2(devNull, 2);
    }
    close(devNull);
  }
  ~QuietStderr() {
    if (saved >= 0) {
      std::fflush(stderr);
      dup2(saved, 2);
      close(saved);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

// Silent error handlers for the libraries PortAudio itself loads. Looked up at run time so the
// layer needs neither library at link time; later messages (an underrun noted by the ALSA pulse
// plugin, a JACK server that went away) stay off the console too.
extern "C" void SilentAlsaHandler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void SilentJackHandler(const char*) {}

void InstallSilentHandlers() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using AlsaSetHandler = int (*)(AlsaHandler);
  using JackHandler = void (*)(const char*);
  using JackSetHandler = void (*)(JackHandler);
  if (void* fn = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
    reinterpret_cast<AlsaSetHandler>(fn)(&SilentAlsaHandler);
  }
  if (void* fn = dlsym(RTLD_DEFAULT, "jack_set_error_function")) {
    reinterpret_cast<JackSetHandler>(fn)(&SilentJackHandler);
  }
  if (void* fn = dlsym(RTLD_DEFAULT, "jack_set_info_function")) {
    reinterpret_cast<JackSetHandler>(fn)(&SilentJackHandler);
  }
}

// PortAudio is initialised once for all users in the process (device list, open queues).
std::mutex gPaMutex;
int gPaUsers = 0;

bool PaAcquire(std::string& reason) {
  std::lock_guard<std::mutex> lock(gPaMutex);
  if (gPaUsers > 0) {
    ++gPaUsers;
    return true;
  }
  // A JACK client must not try to start a server of its own on a machine that has none.
  setenv("JACK_NO_START_SERVER", "1", 0);
  if (!Verbose()) {
    InstallSilentHandlers();
  }
  PaError err;
  {
    QuietStderr quiet;
    err = Pa_Initialize();
  }
  if (err != paNoError) {
    reason = std::string("audio system did not start: ") + Pa_GetErrorText(err);
    return false;
  }
  gPaUsers = 1;
  return true;
}

void PaRelease() {
  std::lock_guard<std::mutex> lock(gPaMutex);
  if (gPaUsers > 0 && --gPaUsers == 0) {
    QuietStderr quiet;
    Pa_Terminate();
  }
}

bool ContainsIgnoringCase(const std::string& text, const std::string& part) {
  const auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// Returns the device to open, or paNoDevice with the reason.
PaDeviceIndex SelectDevice(std::string& reason) {
  const char* wanted = std::getenv("DUNMOREL_DEVICE");
  if (wanted != nullptr && wanted[0] != '\0') {
    const std::string part(wanted);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info != nullptr && info->maxOutputChannels > 0 && info->name != nullptr &&
          ContainsIgnoringCase(info->name, part)) {
        return i;
      }
    }
    reason = "no output device matches DUNMOREL_DEVICE=\"" + part + "\"";
    return paNoDevice;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) {
    reason = "no audio output device found";
  }
  return device;
}

bool FormatIsPlayable(const AudioDataFormat& format, std::string& reason) {
  const bool ok = std::isfinite(format.sampleRate) && format.sampleRate > 0.0 && !format.isFloat &&
                  format.bitsPerChannel == 16 && format.channelsPerFrame >= 1 &&
                  format.channelsPerFrame <= kMaxChannels &&
                  format.bytesPerFrame == 2 * format.channelsPerFrame;
  if (!ok) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "unsupported output format (%g Hz, %u channels, %u-bit%s, %u bytes per frame)",
                  format.sampleRate, format.channelsPerFrame, format.bitsPerChannel,
                  format.isFloat ? " float" : "", format.bytesPerFrame);
    reason = text;
  }
  return ok;
}

}  // namespace

struct OutputQueueImpl {
  bool isDevice = false;
  AudioDataFormat format{};
  OutputQueueCallback callback = nullptr;
  void* userData = nullptr;
  RunLoop* loop = nullptr;
  OutputQueue* owner = nullptr;  // what the callback receives
  MemorySink* sink = nullptr;    // memory queues only

  std::atomic<float> volume{1.0f};
  std::vector<std::unique_ptr<BufferRecord>> buffers;

  // Guards everything below; held only for pushes, pops and flag changes.
  mutable std::mutex mutex;
  std::condition_variable writerWake;   // work for the writer
  std::condition_variable writerIdle;   // the writer left the stream alone
  BufferRing queued;
  BufferRing done;
  bool started = false;
  bool stopRequested = false;
  bool stopped = false;
  bool quit = false;
  bool writing = false;          // the writer is inside a stream call
  bool wroteSinceStart = false;
  std::atomic<bool> abortRequested{false};

  // Device queues.
  PaStream* stream = nullptr;
  bool paAcquired = false;
  std::uint32_t drainFrames = 0;
  std::thread writer;
  std::array<std::int16_t, kChunkSamples> scratch{};   // writer thread only
  std::array<std::int16_t, kChunkSamples> silence{};
};

namespace {

BufferRecord* FindBuffer(OutputQueueImpl& impl, const OutputQueueBuffer* buffer) {
  for (const auto& record : impl.buffers) {
    if (&record->pub == buffer) {
      return record.get();
    }
  }
  return nullptr;
}

// Writes `frames` frames of interleaved samples from `samples` (scaled when `scale`), chunk by
// chunk; stops early when an immediate stop or dispose is asked for. Writer thread only.
void WriteFrames(OutputQueueImpl& impl, const std::int16_t* samples, std::uint32_t frames, float volume) {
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
    // An underflow (the program was late) is not fatal: the samples were still written. Any other
    // error means the device is gone; the buffer is handed back all the same so the program ends.
    const PaError err = Pa_WriteStream(impl.stream, out, n);
    if (err != paNoError && err != paOutputUnderflowed) {
      return;
    }
    frames -= n;
  }
}

void WriterMain(OutputQueueImpl* impl) {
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
      WriteFrames(*impl, record->storage.get(), record->pub.audioDataByteSize / impl->format.bytesPerFrame,
                  impl->volume.load(std::memory_order_relaxed));
      lock.lock();
      impl->writing = false;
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
    if (wrote) {
      WriteFrames(*impl, nullptr, impl->drainFrames, 0.0f);
    }
    Pa_StopStream(impl->stream);
    lock.lock();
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
bool DevicePerform(void* context) {
  auto* impl = static_cast<OutputQueueImpl*>(context);
  bool didWork = false;
  for (;;) {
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

// "Plays" every queued buffer into the sink, in order, handing each back at once; buffers the
// callbacks queue meanwhile are played in the same turn.
bool MemoryPerform(void* context) {
  auto* impl = static_cast<OutputQueueImpl*>(context);
  bool didWork = false;
  for (;;) {
    BufferRecord* record;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      if (!impl->started) {
        break;
      }
      record = BufferRingPop(impl->queued);
      if (record == nullptr) {
        if (impl->stopRequested) {
          impl->started = false;
          impl->stopped = true;
          didWork = true;
        }
        break;
      }
      record->state = BufferState::Idle;
    }
    const std::uint32_t samples = record->pub.audioDataByteSize / 2;
    const float volume = impl->volume.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < samples; ++i) {
      impl->sink->samples.push_back(OutputQueueScaleSample(record->storage[i], volume));
    }
    ++impl->sink->buffersPlayed;
    impl->callback(impl->userData, impl->owner, &record->pub);
    didWork = true;
  }
  return didWork;
}

// Stops the writer's use of the stream and the stream itself at once. Called with the lock held.
void AbortLocked(OutputQueueImpl& impl, std::unique_lock<std::mutex>& lock) {
  impl.abortRequested.store(true);
  BufferRingClear(impl.queued);
  BufferRingClear(impl.done);
  impl.writerWake.notify_all();
  impl.writerIdle.wait(lock, [&impl] { return !impl.writing; });
  if (impl.stream != nullptr && impl.started) {
    Pa_AbortStream(impl.stream);
  }
  impl.started = false;
  impl.stopRequested = true;
  impl.stopped = true;
}

int CreateCommon(OutputQueueImpl& impl, const AudioDataFormat& format, OutputQueueCallback callback,
                 void* userData, RunLoop& loop, OutputQueue& queue) {
  impl.format = format;
  impl.callback = callback;
  impl.userData = userData;
  impl.loop = &loop;
  impl.owner = &queue;
  return 0;
}

}  // namespace

void OutputQueueImplDeleter::operator()(OutputQueueImpl* impl) const noexcept {
  if (impl == nullptr) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock(impl->mutex);
    AbortLocked(*impl, lock);
    impl->quit = true;
    impl->writerWake.notify_all();
  }
  if (impl->writer.joinable()) {
    impl->writer.join();
  }
  if (impl->stream != nullptr) {
    QuietStderr quiet;
    Pa_CloseStream(impl->stream);
  }
  if (impl->paAcquired) {
    PaRelease();
  }
  if (impl->loop != nullptr) {
    RunLoopRemoveSource(*impl->loop, impl);
  }
  delete impl;
}

int OutputQueueNewOutput(const AudioDataFormat& format, OutputQueueCallback callback, void* userData,
                         RunLoop& loop, OutputQueue& queue, std::string& reason) {
  queue.impl.reset();
  if (callback == nullptr) {
    reason = "no output callback given";
    return 1;
  }
  if (!FormatIsPlayable(format, reason)) {
    return 1;
  }
  std::unique_ptr<OutputQueueImpl, OutputQueueImplDeleter> impl(new OutputQueueImpl);
  impl->isDevice = true;
  CreateCommon(*impl, format, callback, userData, loop, queue);
  if (!PaAcquire(reason)) {
    return 1;
  }
  impl->paAcquired = true;

  const PaDeviceIndex device = SelectDevice(reason);
  if (device == paNoDevice) {
    return 1;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = static_cast<int>(format.channelsPerFrame);
  params.sampleFormat = paInt16;
  params.suggestedLatency = info->defaultHighOutputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  PaError err;
  {
    QuietStderr quiet;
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

  impl->writer = std::thread(WriterMain, impl.get());
  RunLoopAddSource(loop, RunLoopSource{&DevicePerform, impl.get()});
  queue.impl = std::move(impl);
  return 0;
}

int OutputQueueNewMemoryOutput(const AudioDataFormat& format, OutputQueueCallback callback, void* userData,
                               RunLoop& loop, MemorySink& sink, OutputQueue& queue) {
  queue.impl.reset();
  std::string reason;
  if (callback == nullptr || !FormatIsPlayable(format, reason)) {
    return 1;
  }
  std::unique_ptr<OutputQueueImpl, OutputQueueImplDeleter> impl(new OutputQueueImpl);
  CreateCommon(*impl, format, callback, userData, loop, queue);
  impl->sink = &sink;
  RunLoopAddSource(loop, RunLoopSource{&MemoryPerform, impl.get()});
  queue.impl = std::move(impl);
  return 0;
}

int OutputQueueSetVolume(OutputQueue& queue, float volume) {
  if (!queue.impl || !std::isfinite(volume) || volume < 0.0f) {
    return 1;
  }
  queue.impl->volume.store(volume, std::memory_order_relaxed);
  return 0;
}

int OutputQueueAllocateBuffer(OutputQueue& queue, std::uint32_t bytes, OutputQueueBuffer** buffer) {
  if (buffer == nullptr) {
    return 1;
  }
  *buffer = nullptr;
  if (!queue.impl || bytes == 0) {
    return 1;
  }
  OutputQueueImpl& impl = *queue.impl;
  auto record = std::make_unique<BufferRecord>();
  record->storage = std::make_unique<std::int16_t[]>((bytes + 1) / 2);  // zero-filled
  record->pub.audioData = record->storage.get();
  record->pub.audioDataBytesCapacity = bytes;
  record->pub.audioDataByteSize = 0;
  std::lock_guard<std::mutex> lock(impl.mutex);
  BufferRingReserve(impl.queued, impl.buffers.size() + 1);
  BufferRingReserve(impl.done, impl.buffers.size() + 1);
  impl.buffers.push_back(std::move(record));
  *buffer = &impl.buffers.back()->pub;
  return 0;
}

int OutputQueueEnqueueBuffer(OutputQueue& queue, OutputQueueBuffer* buffer) {
  if (!queue.impl) {
    return 1;
  }
  OutputQueueImpl& impl = *queue.impl;
  BufferRecord* record = FindBuffer(impl, buffer);
  if (record == nullptr) {
    return 1;
  }
  const std::uint32_t bytes = buffer->audioDataByteSize;
  if (bytes == 0 || bytes > buffer->audioDataBytesCapacity || bytes % impl.format.bytesPerFrame != 0) {
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.stopRequested || impl.stopped || record->state != BufferState::Idle) {
      return 1;
    }
    record->state = BufferState::Queued;
    BufferRingPush(impl.queued, record);
  }
  impl.writerWake.notify_one();
  if (!impl.isDevice) {
    RunLoopSignal(*impl.loop);
  }
  return 0;
}

int OutputQueueStart(OutputQueue& queue) {
  if (!queue.impl) {
    return 1;
  }
  OutputQueueImpl& impl = *queue.impl;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.stopped) {
      return 1;
    }
    if (impl.started) {
      return 0;
    }
    // The writer touches the stream only while started, so starting it here is not a race.
    if (impl.isDevice) {
      const PaError err = Pa_StartStream(impl.stream);
      if (err != paNoError) {
        return 1;
      }
    }
    impl.started = true;
    impl.wroteSinceStart = false;
  }
  impl.writerWake.notify_one();
  RunLoopSignal(*impl.loop);
  return 0;
}

int OutputQueueStop(OutputQueue& queue, bool immediate) {
  if (!queue.impl) {
    return 1;
  }
  OutputQueueImpl& impl = *queue.impl;
  {
    std::unique_lock<std::mutex> lock(impl.mutex);
    if (impl.stopped) {
      return 0;
    }
    if (immediate) {
      AbortLocked(impl, lock);
      lock.unlock();
      RunLoopSignal(*impl.loop);
      return 0;
    }
    impl.stopRequested = true;
  }
  impl.writerWake.notify_one();
  RunLoopSignal(*impl.loop);
  return 0;
}

bool OutputQueueIsStopped(const OutputQueue& queue) {
  if (!queue.impl) {
    return true;
  }
  std::lock_guard<std::mutex> lock(queue.impl->mutex);
  return queue.impl->stopped;
}

int OutputQueueBuffersInFlight(const OutputQueue& queue) {
  if (!queue.impl) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(queue.impl->mutex);
  int count = 0;
  for (const auto& record : queue.impl->buffers) {
    if (record->state != BufferState::Idle) {
      ++count;
    }
  }
  return count;
}

int OutputQueueDispose(OutputQueue& queue) {
  queue.impl.reset();
  return 0;
}

std::int16_t OutputQueueScaleSample(std::int16_t sample, float volume) {
  return SampleScale(sample, volume);
}

void OutputQueueScale(std::span<const std::int16_t> in, float volume, std::span<std::int16_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = OutputQueueScaleSample(in[i], volume);
  }
}

std::vector<std::string> OutputQueueListDevices() {
  std::vector<std::string> names;
  std::string reason;
  if (!PaAcquire(reason)) {
    return names;
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info != nullptr && info->maxOutputChannels > 0 && info->name != nullptr) {
      names.emplace_back(info->name);
    }
  }
  PaRelease();
  return names;
}
