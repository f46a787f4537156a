#include "engine/Engine.h"

#include <algorithm>
#include <stdexcept>

#include "common/SampleFormat.h"
#include "processor/Processor.h"

namespace {

constexpr std::uint32_t kMaxChannels = 8;

void EngineProcess(Engine& engine, std::span<std::int16_t> block) {
  if (engine.process != nullptr) {
    engine.process(engine.processUser, block);
  }
}

// The output of one processed block of the push path, after the volume: written whole
// (asPlayed), or the part of it that lies in [delay, delay + limit) of the processed stream
// (aligned). Moves `processed` on by one block.
int EngineEmit(Engine& engine, std::span<const std::int16_t> block, std::int64_t limit) {
  const auto ch = static_cast<std::int64_t>(engine.channels);
  const auto n = static_cast<std::int64_t>(CNUMSAMPLESINBUFFER);
  const std::int64_t start = engine.processed;
  engine.processed += n;
  std::int64_t from = 0;
  std::int64_t to = n;
  if (engine.order == EngineOrder::aligned) {
    const std::int64_t delay = EngineDelayFrames();
    from = std::clamp<std::int64_t>(delay - start, 0, n);
    to = std::clamp<std::int64_t>(delay + limit - start, from, n);
  }
  if (from == to) {
    return 0;
  }
  const std::span<const std::int16_t> part =
      block.subspan(static_cast<std::size_t>(from * ch), static_cast<std::size_t>((to - from) * ch));
  std::span<std::int16_t> out(engine.scaled.data(), part.size());
  // SampleScale of each sample, and SampleClips of each product, on the whole part at once.
  engine.clippedSamples +=
      static_cast<std::int64_t>(SampleScaleBlock(part.data(), out.data(), part.size(), engine.volume));
  engine.outputSamples += static_cast<std::int64_t>(part.size());
  engine.written += to - from;
  return engine.write != nullptr ? engine.write(engine.writeUser, out) : 0;
}

}  // namespace

std::int64_t EngineDelayFrames() { return CNUMSAMPLESINBUFFER / 2; }

std::size_t EngineBlockSamples(const Engine& engine) {
  return static_cast<std::size_t>(CNUMSAMPLESINBUFFER) * engine.channels;
}

void EngineInitiate(Engine& engine) {
  if (engine.channels == 0 || engine.channels > kMaxChannels) {
    throw std::invalid_argument("EngineInitiate: 1 to 8 channels");
  }
  const std::size_t samples = EngineBlockSamples(engine);
  for (std::vector<std::int16_t>& b : engine.buffers) {
    b.assign(samples, 0);
  }
  engine.scaled.assign(samples, 0);
  engine.position = 0;
  engine.processed = 0;
  engine.written = 0;
  engine.current = 0;
  engine.filled = 0;
  engine.finished = false;
  engine.outputSamples = 0;
  engine.clippedSamples = 0;
}

EngineBlockResult EngineRunBlock(Engine& engine, std::span<std::int16_t> block) {
  const auto wanted = static_cast<std::uint32_t>(CNUMSAMPLESINBUFFER);
  EngineBlockResult result;
  int status = -1;
  if (engine.read != nullptr && block.size() == EngineBlockSamples(engine)) {
    status = engine.read(engine.readUser, engine.position, block, &result.frames);
  }
  // Every block reaches the processor, whatever the read returned: after a short read the rest
  // of the buffer still holds its previous content and is processed with it.
  if (block.size() == EngineBlockSamples(engine)) {
    EngineProcess(engine, block);
  }
  if (status != 0) {
    result.verdict = EngineVerdict::error;
  } else if (result.frames < wanted) {
    // The position is not moved on: any later call reads the same final frames again.
    result.verdict = EngineVerdict::end;
  } else {
    result.verdict = EngineVerdict::play;
    engine.position += result.frames;
    engine.clippedSamples +=
        static_cast<std::int64_t>(SampleScaleClips(block.data(), block.size(), engine.volume));
    engine.outputSamples += static_cast<std::int64_t>(block.size());
  }
  return result;
}

int EnginePush(Engine& engine, std::span<const std::int16_t> frames) {
  const std::size_t ch = engine.channels;
  if (engine.finished || frames.size() % ch != 0 || engine.scaled.empty()) {
    return -1;
  }
  const std::size_t n = static_cast<std::size_t>(CNUMSAMPLESINBUFFER);
  while (!frames.empty()) {
    std::vector<std::int16_t>& buffer = engine.buffers[engine.current];
    const std::size_t take = std::min(n - engine.filled, frames.size() / ch);
    std::copy_n(frames.begin(), take * ch, buffer.begin() + static_cast<std::ptrdiff_t>(engine.filled * ch));
    frames = frames.subspan(take * ch);
    engine.filled += take;
    engine.position += static_cast<std::int64_t>(take);
    if (engine.filled == n) {
      EngineProcess(engine, buffer);
      engine.filled = 0;
      engine.current = (engine.current + 1) % kEngineBuffers;
      // Whole blocks never reach past the input, so nothing written here is beyond its end.
      if (const int status = EngineEmit(engine, buffer, engine.position); status != 0) {
        return status;
      }
    }
  }
  return 0;
}

int EngineFinish(Engine& engine) {
  if (engine.finished || engine.scaled.empty()) {
    return -1;
  }
  engine.finished = true;
  std::vector<std::int16_t>& buffer = engine.buffers[engine.current];
  const std::size_t ch = engine.channels;
  if (engine.order == EngineOrder::asPlayed) {
    // The player's end of the file: the short read is processed once, not played.
    EngineProcess(engine, buffer);
    return 0;
  }
  // Aligned: the input is over, so what follows it is silence, not an older block.
  const std::int64_t needed = engine.position + EngineDelayFrames();
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(engine.filled * ch), buffer.end(), 0);
  bool first = engine.filled > 0;
  while (engine.processed < needed) {
    if (!first) {
      std::fill(buffer.begin(), buffer.end(), 0);
    }
    first = false;
    EngineProcess(engine, buffer);
    if (const int status = EngineEmit(engine, buffer, engine.position); status != 0) {
      return status;
    }
  }
  engine.filled = 0;
  return 0;
}

void EngineProcessorBlock(void* user, std::span<std::int16_t> block) {
  ProcProcess(*static_cast<Processor*>(user), block);
}
