// Where the renderer's files go, and how they get there without harming anything else.
//
// A regular file (or a name that does not exist yet) is never written in place: the data goes
// to a new file of a unique, short name in the same folder (so any legal name works, however
// long, and two renders of the same name never share one), which is renamed over the name only
// once everything is written and flushed to disk. Until then the old file stays whole; a failed
// or interrupted run removes its own temporary file and nothing else. A name through a symbolic
// link replaces the file the link points to, the link stays.
// Anything else that exists under the name (a device, a FIFO) is opened and written in place,
// never replaced; "-" is standard output.
//
// The sound is written through libsndfile where the target can seek. A target that cannot (a
// pipe, a FIFO, a terminal) gets WAV with a header written for the length announced before the
// first sample (libsndfile writes WAV headers only by seeking back), or FLAC or Ogg, which
// libsndfile streams.
//
// Every write, flush and close is checked; the first failure is kept with its reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sf_private_tag;

enum class RenderFormat { wav, flac, ogg, aiff };

// The format written for `path`: from its extension, in any case (.wav, .flac, .ogg/.oga,
// .aiff/.aif); WAV for "-". Empty for any other extension and for none.
std::optional<RenderFormat> RenderFormatFromPath(std::string_view path);

// "WAV", "FLAC", ...
const char* RenderFormatName(RenderFormat format);

// The extensions RenderFormatFromPath knows, for messages: ".wav, .flac, .ogg, .aiff".
const char* RenderFormatExtensions();

// One file being written.
struct RenderTarget {
  std::string name;        // as the user gave it ("-" for standard output)
  std::string finalPath;   // what the temporary file is renamed to (links resolved)
  std::string tempPath;    // the temporary file while it exists; empty when written in place
  int fd = -1;
  bool ownsFd = false;     // false for standard output
  bool seekable = false;
  bool committed = false;
};

// What is under `path` now, for the checks before any work.
enum class RenderTargetKind { absent, regular, directory, other };
RenderTargetKind RenderTargetKindOf(const char* path);

// Opens `path` ("-": standard output) for writing as described above. Returns false with
// `reason` set (the file is then closed and nothing is left behind).
bool RenderTargetOpen(RenderTarget& target, const char* path, std::string& reason);

// Flushes the data to disk, closes, and renames the temporary file over the final name. Returns
// false with `reason` set; the temporary file is then removed.
bool RenderTargetCommit(RenderTarget& target, std::string& reason);

// Closes and removes the temporary file (nothing when written in place or committed).
void RenderTargetAbandon(RenderTarget& target);

// A 32000 Hz 16-bit sound, mono or stereo (two ears), written to a target.
struct RenderSound {
  int channels = 1;                // interleaved samples per frame
  sf_private_tag* sf = nullptr;        // libsndfile, where the target seeks or the format streams
  int streamFd = -1;               // else WAV written by hand to this descriptor
  std::int64_t announcedFrames = 0;  // the length the hand-written header gave; < 0: none
  std::int64_t framesWritten = 0;
  std::string error;               // the first failure
};

// True when `format` needs the length announced before writing to `target` (WAV to a target
// that cannot seek).
bool RenderSoundNeedsLength(const RenderTarget& target, RenderFormat format);

// Starts the sound on an open target. `frames`: the length, used when RenderSoundNeedsLength;
// negative when it cannot be known (the input is itself a pipe): the header then says "to the
// end".
// Returns false with `reason` set (AIFF cannot be written to a target that does not seek).
bool RenderSoundOpen(RenderSound& sound, RenderTarget& target, RenderFormat format,
                     std::int64_t frames, std::string& reason, int channels = 1);

// Appends samples (whole frames, interleaved). Returns false after a failure (kept in sound.error).
bool RenderSoundWrite(RenderSound& sound, std::span<const std::int16_t> samples);

// Finishes the sound (libsndfile writes its header and flushes its encoder). Returns false
// with sound.error set; also when a hand-written header announced another length.
bool RenderSoundClose(RenderSound& sound);

// The bytes of a canonical 44-byte WAV header of 32000 Hz 16-bit PCM of `channels` channels
// for `frames` frames (a negative count, or sizes above 4 GiB, are given as the largest 32-bit
// value, which streaming readers take as "to the end").
std::string RenderWavHeader(std::int64_t frames, int channels = 1);
