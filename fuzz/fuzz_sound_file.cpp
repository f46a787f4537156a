// Any bytes as a sound file: opening, converting and reading to the end neither crash nor read
// or write outside the buffers, and every read stays within what was asked.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AudioFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/dunmorel-fuzz-" + std::to_string(getpid()) + ".snd";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  AudioFile file;
  std::string reason;
  if (AudioFileOpen(path.c_str(), file, reason) == 0) {
    AudioDataFormat format;
    if (AudioFileGetDataFormat(file, format) != 0 || format.bytesPerFrame != 2) std::abort();
    std::array<std::int16_t, 2048> block{};
    std::int64_t position = 0;
    // Bounded: a header may claim hours of audio.
    for (int b = 0; b < 64; ++b) {
      std::uint32_t frames = block.size();
      std::uint32_t bytes = 0;
      if (AudioFileReadFrames(file, position, &frames, block.data(), &bytes) != 0) break;
      if (frames > block.size() || bytes != frames * 2) std::abort();
      if (frames < block.size()) {
        // The end: reading it again gives the same count, as the player does.
        std::uint32_t again = block.size();
        AudioFileReadFrames(file, position, &again, block.data(), &bytes);
        if (again != frames) std::abort();
        break;
      }
      position += frames;
    }
    AudioFileClose(file);
  }
  return 0;
}
