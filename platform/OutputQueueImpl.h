// Inside the output queue: the record every part of it shares. Private to platform/: the queue
// and its hand-back (OutputQueue.cpp), the PortAudio device writer (OutputQueueDevice.cpp) and
// the in-memory sink (OutputQueueMemory.cpp).
#pragma once

#include <portaudio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/OutputQueue.h"

// Frames per Pa_WriteStream: bounds the wait of an immediate stop.
inline constexpr std::uint32_t kChunkFrames = 1024;
inline constexpr std::uint32_t kMaxChannels = 8;
inline constexpr std::uint32_t kChunkSamples = kChunkFrames * kMaxChannels;
inline constexpr std::uint32_t kDrainBlockFrames = 2048;  // the extra block of the drain silence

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

inline void BufferRingReserve(BufferRing& ring, std::size_t capacity) {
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

inline void BufferRingPush(BufferRing& ring, BufferRecord* record) {
  // Capacity equals the number of buffers and a buffer is in at most one ring: always room.
  ring.slots[(ring.head + ring.count) % ring.slots.size()] = record;
  ++ring.count;
}

inline BufferRecord* BufferRingPop(BufferRing& ring) {
  if (ring.count == 0) {
    return nullptr;
  }
  BufferRecord* record = ring.slots[ring.head];
  ring.head = (ring.head + 1) % ring.slots.size();
  --ring.count;
  return record;
}

inline void BufferRingClear(BufferRing& ring) {
  while (BufferRecord* record = BufferRingPop(ring)) {
    record->state = BufferState::Idle;
  }
}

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
  std::atomic<std::uint64_t> underruns{0};  // writes PortAudio reported late (the device ran dry)
  bool deviceFailed = false;                // a write failed: the device is gone (under the lock)
  std::array<char, 200> deviceError{};      // why, written by the writer before deviceFailed
  std::string deviceName;                   // "default (ALSA)", set at creation
  PaStream* stream = nullptr;
  bool paAcquired = false;
  std::uint32_t drainFrames = 0;
  std::thread writer;
  std::array<std::int16_t, kChunkSamples> scratch{};   // writer thread only
  std::array<std::int16_t, kChunkSamples> silence{};
};

// The queue (OutputQueue.cpp).
BufferRecord* OutputQueueFindBuffer(OutputQueueImpl& impl, const OutputQueueBuffer* buffer);
bool OutputQueueFormatIsPlayable(const AudioDataFormat& format, std::string& reason);
void OutputQueueInitCommon(OutputQueueImpl& impl, const AudioDataFormat& format,
                           OutputQueueCallback callback, void* userData, RunLoop& loop,
                           OutputQueue& queue);

// The device (OutputQueueDevice.cpp): start the stream (0 on success), abort it at once, close it
// and release PortAudio. Called with the queue's lock held, except the close.
int OutputQueueDeviceStart(OutputQueueImpl& impl);
void OutputQueueDeviceAbort(OutputQueueImpl& impl);
void OutputQueueDeviceClose(OutputQueueImpl& impl);
