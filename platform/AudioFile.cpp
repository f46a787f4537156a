// Audio file layer on libsndfile and libsoxr.
//
// Two ways through a file:
//  - pass-through (16-bit mono 32000 Hz PCM): frames are read with sf_readf_short straight into
//    the caller's buffer, so they arrive bit for bit; a read at another position is one sf_seek.
//  - conversion (everything else): blocks of the file are read as doubles (libsndfile scales
//    integers into [-1, 1) and hands float data over as stored), averaged to mono (or, for a
//    stereo file delivered in stereo, kept as two channels), resampled to 32000 Hz by a
//    streaming soxr resampler when the rate differs, and rounded and saturated to 16 bits. The converted frames go through a small staging buffer and a history ring of
//    the last frames delivered: the driver re-reads its final block again and again at the end
//    of the file, and those re-reads are served from the ring. Only a start before the ring
//    rewinds the file and converts it again from the beginning; a start past the end of what
//    was delivered converts and skips forward.
// Every buffer is sized at open from the file's channel count, never from its length, so a
// file of hours is read in the same few hundred kilobytes as one of seconds.
// The stream has one or two channels of its own ("planes", also those of the history ring); a
// mono stream delivered in stereo is duplicated into both channels only as it is copied out,
// so each channel is bit for bit the mono stream.
#include "platform/AudioFile.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/SampleFormat.h"
#include "platform/LibraryNoise.h"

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
  std::string path;                 // as given to AudioFileOpen, to open it again from its start
  std::string name;                 // file name without its folders, for the conversion line
  const SampleType* type = nullptr;
  bool passThrough = false;
  bool resample = false;
  std::uint32_t delivered = 1;      // channels of a delivered frame: 1, or 2 for two ears
  std::uint32_t planes = 1;         // channels of the converted stream (and of the history): 2
                                    // only for a stereo file delivered in stereo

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

  // Frames libsndfile has delivered from the file's start (both ways through the file).
  std::int64_t sourceFrames = 0;
  // Why the file could not be read to its end (empty while it could); once set, every read
  // that reaches the end of what was delivered fails again.
  std::string fault;
  // Samples of a float file that were not finite numbers, read as 0.
  std::uint64_t nonFinite = 0;

  ~AudioFileImpl() {
    if (soxr != nullptr) soxr_delete(soxr);
    if (sf != nullptr) sf_close(sf);
  }
};

void AudioFileImplDeleter::operator()(AudioFileImpl* impl) const noexcept { delete impl; }

namespace {

// libsndfile's reasons for refusing a file are written for programmers ("Internal error :
// SF_INFO struct incomplete." for a header whose rate is 0 or negative); these are the ones a
// user meets, in words that say what is wrong with the file.
struct OpenReason {
  const char* said;      // the start of libsndfile's reason
  const char* meaning;
};
constexpr OpenReason kOpenReasons[] = {
    {"Format not recognised", "Format not recognised: the file is no sound file of a format that "
                              "can be read (WAV, FLAC, Ogg, AIFF, MP3 and others)"},
    {"File does not exist or is not a regular file",
     "the file's data is no sound that can be decoded: it is damaged or not sound at all"},
    {"Internal error : SF_INFO struct incomplete",
     "the file's header describes no possible sound (a sampling rate, channel count or sample "
     "size of zero or less)"},
    {"SF_PRIVATE struct incomplete", "the file's header is damaged: it ends before the sound is described"},
    {"Supported file format but file is malformed", "the file's header is damaged"},
    {"Supported file format but unsupported encoding",
     "the file's samples are stored in an encoding that cannot be decoded"},
    {"Too many channels", "the file's header gives more channels than can be read (1024 at most)"},
    {"Bad channel count", "the file's header gives an impossible channel count"},
};

std::string OpenReasonText(const char* path, const std::string& said) {
  for (const OpenReason& r : kOpenReasons) {
    if (said.rfind(r.said, 0) == 0) return r.meaning;
  }
  std::string text = said;
  if (text.rfind("System error : ", 0) == 0) text = "cannot be opened: " + text.substr(15);
  if (text.rfind("Error : ", 0) == 0) text = "the file cannot be read: " + text.substr(8);
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  struct stat st {};
  if (text.find("flac") != std::string::npos && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    // libsndfile's FLAC reader seeks while it opens the stream.
    text += " (a FLAC stream cannot be read from a pipe or FIFO: save it to a file first)";
  }
  return text;
}

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? std::string(slash + 1) : std::string(path);
}

// libsndfile's own words for what it met while reading ("flac decoder lost sync."), and the
// notes its log keeps about a damaged container, put as a listener would say them.
struct LogNote {
  const char* logged;   // a phrase of libsndfile's log
  const char* meaning;
  // Only a fault when the file's length is unknown or was not reached: libsndfile's own Ogg
  // writer leaves the end-of-stream flag off whole files.
  bool onlyWhenShort;
};
constexpr LogNote kDamageNotes[] = {
    {"Corrupted bitstream", "the file is damaged: part of its stream is missing", false},
    {"reports a hole", "the file is damaged: part of its stream is missing", false},
    {"ended unexpectedly", "the file ends in the middle of its stream: it was cut off", true},
};

std::string secondsText(std::int64_t frames, double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
  return text;
}

// Called once the file has no more frames: whether it ended where a whole file ends. A pipe or
// FIFO read to its end is whole; so is a file whose length was never known.
void CheckSourceEnd(AudioFileImpl& f) {
  if (!f.fault.empty()) return;
  const double rate = static_cast<double>(f.info.samplerate);
  const std::string where = " (read up to " + secondsText(f.sourceFrames, rate) + ")";
  if (sf_error(f.sf) != SF_ERR_NO_ERROR) {
    std::string said = sf_strerror(f.sf);
    if (said.rfind("Error : ", 0) == 0) said.erase(0, 8);
    while (!said.empty() && (said.back() == '.' || said.back() == '\n')) said.pop_back();
    f.fault = "the file is damaged and cannot be decoded further: " + said + where;
    return;
  }
  std::vector<char> log(8192, '\0');
  sf_command(f.sf, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()) - 1);
  const bool short_ = f.info.frames == SF_COUNT_MAX || f.sourceFrames < f.info.frames;
  for (const LogNote& note : kDamageNotes) {
    if ((short_ || !note.onlyWhenShort) && std::strstr(log.data(), note.logged) != nullptr) {
      f.fault = std::string(note.meaning) + where;
      return;
    }
  }
  // The data chunk of a WAV or AIFF file longer than what the file holds: the length libsndfile
  // reads is the one the file has, and only its log tells that the rest is missing. (Other
  // header fields are noted with "should be" too, and say nothing about the length.)
  for (const char* line = log.data(); line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    std::string text(line, end != nullptr ? end : line + std::strlen(line));
    text.erase(0, text.find_first_not_of(' '));
    if ((text.rfind("data", 0) == 0 || text.rfind("SSND", 0) == 0) &&
        text.find("(should be") != std::string::npos) {
      f.fault = "the file is shorter than its header says: it was cut off" + where;
      return;
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  // The frame count of an MPEG file is an estimate; every other container states it exactly.
  const bool exactCount = (f.info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
  if (f.info.seekable && exactCount && f.info.frames != SF_COUNT_MAX && f.sourceFrames < f.info.frames) {
    f.fault = "the file ends after " + secondsText(f.sourceFrames, rate) + " of the " +
              secondsText(f.info.frames, rate) + " its header announces: it is damaged or was cut off";
  }
}

// Starts the converted stream again from the beginning of the file.
// Puts libsndfile back at the file's first frame. A regular file is opened again, so that its
// frames are decoded afresh: libmpg123, sought back to the start of a damaged MP3, decodes its
// first frames otherwise than it did the first time, and the same frames of the stream would
// differ from one read to the next. The file opened again must still be the one described at
// open. Anything else (a pipe, which cannot go back anyway) is only sought.
// Back to the first frame: nothing read, nothing converted, nothing kept for re-reads.
void resetCursors(AudioFileImpl& f) {
  f.position = 0;
  f.monoBegin = f.monoEnd = 0;
  f.readyBegin = f.readyEnd = 0;
  f.historyHead = f.historyCount = 0;
  f.sourceEnded = false;
  f.streamEnded = false;
  f.sourceFrames = 0;
}

bool restartSource(AudioFileImpl& f) {
  struct stat st {};
  if (stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return sf_seek(f.sf, 0, SEEK_SET) == 0;
  }
  SF_INFO info{};
  SNDFILE* sf = nullptr;
  {
    LibraryNoiseQuiet quiet;
    sf = sf_open(f.path.c_str(), SFM_READ, &info);
  }
  if (sf == nullptr) return false;
  if (info.samplerate != f.info.samplerate || info.channels != f.info.channels ||
      info.format != f.info.format || info.frames != f.info.frames) {
    sf_close(sf);
    return false;
  }
  sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  sf_close(f.sf);
  f.sf = sf;
  return true;
}

bool rewindSource(AudioFileImpl& f) {
  if (!restartSource(f)) return false;
  if (f.soxr != nullptr && soxr_clear(f.soxr) != nullptr) return false;
  resetCursors(f);
  return true;
}

// Reads the next block of the file into `mono`: its channels averaged, or kept as they are when
// the stream has the file's two channels.
void readSourceBlock(AudioFileImpl& f) {
  const std::size_t channels = static_cast<std::size_t>(f.info.channels);
  sf_count_t got = 0;
  if ((f.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    // libmpg123 prints warnings of its own about damaged frames while it decodes.
    LibraryNoiseQuiet quiet;
    got = sf_readf_double(f.sf, f.interleaved.data(), static_cast<sf_count_t>(f.sourceBlockFrames));
  } else {
    got = sf_readf_double(f.sf, f.interleaved.data(), static_cast<sf_count_t>(f.sourceBlockFrames));
  }
  const std::size_t frames = got > 0 ? static_cast<std::size_t>(got) : 0;
  f.sourceFrames += static_cast<std::int64_t>(frames);
  if (frames == 0) {
    f.sourceEnded = true;
    CheckSourceEnd(f);
  }
  if (f.type->isFloat) {
    // A NaN or an infinity would spread through the rate converter's filter and silence
    // everything around it; it carries no sound, so it counts as silence.
    for (std::size_t i = 0; i < frames * channels; ++i) {
      if (!std::isfinite(f.interleaved[i])) {
        f.interleaved[i] = 0.0;
        ++f.nonFinite;
      }
    }
  }
  if (channels == f.planes) {
    std::copy_n(f.interleaved.begin(), frames * channels, f.mono.begin());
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
  const std::size_t p = f.planes;
  while (!f.streamEnded) {
    if (f.monoBegin == f.monoEnd && !f.sourceEnded) readSourceBlock(f);
    if (!f.resample) {
      if (f.monoBegin == f.monoEnd) {
        f.streamEnded = true;
        break;
      }
      for (std::size_t i = f.monoBegin * p; i < f.monoEnd * p; ++i) {
        f.ready[i - f.monoBegin * p] = SampleFromFullScale(f.mono[i]);
      }
      f.readyEnd = f.monoEnd - f.monoBegin;
      f.monoBegin = f.monoEnd;
      return 1;
    }
    std::size_t produced = 0;
    if (f.monoBegin < f.monoEnd) {
      std::size_t used = 0;
      if (soxr_process(f.soxr, &f.mono[f.monoBegin * p], f.monoEnd - f.monoBegin, &used,
                       f.resampled.data(), f.resampled.size() / p, &produced) != nullptr) {
        return -1;
      }
      // A resampler that neither takes input nor gives output would spin here for ever.
      if (used == 0 && produced == 0) return -1;
      f.monoBegin += used;
    } else {
      // The file is exhausted: a null input drains what the resampler's filter still holds,
      // the tail of the sound. It is drained once nothing more comes out.
      if (soxr_process(f.soxr, nullptr, 0, nullptr, f.resampled.data(), f.resampled.size() / p,
                       &produced) != nullptr) {
        return -1;
      }
      if (produced == 0) f.streamEnded = true;
    }
    if (produced > 0) {
      for (std::size_t i = 0; i < produced * p; ++i) f.ready[i] = SampleFromFullScale(f.resampled[i]);
      f.readyEnd = produced;
      return 1;
    }
  }
  return 0;
}

// `count` frames of the stream's planes into the history ring.
void pushHistory(AudioFileImpl& f, const std::int16_t* frames, std::size_t count) {
  const std::size_t p = f.planes;
  const std::size_t capacity = f.history.size() / p;
  if (count >= capacity) {
    std::copy_n(frames + (count - capacity) * p, capacity * p, f.history.begin());
    f.historyHead = 0;
    f.historyCount = capacity;
    return;
  }
  const std::size_t first = std::min(count, capacity - f.historyHead);
  std::copy_n(frames, first * p, f.history.begin() + static_cast<std::ptrdiff_t>(f.historyHead * p));
  std::copy_n(frames + first * p, (count - first) * p, f.history.begin());
  f.historyHead = (f.historyHead + count) % capacity;
  f.historyCount = std::min(capacity, f.historyCount + count);
}

// Copies the delivered frames [start, start + count) out of the history ring; all of them
// must lie in it.
void CopyFromHistory(const AudioFileImpl& f, std::int64_t start, std::size_t count,
                     std::int16_t* dest) {
  const std::size_t p = f.planes;
  const std::size_t capacity = f.history.size() / p;
  const std::size_t back = static_cast<std::size_t>(f.position - start);  // frames behind head
  std::size_t index = (f.historyHead + capacity - back) % capacity;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < p; ++c) dest[i * p + c] = f.history[index * p + c];
    index = index + 1 == capacity ? 0 : index + 1;
  }
}

int ReadPassThrough(AudioFileImpl& f, std::int64_t startFrame, std::uint32_t frames,
                    std::int16_t* dest, std::uint32_t& got) {
  got = 0;
  std::size_t done = 0;
  const std::int64_t oldest = f.position - static_cast<std::int64_t>(f.historyCount);
  if (startFrame >= oldest && startFrame < f.position) {
    // The final block read again at the end: served from the frames kept, so that a pipe,
    // which cannot seek back, reads it as a file does.
    done = static_cast<std::size_t>(std::min<std::int64_t>(frames, f.position - startFrame));
    CopyFromHistory(f, startFrame, done, dest);
  } else if (startFrame != f.position) {
    // A start beyond the end of the file is the end of the stream, not an error.
    if (startFrame >= f.info.frames) return 0;
    if (sf_seek(f.sf, startFrame, SEEK_SET) < 0) {
      f.fault = "the file cannot be read from " + secondsText(startFrame, kStreamRate);
      return 1;
    }
    f.position = startFrame;
    f.sourceFrames = startFrame;
    f.historyHead = f.historyCount = 0;
  }
  // libsndfile fills a read at or past its frame count with zeros; the caller's buffer must
  // keep what it held beyond the frames read, so the read never asks past the end.
  const std::int64_t wanted = std::min<std::int64_t>(f.info.frames - f.position,
                                                     static_cast<std::int64_t>(frames - done));
  if (wanted > 0) {
    const sf_count_t count = sf_readf_short(f.sf, dest + done * f.planes, wanted);
    if (count > 0) {
      pushHistory(f, dest + done * f.planes, static_cast<std::size_t>(count));
      done += static_cast<std::size_t>(count);
      f.position += count;
      f.sourceFrames += count;
    }
    if (count < wanted) {
    }
  }
  if (done < frames) {
    // The end of what the file gives: where its header says, or earlier for damaged data, a
    // file that shrank while being read, a failing disk, or a pipe that ended (only that one
    // is no fault).
    CheckSourceEnd(f);
  }
  got = static_cast<std::uint32_t>(done);
  return done < frames && !f.fault.empty() ? 1 : 0;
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
      if (status < 0) {
        if (f.fault.empty()) f.fault = "the rate converter failed";
        got = static_cast<std::uint32_t>(done);
        return 1;
      }
      if (status == 0) break;
    }
    const std::size_t available = f.readyEnd - f.readyBegin;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(available, end - f.position));
    const std::size_t p = f.planes;
    const std::int16_t* staged = &f.ready[f.readyBegin * p];
    // Frames before startFrame are skipped over; they still enter the history.
    const std::int64_t skip = std::max<std::int64_t>(0, startFrame - f.position);
    if (static_cast<std::size_t>(skip) < take) {
      const std::size_t copied = take - static_cast<std::size_t>(skip);
      std::copy_n(staged + static_cast<std::size_t>(skip) * p, copied * p, dest + done * p);
      done += copied;
    }
    pushHistory(f, staged, take);
    f.readyBegin += take;
    f.position += static_cast<std::int64_t>(take);
  }
  got = static_cast<std::uint32_t>(done);
  return done < frames && !f.fault.empty() ? 1 : 0;
}

// Sets up the way through the file for `delivered` channels per frame (1 or 2) from its start:
// pass-through where the stored frames are the stream, else the converter's buffers and
// resampler. Allocates; false with a reason when the resampler cannot be set up.
bool configure(AudioFileImpl& f, std::uint32_t delivered, std::string& reason) {
  const SF_INFO& info = f.info;
  const auto channels = static_cast<std::uint32_t>(info.channels);
  f.delivered = delivered;
  // Only a stereo file keeps its channels apart; any other count is averaged to one.
  f.planes = delivered == 2 && channels == 2 ? 2 : 1;
  f.passThrough = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && channels == f.planes &&
                  info.samplerate == kStreamRateInt;
  if (f.soxr != nullptr) {
    soxr_delete(f.soxr);
    f.soxr = nullptr;
  }
  f.resample = false;
  resetCursors(f);
  f.nonFinite = 0;
  f.fault.clear();
  const std::size_t p = f.planes;
  f.history.assign(kHistoryFrames * p, 0);
  if (f.passThrough) return true;
  // Integers scaled into [-1, 1) (libsndfile's default, stated so nothing rests on it);
  // float data arrives as stored, so values beyond full scale reach the saturation below.
  sf_command(f.sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  f.sourceBlockFrames = std::max<std::size_t>(1, kSourceBlockSamples / channels);
  f.interleaved.assign(f.sourceBlockFrames * channels, 0.0);
  f.mono.assign(f.sourceBlockFrames * p, 0.0);
  f.resample = info.samplerate != kStreamRateInt;
  if (f.resample) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    f.soxr = soxr_create(static_cast<double>(info.samplerate), kStreamRate, static_cast<unsigned>(p),
                         &error, &io, &quality, &runtime);
    if (f.soxr == nullptr || error != nullptr) {
      reason = std::string("The rate converter cannot be set up: ") + soxr_strerror(error);
      return false;
    }
    f.resampled.assign(kResampledFrames * p, 0.0);
  }
  f.ready.assign(std::max(f.sourceBlockFrames, kResampledFrames) * p, 0);
  return true;
}

// A mono stream delivered in stereo: frames [0, frames) of dest hold one sample each and are
// spread, from the last, into both channels.
void duplicateIntoStereo(std::int16_t* dest, std::uint32_t frames) {
  for (std::uint32_t i = frames; i-- > 0;) {
    dest[2 * i + 1] = dest[i];
    dest[2 * i] = dest[i];
  }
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
  {
    // The decoders libsndfile loads (libmpg123 above all) print their own warnings on bad data.
    LibraryNoiseQuiet quiet;
    f->sf = sf_open(path, SFM_READ, &f->info);
  }
  if (f->sf == nullptr) {
    reason = sf_strerror(nullptr);
    reason = reason.empty() ? "The file cannot be read." : OpenReasonText(path, reason);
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
  f->path = path;
  f->name = baseName(path);
  if (!configure(*f, 1, reason)) return 1;
  file.impl = std::move(f);
  return 0;
}

int AudioFileSetChannels(AudioFile& file, std::uint32_t channels, std::string& reason) {
  reason.clear();
  if (!file.impl || (channels != 1 && channels != 2)) {
    reason = "The stream has one or two channels.";
    return 1;
  }
  if (file.impl->delivered == channels) return 0;
  // Before the first read nothing needs to go back (a pipe could not).
  const bool read = file.impl->position != 0 || file.impl->sourceFrames != 0;
  if (read && !restartSource(*file.impl)) {
    reason = "The file cannot be read again from its start.";
    return 1;
  }
  return configure(*file.impl, channels, reason) ? 0 : 1;
}

int AudioFileGetDataFormat(const AudioFile& file, AudioDataFormat& format) {
  if (!file.impl) return 1;
  format.sampleRate = kStreamRate;
  format.channelsPerFrame = file.impl->delivered;
  format.bitsPerChannel = 16;
  format.bytesPerFrame = 2 * file.impl->delivered;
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
                     ") to 32000 Hz " + (f.planes == 2 ? "stereo" : "mono") + " 16-bit";
  if (f.info.channels > 2 || (f.info.channels == 2 && f.planes == 1)) {
    text += ", its channels averaged";
  }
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
  if (f.delivered > f.planes) duplicateIntoStereo(out, got);
  *ioFrames = got;
  if (outBytes != nullptr) *outBytes = got * 2 * f.delivered;
  return status;
}

std::string AudioFileErrorText(const AudioFile& file) {
  return file.impl ? file.impl->fault : std::string();
}

std::uint64_t AudioFileNonFiniteSamples(const AudioFile& file) {
  return file.impl ? file.impl->nonFinite : 0;
}

int AudioFileClose(AudioFile& file) {
  if (!file.impl) return 0;
  const int status = sf_close(file.impl->sf);
  file.impl->sf = nullptr;
  file.impl.reset();
  return status != 0 ? 1 : 0;
}
