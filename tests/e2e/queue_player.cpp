// A stand-in for the simulator with the processing left out: plays a file through the output
// queue exactly the way the driver does (the block engine with three buffers primed, volume 4.0,
// blocks of 2048 frames, stop when a read comes back short) and logs every "processed" block to
// output.csv in the processor's format. The real-audio tests run against it and against the
// simulator alike, so the harness can be checked with a signal that is never silent.
//
// Usage: dunmorel-queue-player file.wav   (DUNMOREL_DEVICE=list prints the output devices)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "platform/AudioFile.h"
#include "platform/OutputQueue.h"
#include "platform/RunLoop.h"
#include "processor/CSVio.h"

namespace {

struct PlayerState {
  AudioFile file;
  AudioDataFormat format;
  OutputQueue queue;
  std::array<OutputQueueBuffer*, kEngineBuffers> buffers{};
  Engine engine;
  bool running = true;
  std::FILE* log = nullptr;
  std::vector<char> logText;
};

int ReadFile(void* user, std::int64_t startFrame, std::span<std::int16_t> dest, std::uint32_t* frames) {
  auto& state = *static_cast<PlayerState*>(user);
  *frames = static_cast<std::uint32_t>(dest.size());
  std::uint32_t bytes = 0;
  return AudioFileReadFrames(state.file, startFrame, frames, dest.data(), &bytes);
}

// The stand-in for the processor: the block is left as it is and logged as the processor logs.
void LogBlock(void* user, std::span<std::int16_t> block) {
  auto& state = *static_cast<PlayerState*>(user);
  const std::size_t bytes = CSVformatSamples(block, state.logText);
  std::fwrite(state.logText.data(), 1, bytes, state.log);
}

void PlayerCallback(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer) {
  auto& state = *static_cast<PlayerState*>(userData);
  const EngineBlockResult block = EngineRunBlock(
      state.engine, std::span(static_cast<std::int16_t*>(buffer->audioData), EngineBlockSamples(state.engine)));
  switch (block.verdict) {
    case EngineVerdict::error:
      std::puts("Error: Packets not read correctly. ");
      return;
    case EngineVerdict::end:
      OutputQueueStop(*queue, false);
      state.running = false;
      std::puts("End of file reached, playback stopped.");
      return;
    case EngineVerdict::play:
      buffer->audioDataByteSize = block.frames * state.format.bytesPerFrame;
      OutputQueueEnqueueBuffer(*queue, buffer);
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* device = std::getenv("DUNMOREL_DEVICE");
  if (device != nullptr && std::strcmp(device, "list") == 0) {
    for (const std::string& name : OutputQueueListDevices()) {
      std::puts(name.c_str());
    }
    return 0;
  }
  if (argc != 2) {
    std::puts("usage: dunmorel-queue-player file.wav");
    return 2;
  }
  PlayerState state;
  std::string reason;
  if (AudioFileOpen(argv[1], state.file, reason) != 0 || AudioFileGetDataFormat(state.file, state.format) != 0) {
    std::puts("Error: Playback did not start. ");
    std::fprintf(stderr, "%s: %s\n", argv[1], reason.c_str());
    return 1;
  }
  state.log = std::fopen("output.csv", "w");
  if (state.log == nullptr) {
    std::puts("Error: cannot write output.csv");
    return 1;
  }
  state.logText.resize(static_cast<std::size_t>(CNUMSAMPLESINBUFFER) * 8);
  state.engine.process = LogBlock;
  state.engine.processUser = &state;
  state.engine.read = ReadFile;
  state.engine.readUser = &state;
  EngineInitiate(state.engine);

  RunLoop& loop = RunLoopGetCurrent();
  const int created = OutputQueueNewOutput(state.format, PlayerCallback, &state, loop, state.queue, reason);
  if (created == 0 && OutputQueueSetVolume(state.queue, kEnginePlayVolume) == 0) {
    for (OutputQueueBuffer*& buffer : state.buffers) {
      const std::uint32_t bytes = static_cast<std::uint32_t>(CNUMSAMPLESINBUFFER) * state.format.bytesPerFrame;
      if (OutputQueueAllocateBuffer(state.queue, bytes, &buffer) != 0) {
        break;
      }
      PlayerCallback(&state, &state.queue, buffer);
    }
  }
  int result = 0;
  if (created != 0 || OutputQueueStart(state.queue) != 0) {
    std::puts("Error: Playback did not start. ");
    if (created != 0) {
      std::fprintf(stderr, "%s\n", reason.c_str());
    }
    result = 1;
  } else {
    do {
      RunLoopRunInMode(loop, 0.25);
    } while (state.running && OutputQueueBuffersInFlight(state.queue) > 0);
    RunLoopRunInMode(loop, 1.0);
    // The device may still be playing out; the stop reports when it has.
    for (int i = 0; i < 100 && !OutputQueueIsStopped(state.queue); ++i) {
      RunLoopRunInMode(loop, 0.05);
    }
  }
  OutputQueueDispose(state.queue);
  std::fclose(state.log);
  AudioFileClose(state.file);
  return result;
}
