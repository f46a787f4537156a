// Audio file layer on libsndfile and libsoxr.
//
// Two ways through a file:
//  - pass-through (16-bit mono 32000 Hz PCM): frames are read with sf_readf_short straight into
//    the caller's buffer, so they arrive bit for bit; a read at another position is one sf_seek.
//  - conversion (everything else): blocks of the file are read as doubles (libsndfile scales
//    integers into [-1, 1) and hands float data over as stored), averaged to mono, resampled to
//    32000 Hz by a streaming soxr resampler when the rate differs, and rounded and saturated
//    to 16 bits. The converted frames go through a small staging buffer and a history ring of
//    the last frames delivered: the driver re-reads its final block again and again at the end
//    of the file, and those re-reads are served from the ring. Only a start before the ring
//    rewinds the file and converts it again from the beginning; a start past the end of what
//    was delivered converts and skips forward.
// Every buffer is sized at open from the file's channel count, never from its length, so a
// file of hours is read in the same few hundred kilobytes as one of seconds.
#include "platform/AudioFile.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/SampleFormat.h"

namespace {

constexpr double kStreamRate = 32000.0;
constexpr int kStreamRateInt = 32000;

// Doubles in one block read from the file (all channels together).
constexpr std::size_t kSourceBlockSamples = 8192;
// Frames of 32000 Hz output that one resampler call may produce.
constexpr std::size_t kResampledFrames = 8192;
// Frames the history ring keeps for re-reads: several 2048-frame blocks.
constexpr std::size_t kHistoryFrames = 16384;

struct SampleType {
  int subtype;
  const char* text;          // as shown in the conversion line
  std::uint32_t bits;        // bits of one stored sample, 0 when not fixed
  bool isFloat;
  bool isLinear;             // a fixed number of bytes per frame
};

// Every sample encoding this layer accepts; libsndfile decodes all of them to doubles.
constexpr SampleType kSampleTypes[] = {
    {SF_FORMAT_PCM_S8, "8-bit", 8, false, true},
    {SF_FORMAT_PCM_U8, "8-bit", 8, false, true},
    {SF_FORMAT_PCM_16, "16-bit", 16, false, true},
    {SF_FORMAT_PCM_24, "24-bit", 24, false, true},
    {SF_FORMAT_PCM_32, "32-bit", 32, false, true},
    {SF_FORMAT_FLOAT, "float", 32, true, true},
    {SF_FORMAT_DOUBLE, "double", 64, true, true},
    {SF_FORMAT_ULAW, "u-law", 8, false, true},
    {SF_FORMAT_ALAW, "A-law", 8, false, true},
    {SF_FORMAT_IMA_ADPCM, "IMA ADPCM", 4, false, false},
    {SF_FORMAT_MS_ADPCM, "MS ADPCM", 4, false, false},
    {SF_FORMAT_GSM610, "GSM 6.10", 0, false, false},
    {SF_FORMAT_VOX_ADPCM, "VOX ADPCM", 4, false, false},
    {SF_FORMAT_NMS_ADPCM_16, "NMS ADPCM", 0, false, false},
    {SF_FORMAT_NMS_ADPCM_24, "NMS ADPCM", 0, false, false},
    {SF_FORMAT_NMS_ADPCM_32, "NMS ADPCM", 0, false, false},
    {SF_FORMAT_G721_32, "G.721 ADPCM", 4, false, false},
    {SF_FORMAT_G723_24, "G.723 ADPCM", 3, false, false},
    {SF_FORMAT_G723_40, "G.723 ADPCM", 5, false, false},
    {SF_FORMAT_DWVW_12, "12-bit DWVW", 12, false, false},
    {SF_FORMAT_DWVW_16, "16-bit DWVW", 16, false, false},
    {SF_FORMAT_DWVW_24, "24-bit DWVW", 24, false, false},
    {SF_FORMAT_DWVW_N, "DWVW", 0, false, false},
    {SF_FORMAT_DPCM_8, "8-bit DPCM", 8, false, false},
    {SF_FORMAT_DPCM_16, "16-bit DPCM", 16, false, false},
    {SF_FORMAT_VORBIS, "Vorbis", 0, false, false},
    {SF_FORMAT_OPUS, "Opus", 0, false, false},
    {SF_FORMAT_ALAC_16, "16-bit ALAC", 16, false, false},
    {SF_FORMAT_ALAC_20, "20-bit ALAC", 20, false, false},
    {SF_FORMAT_ALAC_24, "24-bit ALAC", 24, false, false},
    {SF_FORMAT_ALAC_32, "32-bit ALAC", 32, false, false},
    {SF_FORMAT_MPEG_LAYER_I, "MPEG layer I", 0, false, false},
    {SF_FORMAT_MPEG_LAYER_II, "MPEG layer II", 0, false, false},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG layer III", 0, false, false},
};

const SampleType* findSampleType(int format) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  for (const SampleType& type : kSampleTypes) {
    if (type.subtype == subtype) return &type;
  }
  return nullptr;
}

}  // namespace

struct AudioFileImpl {
  SNDFILE* sf = nullptr;
  SF_INFO info{};
  std::string name;                 // file name without its folders, for the conversion line
  const SampleType* type = nullptr;
  bool passThrough = false;
  bool resample = false;

  // Pass-through: the file position of the next sf_readf_short.
  // Conversion: stream index of the next frame to leave the staging buffer, which is also
  // one past the newest frame in the history ring.
  std::int64_t position = 0;

  soxr_t soxr = nullptr;
  std::size_t sourceBlockFrames = 0;
  std::vector<double> interleaved;  // one block as read from the file
  std::vector<double> mono;         // that block averaged to one channel
  std::size_t monoBegin = 0;        // mono frames not yet taken by the resampler
  std::size_t monoEnd = 0;
  std::vector<double> resampled;    // resampler output of one call
  std::vector<std::int16_t> ready;  // converted frames not yet delivered
  std::size_t readyBegin = 0;
  std::size_t readyEnd = 0;
  std::vector<std::int16_t> history;  // ring of the last delivered frames
  std::size_t historyHead = 0;        // where the next frame goes
  std::size_t historyCount = 0;
  bool sourceEnded = false;         // the file has no more frames
  bool streamEnded = false;         // the converter has given its last frame

  ~AudioFileImpl() {
    if (soxr != nullptr) soxr_delete(soxr);
    if (sf != nullptr) sf_close(sf);
  }
};

void AudioFileImplDeleter::operator()(AudioFileImpl* impl) const noexcept { delete impl; }

namespace {

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? std::string(slash + 1) : std::string(path);
}

// Starts the converted stream again from the beginning of the file.
bool rewindSource(AudioFileImpl& f) {
  if (sf_seek(f.sf, 0, SEEK_SET) != 0) return false;
  if (f.soxr != nullptr && soxr_clear(f.soxr) != nullptr) return false;
  f.position = 0;
  f.monoBegin = f.monoEnd = 0;
  f.readyBegin = f.readyEnd = 0;
  f.historyHead = f.historyCount = 0;
  f.sourceEnded = false;
  f.streamEnded = false;
  return true;
}

// Reads the next block of the file and averages its channels into `mono`.
void readSourceBlock(AudioFileImpl& f) {
  const std::size_t channels = static_cast<std::size_t>(f.info.channels);
  const sf_count_t got =
      sf_readf_double(f.sf, f.interleaved.data(), static_cast<sf_count_t>(f.sourceBlockFrames));
  const std::size_t frames = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (frames == 0) f.sourceEnded = true;
  if (channels == 1) {
    std::copy_n(f.interleaved.begin(), frames, f.mono.begin());
  } else {
    const double count = static_cast<double>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const double* frame = &f.interleaved[i * channels];
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      f.mono[i] = sum / count;
    }
  }
  f.monoBegin = 0;
  f.monoEnd = frames;
}

// Fills the staging buffer with the next converted frames. Returns 1 when frames are ready,
// 0 at the end of the stream, -1 on a resampler error.
int refill(AudioFileImpl& f) {
  f.readyBegin = f.readyEnd = 0;
  while (!f.streamEnded) {
    if (f.monoBegin == f.monoEnd && !f.sourceEnded) readSourceBlock(f);
    if (!f.resample) {
      if (f.monoBegin == f.monoEnd) {
        f.streamEnded = true;
        break;
      }
      for (std::size_t i = f.monoBegin; i < f.monoEnd; ++i) {
        f.ready[i - f.monoBegin] = SampleFromFullScale(f.mono[i]);
      }
      f.readyEnd = f.monoEnd - f.monoBegin;
      f.monoBegin = f.monoEnd;
      return 1;
    }
    std::size_t produced = 0;
    if (f.monoBegin < f.monoEnd) {
      std::size_t used = 0;
      if (soxr_process(f.soxr, &f.mono[f.monoBegin], f.monoEnd - f.monoBegin, &used,
                       f.resampled.data(), f.resampled.size(), &produced) != nullptr) {
        return -1;
      }
      // A resampler that neither takes input nor gives output would spin here for ever.
      if (used == 0 && produced == 0) return -1;
      f.monoBegin += used;
    } else {
      // The file is exhausted: a null input drains what the resampler's filter still holds,
      // the tail of the sound. It is drained once nothing more comes out.
      if (soxr_process(f.soxr, nullptr, 0, nullptr, f.resampled.data(), f.resampled.size(),
                       &produced) != nullptr) {
        return -1;
      }
      if (produced == 0) f.streamEnded = true;
    }
    if (produced > 0) {
      for (std::size_t i = 0; i < produced; ++i) f.ready[i] = SampleFromFullScale(f.resampled[i]);
      f.readyEnd = produced;
      return 1;
    }
  }
  return 0;
}

void pushHistory(AudioFileImpl& f, const std::int16_t* frames, std::size_t count) {
  const std::size_t capacity = f.history.size();
  if (count >= capacity) {
    std::copy_n(frames + (count - capacity), capacity, f.history.begin());
    f.historyHead = 0;
    f.historyCount = capacity;
    return;
  }
  const std::size_t first = std::min(count, capacity - f.historyHead);
  std::copy_n(frames, first, f.history.begin() + static_cast<std::ptrdiff_t>(f.historyHead));
  std::copy_n(frames + first, count - first, f.history.begin());
  f.historyHead = (f.historyHead + count) % capacity;
  f.historyCount = std::min(capacity, f.historyCount + count);
}

// Copies the delivered frames [start, start + count) out of the history ring; all of them
// must lie in it.
void CopyFromHistory(const AudioFileImpl& f, std::int64_t start, std::size_t count,
                     std::int16_t* dest) {
  const std::size_t capacity = f.history.size();
  const std::size_t back = static_cast<std::size_t>(f.position - start);  // frames behind head
  std::size_t index = (f.historyHead + capacity - back) % capacity;
  for (std::size_t i = 0; i < count; ++i) {
    dest[i] = f.history[index];
    index = index + 1 == capacity ? 0 : index + 1;
  }
}

int ReadPassThrough(AudioFileImpl& f, std::int64_t startFrame, std::uint32_t frames,
                    std::int16_t* dest, std::uint32_t& got) {
  got = 0;
  if (startFrame != f.position) {
    // A start beyond the end of the file is the end of the stream, not an error.
    if (startFrame >= f.info.frames) return 0;
    if (sf_seek(f.sf, startFrame, SEEK_SET) < 0) return 1;
    f.position = startFrame;
  }
  // libsndfile fills a read at or past its frame count with zeros; the caller's buffer must
  // keep what it held beyond the frames read, so the read never asks past the end.
  const sf_count_t remaining = f.info.frames - f.position;
  if (remaining <= 0) return 0;
  const sf_count_t count =
      sf_readf_short(f.sf, dest, std::min<sf_count_t>(remaining, static_cast<sf_count_t>(frames)));
  if (count > 0) {
    got = static_cast<std::uint32_t>(count);
    f.position += count;
  }
  return 0;
}

int ReadConverted(AudioFileImpl& f, std::int64_t startFrame, std::uint32_t frames,
                  std::int16_t* dest, std::uint32_t& got) {
  got = 0;
  const std::int64_t oldest = f.position - static_cast<std::int64_t>(f.historyCount);
  if (startFrame < oldest && !rewindSource(f)) return 1;

  std::size_t done = 0;
  if (startFrame < f.position) {
    done = static_cast<std::size_t>(
        std::min<std::int64_t>(frames, f.position - startFrame));
    CopyFromHistory(f, startFrame, done, dest);
  }
  const std::int64_t end = startFrame + static_cast<std::int64_t>(frames);
  while (f.position < end) {
    if (f.readyBegin == f.readyEnd) {
      const int status = refill(f);
      if (status < 0) return 1;
      if (status == 0) break;
    }
    const std::size_t available = f.readyEnd - f.readyBegin;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(available, end - f.position));
    const std::int16_t* staged = &f.ready[f.readyBegin];
    // Frames before startFrame are skipped over; they still enter the history.
    const std::int64_t skip = std::max<std::int64_t>(0, startFrame - f.position);
    if (static_cast<std::size_t>(skip) < take) {
      const std::size_t copied = take - static_cast<std::size_t>(skip);
      std::copy_n(staged + skip, copied, dest + done);
      done += copied;
    }
    pushHistory(f, staged, take);
    f.readyBegin += take;
    f.position += static_cast<std::int64_t>(take);
  }
  got = static_cast<std::uint32_t>(done);
  return 0;
}

}  // namespace

int AudioFileOpen(const char* path, AudioFile& file, std::string& reason) {
  file.impl.reset();
  reason.clear();
  if (path == nullptr || *path == '\0') {
    reason = "No file name given.";
    return 1;
  }
  // libsndfile opens a directory and then calls it an unrecognised format, which would send
  // the user looking for a broken file.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    reason = "The path names a directory, not a sound file.";
    return 1;
  }
  std::unique_ptr<AudioFileImpl, AudioFileImplDeleter> f(new AudioFileImpl);
  f->sf = sf_open(path, SFM_READ, &f->info);
  if (f->sf == nullptr) {
    reason = sf_strerror(nullptr);
    if (reason.empty()) reason = "The file cannot be read.";
    return 1;
  }
  const SF_INFO& info = f->info;
  if (info.channels <= 0) {
    reason = "The file's channel count is zero.";
    return 1;
  }
  if (info.samplerate <= 0) {
    reason = "The file's sampling rate is zero.";
    return 1;
  }
  if (info.frames < 0) {
    reason = "The file's frame count is negative.";
    return 1;
  }
  f->type = findSampleType(info.format);
  if (f->type == nullptr) {
    reason = "Unsupported sample format.";
    return 1;
  }
  f->name = baseName(path);
  f->passThrough = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info.channels == 1 &&
                   info.samplerate == kStreamRateInt;
  if (!f->passThrough) {
    // Integers scaled into [-1, 1) (libsndfile's default, stated so nothing rests on it);
    // float data arrives as stored, so values beyond full scale reach the saturation below.
    sf_command(f->sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    const std::size_t channels = static_cast<std::size_t>(info.channels);
    f->sourceBlockFrames = std::max<std::size_t>(1, kSourceBlockSamples / channels);
    f->interleaved.assign(f->sourceBlockFrames * channels, 0.0);
    f->mono.assign(f->sourceBlockFrames, 0.0);
    f->resample = info.samplerate != kStreamRateInt;
    if (f->resample) {
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
      soxr_error_t error = nullptr;
      f->soxr = soxr_create(static_cast<double>(info.samplerate), kStreamRate, 1, &error, &io,
                            &quality, &runtime);
      if (f->soxr == nullptr || error != nullptr) {
        reason = std::string("The rate converter cannot be set up: ") + soxr_strerror(error);
        return 1;
      }
      f->resampled.assign(kResampledFrames, 0.0);
    }
    f->ready.assign(std::max(f->sourceBlockFrames, kResampledFrames), 0);
    f->history.assign(kHistoryFrames, 0);
  }
  file.impl = std::move(f);
  return 0;
}

int AudioFileGetDataFormat(const AudioFile& file, AudioDataFormat& format) {
  if (!file.impl) return 1;
  format.sampleRate = kStreamRate;
  format.channelsPerFrame = 1;
  format.bitsPerChannel = 16;
  format.bytesPerFrame = 2;
  format.isFloat = false;
  return 0;
}

int AudioFileGetSourceFormat(const AudioFile& file, AudioDataFormat& format) {
  if (!file.impl) return 1;
  const AudioFileImpl& f = *file.impl;
  const std::uint32_t channels = static_cast<std::uint32_t>(f.info.channels);
  format.sampleRate = static_cast<double>(f.info.samplerate);
  format.channelsPerFrame = channels;
  format.bitsPerChannel = f.type->bits;
  format.bytesPerFrame = f.type->isLinear ? channels * (f.type->bits / 8) : 0;
  format.isFloat = f.type->isFloat;
  return 0;
}

double AudioFileDurationSeconds(const AudioFile& file) {
  if (!file.impl || file.impl->info.samplerate <= 0) return 0.0;
  return static_cast<double>(file.impl->info.frames) / file.impl->info.samplerate;
}

bool AudioFileIsConverted(const AudioFile& file) {
  return file.impl && !file.impl->passThrough;
}

std::string AudioFileConversionText(const AudioFile& file) {
  if (!AudioFileIsConverted(file)) return std::string();
  const AudioFileImpl& f = *file.impl;
  std::string text = "Converting " + f.name + " (" + std::to_string(f.info.samplerate) + " Hz, " +
                     std::to_string(f.info.channels) +
                     (f.info.channels == 1 ? " channel, " : " channels, ") + f.type->text +
                     ") to 32000 Hz mono 16-bit";
  return text;
}

int AudioFileReadFrames(AudioFile& file, std::int64_t startFrame, std::uint32_t* ioFrames,
                        void* dest, std::uint32_t* outBytes) {
  if (outBytes != nullptr) *outBytes = 0;
  if (ioFrames == nullptr) return 1;
  const std::uint32_t wanted = *ioFrames;
  *ioFrames = 0;
  if (!file.impl || startFrame < 0 || (dest == nullptr && wanted > 0)) return 1;
  if (wanted == 0) return 0;
  std::uint32_t got = 0;
  std::int16_t* out = static_cast<std::int16_t*>(dest);
  AudioFileImpl& f = *file.impl;
  const int status = f.passThrough ? ReadPassThrough(f, startFrame, wanted, out, got)
                                   : ReadConverted(f, startFrame, wanted, out, got);
  *ioFrames = got;
  if (outBytes != nullptr) *outBytes = got * 2;
  return status;
}

int AudioFileClose(AudioFile& file) {
  if (!file.impl) return 0;
  const int status = sf_close(file.impl->sf);
  file.impl->sf = nullptr;
  file.impl.reset();
  return status != 0 ? 1 : 0;
}
