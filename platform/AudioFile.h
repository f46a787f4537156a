// Audio file layer: opens a sound file by path and delivers its frames as the stream the
// simulator plays (32000 Hz, signed 16-bit, mono; or stereo for two ears, after
// AudioFileSetChannels). Built on libsndfile; other rates are converted with libsoxr, block-wise
// and in constant memory.
//
// A file that already is the stream (16-bit 32000 Hz PCM, mono; stereo when delivered in
// stereo) is passed through untouched (bit-exact). Anything else libsndfile reads is converted
// on the fly: channels averaged to mono (a stereo file delivered in stereo keeps its two), samples
// converted to 16-bit with rounding and saturation, the rate converted to 32000 Hz. A stereo
// stream from a mono file (or one of more than two channels, averaged) carries the mono stream
// in both channels. Each channel of a stereo file's stream is, bit for bit, what the file of that
// channel alone would give.
//
// Allocation: AudioFileOpen allocates everything the file needs; AudioFileReadFrames does not
// allocate. Not thread-safe: one file is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The description of a stream of linear PCM frames.
struct AudioDataFormat {
  double sampleRate = 0.0;              // frames per second
  std::uint32_t channelsPerFrame = 0;   // interleaved channels in one frame
  std::uint32_t bitsPerChannel = 0;     // bits of one sample
  std::uint32_t bytesPerFrame = 0;      // bytes of one frame
  bool isFloat = false;                 // samples are IEEE floating point
};

struct AudioFileImpl;
struct AudioFileImplDeleter {
  void operator()(AudioFileImpl* impl) const noexcept;
};

// An open audio file; closes itself when destroyed.
struct AudioFile {
  std::unique_ptr<AudioFileImpl, AudioFileImplDeleter> impl;
};

// Opens `path` for reading, the path as given (spaces and all, no URL step). Returns 0 on
// success. On failure returns non-zero, leaves `file` closed and puts one line into `reason`:
// libsndfile's own reason (e.g. "Format not recognised.") for a file it cannot read, or this
// layer's for a directory, a file with no channels or no rate, a negative frame count, or a
// sample encoding it does not know. A file already open in `file` is closed first.
int AudioFileOpen(const char* path, AudioFile& file, std::string& reason);

// Chooses the channels of the delivered stream, 1 (the default) or 2 (left, right: a stereo
// file's own two, else the mono stream twice), and starts it again from the beginning.
// Allocates. Returns 0, or non-zero with a reason (no file open, another count, a rate
// converter that cannot be set up).
int AudioFileSetChannels(AudioFile& file, std::uint32_t channels, std::string& reason);

// The format of the stream that AudioFileReadFrames delivers: always 32000 Hz, 16 bits,
// integer, 1 channel (2 bytes per frame) or 2 after AudioFileSetChannels (4 bytes per frame).
// Returns 0 on success, non-zero when no file is open.
int AudioFileGetDataFormat(const AudioFile& file, AudioDataFormat& format);

// The format of the file as stored (its own rate, channels, sample width).
int AudioFileGetSourceFormat(const AudioFile& file, AudioDataFormat& format);

// Length of the file in seconds as stored (its frames over its own rate); 0 when not open.
double AudioFileDurationSeconds(const AudioFile& file);

// True when frames are converted on reading (the file is not 16-bit 32000 Hz PCM of the
// stream's channels; a mono file delivered in stereo is not converted, only duplicated).
bool AudioFileIsConverted(const AudioFile& file);

// A one-line description of the conversion, e.g.
// "Converting speech.flac (44100 Hz, 2 channels, 24-bit) to 32000 Hz stereo 16-bit",
// "Converting room.wav (48000 Hz, 6 channels, 24-bit) to 32000 Hz mono 16-bit, its channels
// averaged"; empty when the file is passed through.
std::string AudioFileConversionText(const AudioFile& file);

// Reads up to *ioFrames frames of the delivered stream, starting at frame `startFrame`, into
// `dest` (room for *ioFrames frames of 16-bit samples, interleaved, aligned for them). On return *ioFrames is the count
// read, lower than asked only at the end of the stream, and *outBytes the bytes written; the
// rest of `dest` keeps what it held. Cheap: sequential reads, and re-reads of any of the last
// 16384 frames delivered (the final block read again and again at the end, from a pipe too).
// Any other start frame is allowed: a later one converts and skips forward, an earlier one
// converts the file again from its start; a start past the end reads 0 frames. Returns 0 on
// success, non-zero on a negative start, a null `ioFrames` or a null `dest` (then *ioFrames is
// 0), and when the file cannot be read to its end: damaged data the decoder gives up on, a file
// cut off before the length its header gives, a file that shrinks while it is read, a failing
// disk. Then *ioFrames is what could be read before the fault, and AudioFileErrorText says why.
// A pipe or FIFO read to its end, and a file whose length was never stated, end without fault.
int AudioFileReadFrames(AudioFile& file, std::int64_t startFrame, std::uint32_t* ioFrames,
                        void* dest, std::uint32_t* outBytes);

// Why the last failed read failed, in words for the user ("the file is damaged and cannot be
// decoded further: flac decoder lost sync (read up to 2.05 s)"); empty when no read failed.
std::string AudioFileErrorText(const AudioFile& file);

// Samples of a float file that were NaN or infinite, read as 0 (before channels are averaged
// and the rate converted, where one would silence everything around it), so far.
std::uint64_t AudioFileNonFiniteSamples(const AudioFile& file);

// Closes the file. Returns 0 on success (also when it was not open).
int AudioFileClose(AudioFile& file);
