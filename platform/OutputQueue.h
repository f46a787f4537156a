// Output queue: plays buffers of 16-bit mono frames in the order they are queued, and hands
// every buffer that has finished playing back to the program's callback on the run loop it was
// created with. Built on PortAudio (default output device, or the one DUNMOREL_DEVICE names);
// a second, in-memory sink records what was "played" without any device, for tests.
//
// Threads: the device side runs its own thread, which only copies queued samples to the device;
// it never calls the callback, never allocates and takes the queue's lock only for a push/pop.
// Every callback runs on the run-loop thread inside RunLoopRunInMode.
//
// Allocation: OutputQueueNewOutput, OutputQueueNewMemoryOutput, OutputQueueAllocateBuffer and
// OutputQueueListDevices allocate; the memory sink grows its record as it "plays"; the others do
// not allocate.
//
// Lifetime: the OutputQueue record and the RunLoop must stay where they are (not moved) and alive
// until the queue is disposed; the callback receives a pointer to that record. Do not dispose of
// a queue from inside its own callback.
//
// Console: PortAudio's probing chatter (ALSA, JACK) is kept off stderr unless DUNMOREL_VERBOSE is
// set to a non-empty value (platform/LibraryNoise.h). The layer itself prints nothing; failures
// come back as reasons.
//
// Files: the queue and its hand-back in OutputQueue.cpp, the PortAudio device writer in
// OutputQueueDevice.cpp, the in-memory sink in OutputQueueMemory.cpp, their shared record in
// OutputQueueImpl.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/AudioFile.h"
#include "platform/RunLoop.h"

struct OutputQueueBuffer {
  void* audioData = nullptr;               // owned by the queue
  std::uint32_t audioDataBytesCapacity = 0;  // bytes allocated
  std::uint32_t audioDataByteSize = 0;       // bytes to play when queued
};

struct OutputQueue;

// Called on the run-loop thread with a buffer that has finished playing.
using OutputQueueCallback = void (*)(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer);

// What the in-memory sink "played": the frames that reached it, after the volume, in order.
struct MemorySink {
  std::vector<std::int16_t> samples;
  int buffersPlayed = 0;
};

struct OutputQueueImpl;
struct OutputQueueImplDeleter {
  void operator()(OutputQueueImpl* impl) const noexcept;
};
struct OutputQueue {
  std::unique_ptr<OutputQueueImpl, OutputQueueImplDeleter> impl;
};

// Tries the audio system's start once, in a child process that may die in the program's place
// (PortAudio aborts on some ALSA configurations), and keeps what it found for
// OutputQueueNewOutput. Call it before the program starts any thread: a child forked from a
// process with threads can hang in a lock another thread held. Without the call,
// OutputQueueNewOutput probes when it first needs to.
void OutputQueueProbeDevices();

// Creates a queue on a PortAudio output device for `format` (16-bit integer frames, 1 to 8
// channels, format.sampleRate in Hz). Returns 0 on success; non-zero when no output device can
// be opened (as on a machine with no sound card) or the format is not 16-bit integer, with a
// one-line reason in `reason`. DUNMOREL_DEVICE, when set and not empty, selects the output device
// of that index (all digits), or the first whose name contains it (ignoring case); no match is a
// failure, not a fallback, and its reason goes on with one line per device there is.
int OutputQueueNewOutput(const AudioDataFormat& format, OutputQueueCallback callback,
                         void* userData, RunLoop& loop, OutputQueue& queue, std::string& reason);

// Creates a queue that plays into `sink`: unpaced and deterministic. Inside each
// RunLoopRunInMode every queued buffer is "played" (scaled by the volume, appended to the sink)
// and handed back, in order, including buffers the callbacks queue meanwhile, until none is
// queued. Returns non-zero for a missing callback or a format that is not 16-bit integer.
int OutputQueueNewMemoryOutput(const AudioDataFormat& format, OutputQueueCallback callback,
                               void* userData, RunLoop& loop, MemorySink& sink, OutputQueue& queue);

// Linear gain (a factor, not dB) applied to what reaches the device, saturating at full scale;
// the samples in the buffers are left as they are. Default 1.0; values above 1.0 are kept (the
// simulator plays at 4.0). Non-zero for a negative or non-finite volume, which is not applied.
int OutputQueueSetVolume(OutputQueue& queue, float volume);

// Allocates a zero-filled buffer of `bytes` bytes (> 0) owned by the queue, released with it.
int OutputQueueAllocateBuffer(OutputQueue& queue, std::uint32_t bytes, OutputQueueBuffer** buffer);

// Queues `buffer` to play its first audioDataByteSize bytes (a whole number of frames, at most
// the capacity, not zero). Non-zero when a stop was asked for or has completed, when the buffer is
// not one of this queue's or is already queued and not yet handed back, or for a bad byte size.
int OutputQueueEnqueueBuffer(OutputQueue& queue, OutputQueueBuffer* buffer);

// Starts playback of what is queued (buffers queued before the start wait for it). Starting a
// started queue does nothing. Non-zero when the device cannot be started or a stop has completed
// (a stopped queue does not start again).
int OutputQueueStart(OutputQueue& queue);

// Not immediate: the buffers already queued play to the end (their callbacks still come), then
// the device is stopped without cutting them off (silence is played out behind them first). Asked
// before the start, it takes effect after the start has played what was queued. Immediate: stops
// at once (within one device write of about 32 ms); buffers still queued are neither played nor
// handed back. Calling it again, or on a stopped queue, does nothing and returns 0.
int OutputQueueStop(OutputQueue& queue, bool immediate);

// True once a stop has completed (all queued buffers played out, the device stopped).
bool OutputQueueIsStopped(const OutputQueue& queue);

// Buffers queued or playing, not yet handed back.
int OutputQueueBuffersInFlight(const OutputQueue& queue);

// Releases the queue, its device and its buffers at once. Safe on a queue never created.
int OutputQueueDispose(OutputQueue& queue);

// The value that reaches the device for one sample: sample x volume computed in double,
// saturated to [-32768, 32767], truncated toward zero (a NaN product gives 0): SampleScale of
// common/SampleFormat.h. OutputQueueScale applies it to min(in, out) samples.
std::int16_t OutputQueueScaleSample(std::int16_t sample, float volume);
void OutputQueueScale(std::span<const std::int16_t> in, float volume, std::span<std::int16_t> out);

// Names of the output devices PortAudio offers, in its order; empty when the audio system
// cannot start.
std::vector<std::string> OutputQueueListDevices();

// One output device as DUNMOREL_DEVICE=list shows it.
struct OutputDeviceInfo {
  int index = 0;                 // PortAudio's device index: DUNMOREL_DEVICE may name it
  std::string name;
  std::string hostApi;           // "ALSA", "JACK Audio Connection Kit", ...
  int channels = 0;              // output channels at most
  double defaultSampleRate = 0;  // Hz
  bool isDefault = false;        // the device played on when DUNMOREL_DEVICE is not set
};

// The output devices (0) or why the audio system cannot start (non-zero, `reason` set: also
// when it would abort the process, as PortAudio does on an ALSA configuration without devices).
int OutputQueueListDevices(std::vector<OutputDeviceInfo>& devices, std::string& reason);

// One line: index, host API, channels, default rate, name, "(default)" for the default device.
std::string OutputDeviceInfoText(const OutputDeviceInfo& device);

// Writes to the device that PortAudio reported late (the device ran dry and a gap was heard),
// since creation. 0 for a memory queue. Safe from the run-loop thread while playing.
std::uint64_t OutputQueueUnderruns(const OutputQueue& queue);

// True once a write to the device failed (the device was unplugged, its server went away): the
// queue then counts as stopped, nothing more plays, and `reason` says why.
bool OutputQueueDeviceFailed(const OutputQueue& queue, std::string& reason);

// The device played on, for one line to the user: "\"default\" (ALSA, device 5)"; empty for a
// memory queue.
std::string OutputQueueDeviceName(const OutputQueue& queue);
