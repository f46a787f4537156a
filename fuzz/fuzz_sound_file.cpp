// Any bytes as a sound file: opening, converting and reading neither crash nor read or write
// outside the buffers, every read stays within what was asked, and the end of the stream reads
// again as the player reads it.
//
// Cheap per input, so that a long run reaches millions of inputs:
//  - the bytes go into one memory file made once, opened by its /proc path, so an input costs no
//    file creation, truncation or write-back on a real file system (most of an input's time
//    when it was written to /tmp);
//  - at most nine 2048-frame blocks are read: just past the frames kept for re-reads, so that
//    their ring wraps, and then the first block again, which starts the file over. A file that
//    ends within them (most inputs of a few kilobytes) reaches the end of the stream and its
//    re-reads. Reading 64 blocks, as a header claiming hours of a 1 Hz file made it, repeated
//    the same lines of ours many times over.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AudioFile.h"

namespace {

constexpr std::size_t kBlockFrames = 2048;
// Just past the 16384 frames the file layer keeps for re-reads, so that its ring wraps.
constexpr int kBlocks = 9;

// Where the input is put: a memory file where the system has them, else a file in /tmp.
struct InputFile {
  int fd = -1;
  std::string path;
};

InputFile MakeInputFile() {
  InputFile in;
  in.fd = memfd_create("dunmorel-fuzz-sound", MFD_CLOEXEC);
  if (in.fd >= 0 && access(("/proc/self/fd/" + std::to_string(in.fd)).c_str(), R_OK) == 0) {
    in.path = "/proc/self/fd/" + std::to_string(in.fd);
    return in;
  }
  if (in.fd >= 0) close(in.fd);
  in.fd = -1;
  in.path = "/tmp/dunmorel-fuzz-" + std::to_string(getpid()) + ".snd";
  return in;
}

bool PutInput(const InputFile& in, const std::uint8_t* data, std::size_t size) {
  if (in.fd >= 0) {
    if (ftruncate(in.fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(in.fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::FILE* f = std::fopen(in.path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool whole = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile in = MakeInputFile();
  if (!PutInput(in, data, size)) return 0;

  AudioFile file;
  std::string reason;
  if (AudioFileOpen(in.path.c_str(), file, reason) == 0) {
    AudioDataFormat format;
    if (AudioFileGetDataFormat(file, format) != 0 || format.bytesPerFrame != 2) std::abort();
    std::array<std::int16_t, kBlockFrames> block{};
    std::array<std::int16_t, kBlockFrames> first{};
    std::int64_t position = 0;
    bool ended = false;
    for (int b = 0; b < kBlocks && !ended; ++b) {
      std::uint32_t frames = block.size();
      std::uint32_t bytes = 0;
      if (AudioFileReadFrames(file, position, &frames, block.data(), &bytes) != 0) break;
      if (frames > block.size() || bytes != frames * 2) std::abort();
      if (b == 0) first = block;
      if (frames < block.size()) {
        // The end: reading it again gives the same count, as the player does.
        std::uint32_t again = block.size();
        AudioFileReadFrames(file, position, &again, block.data(), &bytes);
        if (again != frames) std::abort();
        ended = true;
      }
      position += frames;
    }
    if (!ended && position == kBlocks * static_cast<std::int64_t>(kBlockFrames)) {
      // The first block is no longer kept: reading it again starts the file over, and gives
      // the same frames.
      std::uint32_t frames = block.size();
      std::uint32_t bytes = 0;
      if (AudioFileReadFrames(file, 0, &frames, block.data(), &bytes) == 0 &&
          (frames != block.size() || block != first)) {
        std::abort();
      }
    }
    AudioFileClose(file);
  }
  return 0;
}
