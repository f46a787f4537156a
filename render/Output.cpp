#include "render/Output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Interrupt.h"

namespace {

constexpr int kRate = 32000;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string errnoText(int error) { return std::strerror(error); }

// libsndfile's reasons read "System error : No space left on device." for failed system
// calls: only the system's words, as for every other message.
std::string sndfileReason(const char* text) {
  std::string_view t = text != nullptr ? text : "";
  constexpr std::string_view kPrefix = "System error : ";
  if (t.starts_with(kPrefix)) {
    t.remove_prefix(kPrefix.size());
    if (t.ends_with('.')) t.remove_suffix(1);
  }
  return std::string(t);
}

// Writes everything, across short writes. A signal that interrupts a blocked write (a FIFO
// whose reader stalls) ends it once it is a request to stop.
bool writeAll(int fd, const void* data, std::size_t size, std::string& reason) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR && !InterruptRequested()) continue;
      reason = errnoText(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void putLE(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

int sndfileFormat(RenderFormat format) {
  switch (format) {
    case RenderFormat::wav: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case RenderFormat::flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case RenderFormat::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case RenderFormat::aiff: return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  }
  return 0;
}

// The permission bits a new file gets from open(2): 0666 less the umask. The kernel states the
// umask in /proc/self/status; setting it to read it back would, for that instant, change the
// mode of files other threads create (the renderer also runs inside a scripting module).
mode_t newFileMode() {
  mode_t mask = 022;
  bool found = false;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        found = true;
      }
    }
    std::fclose(status);
  }
  if (!found) {
    mask = ::umask(0);
    ::umask(mask);
  }
  return 0666 & ~mask;
}

}  // namespace

std::optional<RenderFormat> RenderFormatFromPath(std::string_view path) {
  if (path == "-") return RenderFormat::wav;
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = lower(std::string_view(name).substr(dot + 1));
  if (ext == "wav" || ext == "wave") return RenderFormat::wav;
  if (ext == "flac") return RenderFormat::flac;
  if (ext == "ogg" || ext == "oga") return RenderFormat::ogg;
  if (ext == "aiff" || ext == "aif") return RenderFormat::aiff;
  return std::nullopt;
}

const char* RenderFormatName(RenderFormat format) {
  switch (format) {
    case RenderFormat::wav: return "WAV";
    case RenderFormat::flac: return "FLAC";
    case RenderFormat::ogg: return "Ogg Vorbis";
    case RenderFormat::aiff: return "AIFF";
  }
  return "?";
}

const char* RenderFormatExtensions() { return ".wav, .flac, .ogg, .aiff"; }

RenderTargetKind RenderTargetKindOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return RenderTargetKind::absent;
  if (S_ISREG(st.st_mode)) return RenderTargetKind::regular;
  if (S_ISDIR(st.st_mode)) return RenderTargetKind::directory;
  return RenderTargetKind::other;
}

bool RenderTargetOpen(RenderTarget& target, const char* path, std::string& reason) {
  target = RenderTarget{};
  target.name = path;
  if (std::strcmp(path, "-") == 0) {
    // Always streamed, even when the shell made standard output a file: the descriptor may be
    // in append mode or shared with other output, and a seek back could land anywhere.
    target.fd = STDOUT_FILENO;
    target.seekable = false;
    return true;
  }
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  if (!exists && errno != ENOENT) {
    reason = errnoText(errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    reason = "is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO: written in place, never replaced. O_NONBLOCK is not used, so a FIFO
    // waits for its reader, as any program writing to one does.
    // A signal that arrives while it waits ends the wait once it is a request to stop.
    do {
      target.fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (target.fd < 0 && errno == EINTR && !InterruptRequested());
    if (target.fd < 0) {
      reason = errnoText(errno);
      return false;
    }
    target.ownsFd = true;
    target.seekable = ::lseek(target.fd, 0, SEEK_CUR) != -1;
    return true;
  }

  std::error_code ec;
  std::filesystem::path finalPath = path;
  struct stat lst {};
  if (::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (!exists) {
      reason = "is a symbolic link to a file that does not exist";
      return false;
    }
    finalPath = std::filesystem::canonical(path, ec);
    if (ec) {
      reason = ec.message();
      return false;
    }
  }
  std::filesystem::path folder = finalPath.parent_path();
  if (folder.empty()) folder = ".";
  // A fixed short name, whatever the length of the final one; hidden, so that a folder listing
  // during the render shows no half-written sound.
  std::string temp = (folder / ".dunmorel-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = "cannot create a file in " + folder.string() + ": " + errnoText(errno);
    return false;
  }
  target.fd = fd;
  target.ownsFd = true;
  target.seekable = true;
  target.tempPath = temp;
  target.finalPath = finalPath.string();
  // mkstemp makes the file private; the result gets the permissions the old file had, or those
  // of any new file.
  ::fchmod(fd, exists ? (st.st_mode & 07777) : newFileMode());
  return true;
}

bool RenderTargetCommit(RenderTarget& target, std::string& reason) {
  // Any step that fails gives the system's reason and leaves what was there before untouched.
  const auto failed = [&target, &reason] {
    reason = errnoText(errno);
    RenderTargetAbandon(target);
    return false;
  };
  if (!target.tempPath.empty()) {
    if (::fsync(target.fd) != 0) return failed();
    const int closed = ::close(target.fd);
    target.fd = -1;
    if (closed != 0) return failed();
    if (::rename(target.tempPath.c_str(), target.finalPath.c_str()) != 0) return failed();
    target.tempPath.clear();
    // The rename itself reaches the disk with the folder.
    std::filesystem::path folder = std::filesystem::path(target.finalPath).parent_path();
    if (folder.empty()) folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  } else if (target.ownsFd && target.fd >= 0) {
    // Devices and FIFOs have nothing to sync (fsync says EINVAL); the close is still checked.
    if (::fsync(target.fd) != 0 && errno != EINVAL && errno != EROFS) return failed();
    const int closed = ::close(target.fd);
    target.fd = -1;
    if (closed != 0) return failed();
  }
  target.committed = true;
  return true;
}

void RenderTargetAbandon(RenderTarget& target) {
  if (target.ownsFd && target.fd >= 0) ::close(target.fd);
  target.fd = -1;
  if (!target.tempPath.empty()) ::unlink(target.tempPath.c_str());
  target.tempPath.clear();
}

std::string RenderWavHeader(std::int64_t frames, int channels) {
  constexpr std::int64_t kLargest = 0xFFFFFFFFLL;
  const auto frameBytes = static_cast<std::uint32_t>(2 * channels);
  const std::int64_t dataBytes = frames * frameBytes;
  const bool fits = frames >= 0 && dataBytes <= kLargest - 36;
  const auto data = static_cast<std::uint32_t>(fits ? dataBytes : kLargest);
  const auto riff = static_cast<std::uint32_t>(fits ? dataBytes + 36 : kLargest);
  std::string h = "RIFF";
  putLE(h, riff, 4);
  h += "WAVEfmt ";
  putLE(h, 16, 4);          // size of the format chunk
  putLE(h, 1, 2);           // PCM
  putLE(h, static_cast<std::uint32_t>(channels), 2);
  putLE(h, kRate, 4);
  putLE(h, kRate * frameBytes, 4);  // bytes per second
  putLE(h, frameBytes, 2);          // bytes per frame
  putLE(h, 16, 2);          // bits per sample
  h += "data";
  putLE(h, data, 4);
  return h;
}

bool RenderSoundNeedsLength(const RenderTarget& target, RenderFormat format) {
  return !target.seekable && format == RenderFormat::wav;
}

bool RenderSoundOpen(RenderSound& sound, RenderTarget& target, RenderFormat format,
                     std::int64_t frames, std::string& reason, int channels) {
  sound = RenderSound{};
  sound.channels = channels;
  if (!target.seekable && format == RenderFormat::aiff) {
    reason = "AIFF cannot be written where the file cannot seek (a pipe, a FIFO, a terminal); use .wav";
    return false;
  }
  if (RenderSoundNeedsLength(target, format)) {
    sound.streamFd = target.fd;
    sound.announcedFrames = frames;
    const std::string header = RenderWavHeader(frames, channels);
    if (!writeAll(sound.streamFd, header.data(), header.size(), reason)) {
      sound.streamFd = -1;
      return false;
    }
    return true;
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = channels;
  info.format = sndfileFormat(format);
  sound.sf = sf_open_fd(target.fd, SFM_WRITE, &info, SF_FALSE);
  if (sound.sf == nullptr) {
    reason = sndfileReason(sf_strerror(nullptr));
    return false;
  }
  return true;
}

bool RenderSoundWrite(RenderSound& sound, std::span<const std::int16_t> samples) {
  if (!sound.error.empty()) return false;
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t frames = count / sound.channels;
  if (sound.sf != nullptr) {
    errno = 0;
    if (sf_write_short(sound.sf, samples.data(), count) != count) {
      // The encoders (Vorbis, FLAC) report a failed write as an internal error: the system's
      // reason, when there is one, says more.
      sound.error = errno != 0 ? errnoText(errno) : sndfileReason(sf_strerror(sound.sf));
      return false;
    }
  } else if (sound.streamFd >= 0) {
    if (sound.announcedFrames >= 0 && sound.framesWritten + frames > sound.announcedFrames) {
      sound.error = "the input grew while it was rendered: longer than its header announced";
      return false;
    }
    std::array<unsigned char, 8192> bytes{};
    std::size_t at = 0;
    while (at < samples.size()) {
      const std::size_t n = std::min(samples.size() - at, bytes.size() / 2);
      for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint16_t>(samples[at + i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xFFU);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
      }
      if (!writeAll(sound.streamFd, bytes.data(), 2 * n, sound.error)) return false;
      at += n;
    }
  }
  sound.framesWritten += frames;
  return true;
}

bool RenderSoundClose(RenderSound& sound) {
  if (sound.sf != nullptr) {
    errno = 0;
    const int rc = sf_close(sound.sf);
    const int closeErrno = errno;
    sound.sf = nullptr;
    if (rc != 0 && sound.error.empty()) {
      sound.error = closeErrno != 0 ? errnoText(closeErrno) : sndfileReason(sf_error_number(rc));
    }
  } else if (sound.streamFd >= 0) {
    sound.streamFd = -1;
    if (sound.error.empty() && sound.announcedFrames >= 0 && sound.framesWritten != sound.announcedFrames) {
      sound.error = "the input shrank while it was rendered: shorter than its header announced";
    }
  }
  return sound.error.empty();
}
