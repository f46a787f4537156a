// The in-memory sink: a queue that "plays" into a MemorySink, unpaced and deterministic, for
// tests and for runs without a device.
#include <mutex>

#include "common/SampleFormat.h"
#include "platform/OutputQueue.h"
#include "platform/OutputQueueImpl.h"

namespace {

// "Plays" every queued buffer into the sink, in order, handing each back at once; buffers the
// callbacks queue meanwhile are played in the same turn.
bool memoryPerform(void* context) {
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
      impl->sink->samples.push_back(SampleScale(record->storage[i], volume));
    }
    ++impl->sink->buffersPlayed;
    impl->callback(impl->userData, impl->owner, &record->pub);
    didWork = true;
  }
  return didWork;
}

}  // namespace

int OutputQueueNewMemoryOutput(const AudioDataFormat& format, OutputQueueCallback callback, void* userData,
                               RunLoop& loop, MemorySink& sink, OutputQueue& queue) {
  queue.impl.reset();
  std::string reason;
  if (callback == nullptr || !OutputQueueFormatIsPlayable(format, reason)) {
    return 1;
  }
  std::unique_ptr<OutputQueueImpl, OutputQueueImplDeleter> impl(new OutputQueueImpl);
  OutputQueueInitCommon(*impl, format, callback, userData, loop, queue);
  impl->sink = &sink;
  RunLoopAddSource(loop, RunLoopSource{&memoryPerform, impl.get()});
  queue.impl = std::move(impl);
  return 0;
}
