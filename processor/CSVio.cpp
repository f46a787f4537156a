#include "processor/CSVio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// atoi's reading, without its undefined behaviour on overflow: leading white space, an optional
// sign, digits up to the first non-digit; out-of-range values saturate. Also says how many digits
// were read, where they ended and whether they overflowed, for the notes.
struct IntRead {
  std::int32_t value = 0;
  std::size_t digits = 0;
  std::size_t end = 0;  // first byte after the digits
  bool overflow = false;
};

IntRead parseInt(std::string_view field) {
  IntRead r;
  std::size_t i = 0;
  while (i < field.size() && isBlank(field[i])) {
    ++i;
  }
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++r.digits) {
    v = v * 10 + (field[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) {
      v = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) {
    v = -v;
  }
  r.overflow = v > INT_MAX || v < INT_MIN;
  r.value = static_cast<std::int32_t>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  r.end = i;
  return r;
}

std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The value field of a control line: false when there is none. An "=" at the very end of the
// line is a value field that holds nothing, which reads as 0.
bool valueField(std::string_view line, std::string_view* field) {
  std::size_t p = line.find_first_not_of('=');
  if (p == std::string_view::npos) {
    return false;
  }
  const std::size_t eq = line.find('=', p);
  if (eq == std::string_view::npos) {
    return false;
  }
  p = line.find_first_not_of(',', eq + 1);
  if (p == std::string_view::npos) {
    if (eq + 1 == line.size()) {
      *field = std::string_view();
      return true;
    }
    return false;  // nothing after the "=" but commas
  }
  const std::size_t end = line.find(',', p);
  *field = line.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
  return true;
}

bool isDecibelSuffix(std::string_view rest) {
  return rest.size() == 2 && (rest[0] == 'd' || rest[0] == 'D') && (rest[1] == 'b' || rest[1] == 'B');
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Carriage returns that end no line: a file saved with CR-only line ends reads as one line.
bool hasBareCarriageReturn(std::string_view text) {
  for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i)) {
    while (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] != '\n') return true;
  }
  return false;
}

bool looksUtf16(std::string_view text) {
  return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
         text.find('\0') != std::string_view::npos;
}

// A piece of user text fit to quote in a one-line message.
std::string quoted(std::string_view s) {
  constexpr std::size_t kMax = 24;
  std::string q = "\"";
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    q += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (s.size() > kMax) q += "...";
  q += '"';
  return q;
}

}  // namespace

CSVreadResult CSVreadBounded(const char* path, std::span<char> buffer) {
  CSVreadResult r;
  // stat first: opening a device or FIFO at all can block or have effects (a tape rewinds, a
  // modem line drops), so only a regular file is ever opened.
  struct stat st {};
  if (::stat(path, &st) != 0) {
    const int e = errno;
    struct stat lst {};
    if (e == ENOENT && ::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
      r.state = CSVfileState::brokenLink;
    } else if (e == ENOENT || e == ENOTDIR) {
      r.state = CSVfileState::absent;
    } else {
      r.state = CSVfileState::unreadable;
      r.error = e;
    }
    return r;
  }
  const std::size_t maxBytes = buffer.empty() ? 0 : buffer.size() - 1;
  auto classify = [&](const struct stat& s) {
    if (S_ISDIR(s.st_mode)) return CSVfileState::directory;
    if (!S_ISREG(s.st_mode)) return CSVfileState::notRegular;
    if (s.st_size < 0 || static_cast<std::uint64_t>(s.st_size) > maxBytes) return CSVfileState::tooLarge;
    return CSVfileState::ok;
  };
  r.state = classify(st);
  if (r.state != CSVfileState::ok) {
    return r;
  }
  // O_NONBLOCK: should the path be swapped for a FIFO between the stat and the open, the open
  // still returns at once, and the fstat below refuses it.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    r.error = errno;
    r.state = r.error == ENOENT ? CSVfileState::absent : CSVfileState::unreadable;
    return r;
  }
  if (::fstat(fd, &st) != 0) {
    r.error = errno;
    r.state = CSVfileState::unreadable;
  } else {
    r.state = classify(st);
  }
  std::size_t total = 0;
  // Read until the end, but never past the buffer: a file growing while it is read counts as
  // too large rather than being read without bound.
  while (r.state == CSVfileState::ok && total < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.state = CSVfileState::unreadable;
    } else if (n == 0) {
      break;
    } else {
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (r.state == CSVfileState::ok && total > maxBytes) {
    r.state = CSVfileState::tooLarge;
  }
  r.size = r.state == CSVfileState::ok ? total : 0;
  return r;
}

std::string CSVstateText(CSVfileState state, int error, std::size_t maxBytes) {
  switch (state) {
    case CSVfileState::ok: return "is readable";
    case CSVfileState::absent: return "does not exist";
    case CSVfileState::brokenLink: return "is a symbolic link to a file that does not exist";
    case CSVfileState::directory: return "is a directory";
    case CSVfileState::notRegular: return "is not a regular file (a FIFO, socket or device)";
    case CSVfileState::tooLarge: return "is larger than " + std::to_string(maxBytes) + " bytes";
    case CSVfileState::unreadable: return std::string("cannot be read: ") + std::strerror(error);
  }
  return "cannot be read";
}

bool CSVlineValue(std::string_view line, std::int32_t* value) {
  std::string_view field;
  if (!valueField(line, &field)) {
    return false;
  }
  *value = parseInt(field).value;
  return true;
}

int CSVreadIntText(std::string_view text, Settings& settings, CSVcontrolNotes* notes) {
  const Settings before = settings;
  if (notes != nullptr) {
    *notes = CSVcontrolNotes{};
    notes->utf16 = looksUtf16(text);
    notes->crOnly = !notes->utf16 && hasBareCarriageReturn(text);
  }
  // Line notes would only repeat, line by line, what the whole-file notes say.
  const bool noteLines = notes != nullptr && !notes->utf16 && !notes->crOnly;
  std::size_t pos = 0;
  for (int k = 0; k < kControlLines && pos < text.size(); ++k) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = stripLineEnd(text.substr(pos, next - pos));
    std::int32_t* target = k == 0 ? &settings.LR : k == 1 ? &settings.RFS
                                                  : &settings.HL[static_cast<std::size_t>(k - 2)];
    std::string_view field;
    CSVlineNote note;
    note.begin = static_cast<std::uint32_t>(pos);
    note.length = static_cast<std::uint32_t>(line.size());
    if (!valueField(line, &field)) {
      note.note = CSVnote::noValue;
      note.value = *target;
    } else {
      const IntRead v = parseInt(field);
      const std::int32_t stored = k < 2 ? v.value : std::clamp<std::int32_t>(v.value, 0, kMaxHearingLoss);
      *target = stored;
      note.value = stored;
      const std::string_view rest = trimBlanks(field.substr(v.end));
      if (v.digits == 0) {
        note.note = CSVnote::noNumber;
      } else if (!rest.empty() && !isDecibelSuffix(rest)) {
        note.note = CSVnote::trailingText;
      } else if (v.overflow || stored != v.value) {
        note.note = CSVnote::outOfRange;
      }
    }
    if (noteLines) {
      notes->lines[static_cast<std::size_t>(k)] = note;
    }
    pos = next;
  }
  return SettingsForceRedesign(before, settings) ? 1 : 0;
}

int CSVreadInt(const char* path, Settings& settings, CSVreadResult* state) {
  std::vector<char> buffer(kControlFileMaxBytes + 1);
  const CSVreadResult r = CSVreadBounded(path, buffer);
  if (state != nullptr) {
    *state = r;
  }
  if (r.state != CSVfileState::ok) {
    return 0;
  }
  return CSVreadIntText(std::string_view(buffer.data(), r.size), settings);
}

bool CSVwriteDefaultControl(const char* path, std::span<const double> fc, int* error) {
  auto fail = [&](int e) {
    if (error != nullptr) *error = e;
    return false;
  };
  const Settings neutral;
  std::string text = "LR = " + std::to_string(neutral.LR) + "\nRFS = " + std::to_string(neutral.RFS) + "\n";
  for (const double f : fc) {
    text += std::to_string(static_cast<int>(f)) + " Hz = 0\n";
  }

  struct stat st {};
  if (::lstat(path, &st) == 0) {
    return fail(EEXIST);
  }
  // The temporary file sits beside the target, so the final step is a rename within one file
  // system and the control file appears whole or not at all.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = std::string(path) + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) {
      return fail(errno);
    }
  }
  if (fd < 0) {
    return fail(EEXIST);
  }
  int e = 0;
  std::size_t done = 0;
  while (e == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) {
      e = errno;
    } else if (n > 0) {
      done += static_cast<std::size_t>(n);
    }
  }
  if (e == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    e = errno;
  }
  if (::close(fd) != 0 && e == 0) {
    e = errno;
  }
  if (e == 0) {
    // Moved only when nothing is at `path` by now: a control file the user made in the meantime
    // wins. File systems without the no-replace rename get a hard link, which fails the same way.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
      e = errno;
      if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
        e = ::link(tmp.c_str(), path) == 0 ? 0 : errno;
      }
    }
  }
  ::unlink(tmp.c_str());  // gone after the rename; after a link or a failure, the spare name
  return e == 0 ? true : fail(e);
}

bool CSVparseGainTable(std::string_view text, GainMatrix& rows, CSVgainResult& result) {
  auto fault = [&](int line, int column, std::string reason) {
    result.valid = false;
    result.line = line;
    result.column = column;
    result.reason = std::move(reason);
    return false;
  };
  auto table = std::make_unique<GainMatrix>();
  // Spreadsheets saving "CSV UTF-8" put a byte-order mark in front; it is no part of a value.
  std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  int line = 0;
  for (; pos < text.size(); ++line) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view l = stripLineEnd(text.substr(pos, next - pos));
    pos = next;
    if (line >= kNumHLRows) {
      if (!trimBlanks(l).empty()) {
        return fault(line + 1, 0, "is one line too many: a gain table has " + std::to_string(kNumHLRows) +
                                      " lines of " + std::to_string(kNumLevels) + " values");
      }
      continue;
    }
    auto& row = (*table)[static_cast<std::size_t>(line)];
    int col = 0;
    for (std::size_t p = l.find_first_not_of(','); p != std::string_view::npos; p = l.find_first_not_of(',', p)) {
      std::size_t end = l.find(',', p);
      if (end == std::string_view::npos) end = l.size();
      const std::string_view raw = l.substr(p, end - p);
      p = end;
      if (col == kNumLevels) {
        return fault(line + 1, col + 1, "has more than " + std::to_string(kNumLevels) + " values");
      }
      std::string_view piece = trimBlanks(raw);
      if (piece.size() > 1 && piece.front() == '+' && piece[1] != '-' && piece[1] != '+') piece.remove_prefix(1);
      if (piece.empty()) {
        return fault(line + 1, col + 1, "holds no value");
      }
      double v = 0.0;
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec == std::errc::result_out_of_range) {
        return fault(line + 1, col + 1, quoted(trimBlanks(raw)) + " is out of the range of numbers");
      }
      if (ec != std::errc() || ptr != piece.data() + piece.size()) {
        return fault(line + 1, col + 1, quoted(trimBlanks(raw)) + " is not a number");
      }
      if (!std::isfinite(v)) {
        return fault(line + 1, col + 1, quoted(trimBlanks(raw)) + " is not a finite number");
      }
      if (v < 0.0) {
        return fault(line + 1, col + 1, quoted(trimBlanks(raw)) + " is negative: a gain is at least 0");
      }
      if (v > kMaxGain) {
        return fault(line + 1, col + 1,
                     quoted(trimBlanks(raw)) + " is above 1e6 (+120 dB): such a gain can only saturate the output");
      }
      row[static_cast<std::size_t>(col++)] = v;
    }
    if (col < kNumLevels) {
      return fault(line + 1, col + 1, "has " + std::to_string(col) + " values, not " + std::to_string(kNumLevels));
    }
  }
  if (line < kNumHLRows) {
    return fault(line + 1, 0, "is missing: a gain table has " + std::to_string(kNumHLRows) + " lines of " +
                                  std::to_string(kNumLevels) + " values, this one " + std::to_string(line));
  }
  rows = *table;
  result.valid = true;
  result.line = 0;
  result.column = 0;
  result.reason.clear();
  return true;
}

CSVgainResult CSVreadGainTable(const char* path, GainMatrix& rows) {
  CSVgainResult result;
  // Room for the largest file accepted, left uninitialised: only the pages the file fills are
  // ever touched. Zeroing 4 MB for a table of some 60 KB, for each file tried, was a good part of
  // the time a short render takes.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kGainFileMaxBytes + 1);
  result.file = CSVreadBounded(path, std::span<char>(buffer.get(), kGainFileMaxBytes + 1));
  if (result.file.state == CSVfileState::ok) {
    CSVparseGainTable(std::string_view(buffer.get(), result.file.size), rows, result);
  }
  return result;
}

std::size_t CSVformatSamples(std::span<const std::int16_t> samples, std::span<char> text) {
  char* p = text.data();
  char* const end = text.data() + text.size();
  for (const std::int16_t s : samples) {
    if (end - p < 8) {
      break;
    }
    p = std::to_chars(p, end, static_cast<int>(s)).ptr;
    *p++ = ',';
    *p++ = ' ';
  }
  return static_cast<std::size_t>(p - text.data());
}
