// The output queue and its hand-back: buffers, the queued and done lists, start and stop, the
// volume. What plays the queued buffers is either a PortAudio device (OutputQueueDevice.cpp) or
// the in-memory sink (OutputQueueMemory.cpp); both hand each buffer back to the program's
// callback on the run loop's thread.
#include "platform/OutputQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/SampleFormat.h"
#include "platform/OutputQueueImpl.h"

namespace {

// Stops the writer's use of the stream and the stream itself at once. Called with the lock held.
void abortLocked(OutputQueueImpl& impl, std::unique_lock<std::mutex>& lock) {
  impl.abortRequested.store(true);
  // Emptying both lists means that neither waiting buffers nor finished ones still in `done` reach
  // the callback.
  BufferRingClear(impl.queued);
  BufferRingClear(impl.done);
  impl.writerWake.notify_all();
  // The wait gives up the lock so that the writer can finish its write and clear `writing`. Only
  // then is the device aborted, so the stream is not stopped under a write in progress.
  impl.writerIdle.wait(lock, [&impl] { return !impl.writing; });
  if (impl.isDevice && impl.started) {
    OutputQueueDeviceAbort(impl);
  }
  impl.started = false;
  impl.stopRequested = true;
  impl.stopped = true;
}

}  // namespace

BufferRecord* OutputQueueFindBuffer(OutputQueueImpl& impl, const OutputQueueBuffer* buffer) {
  // Only addresses are compared and `buffer` is not dereferenced, so a null or foreign pointer
  // simply finds nothing.
  for (const auto& record : impl.buffers) {
    if (&record->pub == buffer) {
      return record.get();
    }
  }
  return nullptr;
}

bool OutputQueueFormatIsPlayable(const AudioDataFormat& format, std::string& reason) {
  // Frames must be packed: stereo needs exactly 4 bytes. A format that passes has at least 2 bytes
  // per frame, which keeps the modulo in OutputQueueEnqueueBuffer from dividing by zero.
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

void OutputQueueInitCommon(OutputQueueImpl& impl, const AudioDataFormat& format,
                           OutputQueueCallback callback, void* userData, RunLoop& loop,
                           OutputQueue& queue) {
  impl.format = format;
  impl.callback = callback;
  impl.userData = userData;
  impl.loop = &loop;
  impl.owner = &queue;
}


void OutputQueueImplDeleter::operator()(OutputQueueImpl* impl) const noexcept {
  if (impl == nullptr) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // The lock is released before the join, because the writer needs it to see `quit` and leave.
    // The device is closed once that thread has ended, and the run-loop source is removed before
    // the record it refers to is freed.
    abortLocked(*impl, lock);
    impl->quit = true;
    impl->writerWake.notify_all();
  }
  if (impl->writer.joinable()) {
    impl->writer.join();
  }
  OutputQueueDeviceClose(*impl);
  if (impl->loop != nullptr) {
    RunLoopRemoveSource(*impl->loop, impl);
  }
  delete impl;
}

int OutputQueueSetVolume(OutputQueue& queue, float volume) {
  if (!queue.impl || !std::isfinite(volume) || volume < 0.0f) {
    return 1;
  }
  // Atomic, so the volume can change during playback without the queue's lock.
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
  // Rounded up to whole samples: 5 bytes get 3 samples, while the capacity stays 5.
  record->storage = std::make_unique<std::int16_t[]>((bytes + 1) / 2);  // zero-filled
  record->pub.audioData = record->storage.get();
  record->pub.audioDataBytesCapacity = bytes;
  record->pub.audioDataByteSize = 0;
  std::lock_guard<std::mutex> lock(impl.mutex);
  // Both lists get room for one more buffer before it is handed out. As a buffer can be queued
  // only once at a time, later pushes need no allocation.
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
  BufferRecord* record = OutputQueueFindBuffer(impl, buffer);
  if (record == nullptr) {
    return 1;
  }
  const std::uint32_t bytes = buffer->audioDataByteSize;
  // The program sets the byte size, so it is checked on each call: with 4-byte frames, 8 bytes
  // pass and 10 are refused.
  if (bytes == 0 || bytes > buffer->audioDataBytesCapacity || bytes % impl.format.bytesPerFrame != 0) {
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // A pending gentle stop refuses new buffers too, though those already queued still play. The
    // state is tested under the lock so that one buffer cannot be queued twice.
    if (impl.stopRequested || impl.stopped || record->state != BufferState::Idle) {
      return 1;
    }
    record->state = BufferState::Queued;
    BufferRingPush(impl.queued, record);
  }
  impl.writerWake.notify_one();
  // A memory queue plays inside the run loop, so the loop has to be woken; a device queue has its
  // writer for that.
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
    if (impl.isDevice && OutputQueueDeviceStart(impl) != 0) {
      return 1;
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
    // A gentle stop sets only `stopRequested`, so an immediate stop can still follow and cut the
    // remaining playback short.
    if (impl.stopped) {
      return 0;
    }
    if (immediate) {
      abortLocked(impl, lock);
      // Unlocked before the signal, so that the woken loop does not find the lock still held.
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
  // Runs the deleter and leaves `impl` null; after that the queue reports itself stopped, and
  // enqueueing or starting returns 1.
  queue.impl.reset();
  return 0;
}

std::int16_t OutputQueueScaleSample(std::int16_t sample, float volume) {
  return SampleScale(sample, volume);
}

void OutputQueueScale(std::span<const std::int16_t> in, float volume, std::span<std::int16_t> out) {
  // The shorter span sets the count, and any remaining output is left as it was. Each sample is
  // read before its result is written, so `in` and `out` may be the same memory.
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = OutputQueueScaleSample(in[i], volume);
  }
}
