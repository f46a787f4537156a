// A stand-in for the simulator with the processing left out: plays a file through the output
// queue exactly the way the driver does (three buffers primed, volume 4.0, blocks of 2048 frames,
// stop when a read comes back short) and logs every "processed" block to output.csv in the same
// format ("%d, " per sample, no line break). The real-audio tests run against it and against the
// simulator alike, so the harness can be checked with a signal that is never silent.
//
// Usage: dunmorel-queue-player file.wav   (DUNMOREL_DEVICE=list prints the output devices)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/AudioFile.h"
#include "platform/OutputQueue.h"
#include "platform/RunLoop.h"

namespace {

constexpr std::uint32_t kBlockFrames = 2048;
constexpr float kVolume = 4.0f;

struct PlayerState {
  AudioFile file;
  AudioDataFormat format;
  OutputQueue queue;
  std::array<OutputQueueBuffer*, 3> buffers{};
  std::int64_t currentPacket = 0;
  bool running = true;
  std::FILE* log = nullptr;
};

void LogBlock(PlayerState& state, const std::int16_t* samples) {
  char text[16];
  for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
    const int n = std::snprintf(text, sizeof text, "%d, ", samples[i]);
    std::fwrite(text, 1, static_cast<std::size_t>(n), state.log);
  }
}

void PlayerCallback(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer) {
  auto& state = *static_cast<PlayerState*>(userData);
  std::uint32_t frames = kBlockFrames;
  std::uint32_t bytes = 0;
  const int status = AudioFileReadFrames(state.file, state.currentPacket, &frames, buffer->audioData, &bytes);
  LogBlock(state, static_cast<const std::int16_t*>(buffer->audioData));
  if (status != 0) {
    std::puts("Error: Packets not read correctly. ");
    return;
  }
  if (frames < kBlockFrames) {
    OutputQueueStop(*queue, false);
    state.running = false;
    std::puts("End of file reached, playback stopped.");
    return;
  }
  buffer->audioDataByteSize = bytes;
  if (OutputQueueEnqueueBuffer(*queue, buffer) == 0) {
    state.currentPacket += frames;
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

  RunLoop& loop = RunLoopGetCurrent();
  const int created = OutputQueueNewOutput(state.format, PlayerCallback, &state, loop, state.queue, reason);
  if (created == 0 && OutputQueueSetVolume(state.queue, kVolume) == 0) {
    for (OutputQueueBuffer*& buffer : state.buffers) {
      if (OutputQueueAllocateBuffer(state.queue, kBlockFrames * state.format.bytesPerFrame, &buffer) != 0) {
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
