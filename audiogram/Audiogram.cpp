/*
 * Turns FREQ:DB text into sorted points, reads a threshold for each channel off them, and formats
 * the resulting losses as control-file text that replaces a file on disk. The interpolation trusts
 * its input: it takes the first point unseen and walks upwards, so points must have passed
 * AUDcheckPoints first. The channel table is built on first use and constant afterwards. Functions
 * that can fail return false and put the reason in `error`, which they leave alone on success.
 */
#include "audiogram/Audiogram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

struct MeasuredChannel {
  double actingHz;
  double attenuationDb;
};

// Rows pair with channels by index, lowest first. Too many rows fail to compile, but missing ones
// would silently become zeros.
constexpr MeasuredChannel kMeasured[kAUDchannels] = {
#include "audiogram/ChannelFrequencies.inc"
};

double erbNumber(double f) { return 21.4 * std::log10(0.00437 * f + 1.0); }

std::array<AUDchannel, kAUDchannels> makeChannels() {
  // The processor's spacing: evenly on the ERB-number scale from 100 Hz to 8000 Hz.
  const double eMin = erbNumber(100.0);
  // 25 channels leave 24 gaps, so the last one lands on 8000 Hz.
  const double step = (erbNumber(8000.0) - eMin) / 24.0;
  std::array<AUDchannel, kAUDchannels> channels{};
  for (int i = 0; i < kAUDchannels; ++i) {
    const auto k = static_cast<std::size_t>(i);
    // Inverse of erbNumber. For i = 1, a step of about 1.247 above 3.370 gives 4.616, which maps
    // back to about 147.2 Hz.
    channels[k].nominalHz = (std::pow(10.0, (i * step + eMin) / 21.4) - 1.0) / 0.00437;
    channels[k].actingHz = kMeasured[k].actingHz;
  }
  return channels;
}

bool parseDouble(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes no plus sign; a threshold of +10 is common
  }
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "35dB" fails, though `value` then already holds 35. The
  // isfinite test is needed because from_chars accepts "inf" and "nan".
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap inside
// `"literal" + std::string`.
std::string quoted(std::string_view token) {
  std::string text(1, '\'');
  text += token;
  text += '\'';
  return text;
}

}  // namespace

// The local static is initialised once, even with several threads calling, and the reference stays
// valid until the program ends.
const std::array<AUDchannel, kAUDchannels>& AUDchannels() {
  static const std::array<AUDchannel, kAUDchannels> channels = makeChannels();
  return channels;
}

bool AUDparsePoint(std::string_view token, AUDpoint& point, std::string& error) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) {
    error = quoted(token) + " is not FREQ:DB";
    return false;
  }
  double f = 0.0;
  double db = 0.0;
  if (!parseDouble(token.substr(0, colon), f)) {
    error = quoted(token) + ": the frequency is not a finite number";
    return false;
  }
  if (!(f > 0.0)) {
    error = quoted(token) + ": the frequency must be above 0 Hz";
    return false;
  }
  if (!parseDouble(token.substr(colon + 1), db)) {
    error = quoted(token) + ": the threshold is not a finite number";
    return false;
  }
  // Written only after both numbers pass, so a refused token leaves the caller's point untouched.
  point = {f, db};
  return true;
}

bool AUDcheckPoints(std::vector<AUDpoint>& points, std::string& error) {
  if (points.empty()) {
    error = "no audiogram points given";
    return false;
  }
  std::sort(points.begin(), points.end(),
            [](const AUDpoint& a, const AUDpoint& b) { return a.frequencyHz < b.frequencyHz; });
  // Sorting has made equal frequencies neighbours, so one pass finds them. The comparison is
  // exact; frequencies that differ only minutely pass and are handled in AUDthresholdAt.
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (points[i].frequencyHz == points[i - 1].frequencyHz) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", points[i].frequencyHz);
      error = std::string("the frequency ") + buf + " Hz is given twice";
      return false;
    }
  }
  return true;
}

bool AUDparsePoints(std::string_view text, std::vector<AUDpoint>& points, std::string& error) {
  points.clear();
  constexpr std::string_view separators = " \t\r\n,";
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(separators, pos);
    if (pos == std::string_view::npos) {
      break;
    }
    // The last token has no separator after it; min turns npos into the text's length.
    const std::size_t end = std::min(text.find_first_of(separators, pos), text.size());
    AUDpoint p;
    if (!AUDparsePoint(text.substr(pos, end - pos), p, error)) {
      return false;
    }
    points.push_back(p);
    pos = end;
  }
  return AUDcheckPoints(points, error);
}

double AUDthresholdAt(std::span<const AUDpoint> points, double f) {
  if (f <= points.front().frequencyHz) {
    return points.front().thresholdDb;
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    const AUDpoint& a = points[i - 1];
    const AUDpoint& b = points[i];
    // The first point at or above f closes the interval. With 1000:20 and 4000:40, f = 2000 gives
    // t = 0.5 and so 30 dB.
    if (f <= b.frequencyHz) {
      const double span = std::log(b.frequencyHz) - std::log(a.frequencyHz);
      if (!(span > 0.0)) {
        return b.thresholdDb;  // points too close for their logarithms to differ
      }
      const double t = std::clamp((std::log(f) - std::log(a.frequencyHz)) / span, 0.0, 1.0);
      // Weighted form: stays finite for any finite thresholds (no difference that overflows).
      return (1.0 - t) * a.thresholdDb + t * b.thresholdDb;
    }
  }
  return points.back().thresholdDb;
}

std::array<std::int32_t, kAUDchannels> AUDchannelLosses(std::span<const AUDpoint> points) {
  std::array<std::int32_t, kAUDchannels> losses{};
  const auto& channels = AUDchannels();
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const double rounded = std::floor(AUDthresholdAt(points, channels[i].actingHz) + 0.5);
    // Confined before the cast, since converting a double outside the integer's range is
    // undefined. 61.2 rounds to 61 and becomes 57.
    losses[i] = static_cast<std::int32_t>(std::clamp(rounded, 0.0, static_cast<double>(kAUDmaxLoss)));
  }
  return losses;
}

bool AUDexceedsMaxLoss(std::span<const AUDpoint> points) {
  // Tests the thresholds as given, before rounding: 57.3 counts although its rounded loss would be
  // 57.
  return std::any_of(points.begin(), points.end(),
                     [](const AUDpoint& p) { return p.thresholdDb > kAUDmaxLoss; });
}

std::string AUDcontrolText(bool lr, bool rfs, std::span<const std::int32_t, kAUDchannels> losses) {
  std::string text;
  text += lr ? "LR = 1\n" : "LR = 0\n";
  text += rfs ? "RFS = 1\n" : "RFS = 0\n";
  const auto& channels = AUDchannels();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    char buf[64];
    const int loss = std::clamp(losses[i], 0, kAUDmaxLoss);
    // The cast drops the fraction, so 147.2 Hz is labelled 147.
    std::snprintf(buf, sizeof buf, "%d Hz = %d\n", static_cast<int>(channels[i].nominalHz), loss);
    text += buf;
  }
  return text;
}

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// A write may take only part of the text, so the loop continues with the rest and retries after a
// signal. On failure errno is left for the caller.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool AUDwriteFileAtomically(const std::string& path, std::string_view text, std::string& error) {
  mode_t mode = 0644;
  struct stat old {};
  // lstat does not follow symbolic links, so a link is refused here instead of being replaced by
  // the rename.
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) {
      error = path + ": not a regular file, left as it is";
      return false;
    }
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    error = path + ": " + errnoText(errno);
    return false;
  }
  // Hidden, short and unique: any legal name still fits, and two writers never share it.
  const std::size_t slash = path.rfind('/');
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temp = folder + ".dunmorel-XXXXXX";
  // mkstemp fills in the X's inside `temp`, which the rename and unlink below rely on.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = path + ": cannot create a file beside it: " + errnoText(errno);
    return false;
  }
  // mkstemp creates the file with owner-only access, hence the fchmod. The data must be flushed
  // before the rename, or a crash could leave the new name on incomplete contents.
  bool ok = writeAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno. A later close error counts only
  // if nothing failed earlier.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = path + ": " + errnoText(err);
    return false;
  }
  return true;
}
