// Output queue: plays buffers of 16-bit mono frames in the order they are queued, and hands
// every buffer that has finished playing back to the program's callback on the run loop it was
// created with. Built on PortAudio (default output device, or the one DUNMOREL_DEVICE names);
// a second, in-memory sink records what was "played" without any device, for tests.
//
// Threads: the device side runs its own thread, which only copies queued samples to the device;
// it never calls the callback, never allocates and takes the queue's lock only for a push/pop.
// Every callback runs on the run-loop thread inside RunLoopRunInMode.
//
// Allocation: OutputQueueNewOutput and OutputQueueAllocateBuffer allocate; the others do not.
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

// Creates a queue on a PortAudio output device for `format` (mono 16-bit). Returns 0 on success;
// non-zero when no output device can be opened (as on a machine with no sound card), with a
// one-line reason in `reason`. DUNMOREL_DEVICE, when set, selects the first device whose name
// contains it.
int OutputQueueNewOutput(const AudioDataFormat& format, OutputQueueCallback callback,
                         void* userData, RunLoop& loop, OutputQueue& queue, std::string& reason);

// Creates a queue that plays into `sink`: unpaced, every queued buffer is "played" and handed
// back inside the next turn of the run loop, in order.
int OutputQueueNewMemoryOutput(const AudioDataFormat& format, OutputQueueCallback callback,
                               void* userData, RunLoop& loop, MemorySink& sink, OutputQueue& queue);

// Linear gain applied to what reaches the device, saturating at full scale. Default 1.0.
int OutputQueueSetVolume(OutputQueue& queue, float volume);

// Allocates a zero-filled buffer of `bytes` owned by the queue.
int OutputQueueAllocateBuffer(OutputQueue& queue, std::uint32_t bytes, OutputQueueBuffer** buffer);

// Queues `buffer` to play its first audioDataByteSize bytes. Non-zero when the queue is stopped
// or disposed, or the buffer is not one of this queue's.
int OutputQueueEnqueueBuffer(OutputQueue& queue, OutputQueueBuffer* buffer);

// Starts playback. Non-zero when the device cannot be started.
int OutputQueueStart(OutputQueue& queue);

// Not immediate: the buffers already queued play to the end (their callbacks still come), then
// the device is stopped without cutting them off. Immediate: stops at once.
int OutputQueueStop(OutputQueue& queue, bool immediate);

// True once a stop has completed (all queued buffers played out, the device stopped).
bool OutputQueueIsStopped(const OutputQueue& queue);

// Buffers queued or playing, not yet handed back.
int OutputQueueBuffersInFlight(const OutputQueue& queue);

// Releases the queue, its device and its buffers at once. Safe on a queue never created.
int OutputQueueDispose(OutputQueue& queue);

// The value that reaches the device for one sample: sample x volume, saturated to 16 bits,
// truncated toward zero. The one place this rule lives (the renderer uses it too).
std::int16_t OutputQueueScaleSample(std::int16_t sample, float volume);
void OutputQueueScale(std::span<const std::int16_t> in, float volume, std::span<std::int16_t> out);

// Names of the output devices PortAudio offers, in its order (for DUNMOREL_DEVICE=list).
std::vector<std::string> OutputQueueListDevices();
