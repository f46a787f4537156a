#include "panel/Panel.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "audiogram/Audiogram.h"
#include "panel/PanelPage.h"
#include "processor/CSVio.h"

using nlohmann::json;

namespace {

// The order matters: stateJson reads the files in this order and then takes index 1 as the left
// ear and index 2 as the right.
const char* const kControlNames[] = {"control.csv", "control.left.csv", "control.right.csv"};
constexpr const char* kOutputLog = "output.csv";
constexpr const char* kPresetSuffix = ".control.csv";
// At 32000 Hz this is 4096 / 32000 = 128 ms of one channel, or 64 ms when two ears are interleaved
// in the log.
constexpr std::size_t kMeterSamples = 4096;  // two blocks
// A log untouched for this long counts as stopped. Blocks last 64 ms, so a running player has many
// writes' time within the window.
constexpr auto kPlayingWindow = std::chrono::milliseconds(1000);

bool isControlName(std::string_view name) {
  return std::any_of(std::begin(kControlNames), std::end(kControlNames),
                     [&](const char* n) { return name == n; });
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

// The settings as the player reads them, and a note for every line it reads differently from
// what the line says ("LR = on" reads as 0), so the page does not show a setting the file seems
// to hold but does not.
Settings parseSettings(const std::string& text, std::vector<std::string>& notes) {
  Settings s;
  CSVcontrolNotes found;
  CSVreadIntText(text, s, &found);
  if (found.utf16) {
    notes.push_back("the file is UTF-16: the player reads no setting from it");
  }
  if (found.crOnly) {
    notes.push_back("lines end in carriage returns only: the player reads the file as one line");
  }
  for (std::size_t i = 0; i < found.lines.size(); ++i) {
    const CSVlineNote& n = found.lines[i];
    if (n.note == CSVnote::none) {
      continue;
    }
    // At most 40 bytes of the line are quoted, with control characters turned into spaces, so one
    // odd line cannot flood or break up the page's note.
    std::string line = text.substr(n.begin, std::min<std::size_t>(n.length, 40));
    std::replace_if(line.begin(), line.end(), [](unsigned char c) { return c < 32; }, ' ');
    std::string what = "line " + std::to_string(i + 1) + " \"" + line + "\" ";
    what += n.note == CSVnote::noValue ? "has no value: the setting is kept"
                                       : "reads as " + std::to_string(n.value);
    notes.push_back(what);
  }
  return s;
}

std::string settingsText(const Settings& s) {
  return AUDcontrolText(s.LR != 0, s.RFS != 0, s.HL);
}

// Built once and compared byte for byte with a file's text in stateJson. It must therefore be
// exactly what handleCompare writes, which is why both call this function.
const std::string& neutralText() {
  static const std::string text = settingsText(Settings{});
  return text;
}

json settingsJson(const Settings& s) {
  return {{"lr", s.LR != 0}, {"rfs", s.RFS != 0}, {"losses", s.HL}};
}

// A folder that cannot be opened gives an empty list, not an error. The size test leaves out a
// file named just ".control.csv", whose preset name would be empty.
std::vector<std::string> presetNames(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) {
    return names;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > std::strlen(kPresetSuffix) && file.ends_with(kPresetSuffix) &&
        it->is_regular_file(ec)) {
      names.push_back(file.substr(0, file.size() - std::strlen(kPresetSuffix)));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The folder as a person writes it: under the home folder as ~/...
std::string displayFolder(const std::string& folder) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  const char* home = std::getenv("HOME");
  // A HOME of "/" is left out, since otherwise every absolute path would be shown under ~.
  if (home != nullptr && home[0] == '/' && std::strlen(home) > 1) {
    std::string h = home;
    if (h.back() == '/') {
      h.pop_back();
    }
    if (path == h) {
      return "~";
    }
    // The added "/" keeps a sibling folder from matching: with a home of /home/me, /home/me/x
    // becomes ~/x but /home/me2 stays whole.
    if (path.rfind(h + "/", 0) == 0) {
      return "~" + path.substr(h.size());
    }
  }
  return path;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}});
}

// Looks at output.csv; true while the player is writing it.
bool updateMeter(Panel& panel) {
  PanelMeter& m = panel.meter;
  const std::string path = joinPath(panel.config.folder, kOutputLog);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Forgetting the size makes the next log count as changed, even if it happens to reach the
    // same length as the one that went away.
    m.lastSize = 0;
    return false;
  }
  const std::int64_t size = st.st_size;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                     1e-9 * static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec);
  const bool writing = size > 0 && age < std::chrono::duration<double>(kPlayingWindow).count();
  // The tail is read again only when the size has changed; until then the last level stands.
  if (size != m.lastSize && size > 0) {
    // O_NONBLOCK keeps the open from hanging, with the panel's mutex held, should a FIFO have
    // taken the file's place since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size, kPanelMeterTail));
      std::string tail(want, '\0');
      // The offset comes from the size seen by stat, so a log that grows meanwhile only makes the
      // reading slightly old. With want equal to size the read starts at byte 0, and
      // PanelTailLevel is told that the first number is whole.
      const ssize_t n = ::pread(fd, tail.data(), want, size - static_cast<std::int64_t>(want));
      ::close(fd);
      if (n > 0) {
        tail.resize(static_cast<std::size_t>(n));
        m.levelDb = PanelTailLevel(tail, static_cast<std::int64_t>(want) == size, kMeterSamples);
      }
    }
  }
  m.lastSize = size;
  return writing;
}

// The caller must hold panel.mutex, even for a plain look at the state: this refreshes the meter
// and may end a comparison.
json stateJson(Panel& panel) {
  const bool playing = updateMeter(panel);
  json files = json::array();
  std::vector<PanelControlFile> read;
  for (const char* name : kControlNames) {
    read.push_back(PanelReadControl(panel.config.folder, name));
  }
  const bool perEar = read[1].exists || read[2].exists;
  // Leaving B: a control file changed by someone else while neutral was in force keeps that
  // change, and the comparison ends.
  if (panel.comparing) {
    for (const PanelControlFile& f : read) {
      // Only files that were saved are compared. One of them deleted meanwhile reads as empty
      // text, which also differs from neutral, so that ends the comparison too.
      const bool saved = std::any_of(panel.savedTexts.begin(), panel.savedTexts.end(),
                                     [&](const auto& s) { return s.first == f.name; });
      if (saved && f.text != neutralText()) {
        panel.comparing = false;
        panel.savedTexts.clear();
        break;
      }
    }
  }
  for (const PanelControlFile& f : read) {
    std::string role;
    if (f.name == "control.csv") {
      if (read[1].exists && read[2].exists) {
        continue;  // neither ear reads it
      }
      // control.csv serves whichever ear has no file of its own. With only control.left.csv there,
      // it is listed as the right ear; with neither ear file, as both ears.
      role = !perEar ? "both ears" : read[1].exists ? "right ear" : "left ear";
    } else {
      if (!f.exists) {
        continue;
      }
      role = f.name == "control.left.csv" ? "left ear" : "right ear";
    }
    json entry = settingsJson(f.settings);
    entry["name"] = f.name;
    entry["role"] = role;
    entry["exists"] = f.exists;
    entry["problem"] = f.problem;
    entry["notes"] = f.notes;
    files.push_back(entry);
  }
  json channels = json::array();
  for (const AUDchannel& c : AUDchannels()) {
    channels.push_back({{"nominal", static_cast<int>(c.nominalHz)}, {"acting", c.actingHz}});
  }
  json meter = {{"playing", playing}};
  // The stored level outlives the playing, so it is sent only while the log is being written, and
  // null otherwise.
  meter["levelDb"] = playing && panel.meter.levelDb ? json(*panel.meter.levelDb) : json(nullptr);
  return {{"folder", displayFolder(panel.config.folder)},
          {"files", files},
          {"comparing", panel.comparing},
          {"channels", channels},
          {"presets", presetNames(panel.config.presetsDir)},
          {"meter", meter}};
}

// Writes `text` to the control file `name` of the folder; on failure replies and returns false.
bool writeControl(Panel& panel, const std::string& name, const std::string& text, httplib::Response& res) {
  // What the user has put there (a link, a FIFO, a folder, a file too large for the player) is
  // left as it is: a conflict with the folder, not a fault of the server.
  const PanelControlFile current = PanelReadControl(panel.config.folder, name);
  // A missing file has no problem text, so it passes here and is created by the write.
  if (!current.problem.empty()) {
    replyError(res, 409, name + ": " + current.problem + "; left as it is");
    return false;
  }
  std::string error;
  // The player polls these files before every block, so the text is put in place as a whole and a
  // half-written file is never there to be read.
  if (!AUDwriteFileAtomically(joinPath(panel.config.folder, name), text, error)) {
    replyError(res, 500, error);
    return false;
  }
  return true;
}

// The request's JSON object, or a 400 reply.
std::optional<json> requestJson(const httplib::Request& req, httplib::Response& res) {
  // The false turns parse exceptions off: bad JSON comes back as a discarded value and gets a 400,
  // not the 500 of the exception handler.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    replyError(res, 400, "the request body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// The "file" member: one of the three control files.
std::optional<std::string> requestFile(const json& body, httplib::Response& res) {
  const auto it = body.find("file");
  // The type is tested before get, which throws on a value that is not a string. Since the name
  // must be one of three fixed ones, it cannot lead out of the folder.
  if (it == body.end() || !it->is_string() || !isControlName(it->get<std::string>())) {
    replyError(res, 400, "\"file\" must be control.csv, control.left.csv or control.right.csv");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A request that edits one control file: its JSON object and the file it names.
struct EditRequest {
  json body;
  std::string file;
};

std::optional<EditRequest> requestEdit(const httplib::Request& req, httplib::Response& res) {
  auto body = requestJson(req, res);
  if (!body) return std::nullopt;
  auto file = requestFile(*body, res);
  if (!file) return std::nullopt;
  return EditRequest{std::move(*body), std::move(*file)};
}

// The result has three cases: nullopt means an error reply has been written, while a held false is
// a valid answer. Callers must test the optional first and dereference it after.
std::optional<bool> requestBool(const json& body, const char* name, httplib::Response& res) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_boolean()) {
    replyError(res, 400, std::string("\"") + name + "\" must be true or false");
    return std::nullopt;
  }
  return it->get<bool>();
}

bool refuseWhileComparing(Panel& panel, httplib::Response& res) {
  if (panel.comparing) {
    replyError(res, 409, "comparing with neutral settings: switch back to the loss first");
    return true;
  }
  return false;
}

void handleSettings(Panel& panel, const httplib::Request& req, httplib::Response& res) {
  const auto edit = requestEdit(req, res);
  if (!edit) {
    return;
  }
  const json& body = edit->body;
  const std::string& file = edit->file;
  const auto lr = requestBool(body, "lr", res);
  if (!lr) {
    return;
  }
  const auto rfs = requestBool(body, "rfs", res);
  if (!rfs) {
    return;
  }
  const auto losses = body.find("losses");
  if (losses == body.end() || !losses->is_array() || losses->size() != kAUDchannels) {
    replyError(res, 400, "\"losses\" must be 25 whole numbers of dB");
    return;
  }
  Settings s;
  s.LR = *lr ? 1 : 0;
  s.RFS = *rfs ? 1 : 0;
  for (std::size_t i = 0; i < s.HL.size(); ++i) {
    const json& v = (*losses)[i];
    // Only JSON integers pass: 20 does, 20.0 and "20" do not. The range is checked at 64 bits,
    // before the narrowing, so 4294967296 is refused and not cut down to 0.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > kAUDmaxLoss) {
      replyError(res, 400, "\"losses\" must be whole numbers from 0 to 57 dB");
      return;
    }
    s.HL[i] = static_cast<std::int32_t>(v.get<std::int64_t>());
  }
  // Locked only after validation, so a bad request never waits for the mutex. It is then held
  // through the reply, so no other request comes between the write and the state sent back.
  std::lock_guard lock(panel.mutex);
  // Whichever of the two calls stops the request has already filled in the reply. The same pattern
  // ends the other editing handlers.
  if (refuseWhileComparing(panel, res) || !writeControl(panel, file, settingsText(s), res)) {
    return;
  }
  reply(res, 200, stateJson(panel));
}

void handleAudiogram(Panel& panel, const httplib::Request& req, httplib::Response& res) {
  const auto edit = requestEdit(req, res);
  if (!edit) {
    return;
  }
  const json& body = edit->body;
  const std::string& file = edit->file;
  const auto points = body.find("points");
  if (points == body.end() || !points->is_string()) {
    replyError(res, 400, "\"points\" must be a text of FREQ:DB pairs");
    return;
  }
  std::vector<AUDpoint> parsed;
  std::string error;
  if (!AUDparsePoints(points->get<std::string>(), parsed, error)) {
    replyError(res, 400, error);
    return;
  }
  // As dunmorel-audiogram does: a sensorineural loss has both, and a loss acts only through them.
  const std::string text = AUDcontrolText(true, true, AUDchannelLosses(parsed));
  std::lock_guard lock(panel.mutex);
  if (refuseWhileComparing(panel, res) || !writeControl(panel, file, text, res)) {
    return;
  }
  json state = stateJson(panel);
  // Only a note: the file has already been written with the limited losses.
  if (AUDexceedsMaxLoss(parsed)) {
    state["note"] = "thresholds above 57 dB are simulated as 57 dB";
  }
  reply(res, 200, state);
}

void handlePreset(Panel& panel, const httplib::Request& req, httplib::Response& res) {
  const auto edit = requestEdit(req, res);
  if (!edit) {
    return;
  }
  const json& body = edit->body;
  const std::string& file = edit->file;
  const auto name = body.find("name");
  // The name must match an entry of the listing, so a name with a path in it, such as "../x",
  // finds nothing and no file outside the presets folder is read.
  const std::vector<std::string> names = presetNames(panel.config.presetsDir);
  if (name == body.end() || !name->is_string() ||
      std::find(names.begin(), names.end(), name->get<std::string>()) == names.end()) {
    replyError(res, 400, "no such preset");
    return;
  }
  const PanelControlFile preset =
      PanelReadControl(panel.config.presetsDir, name->get<std::string>() + kPresetSuffix);
  if (!preset.problem.empty() || !preset.exists) {
    replyError(res, 500, "preset " + name->get<std::string>() + ": " + preset.problem);
    return;
  }
  std::lock_guard lock(panel.mutex);
  // The preset's parsed settings are written out anew, not its text, so lines the player would not
  // read as settings are not carried into the control file.
  if (refuseWhileComparing(panel, res) || !writeControl(panel, file, settingsText(preset.settings), res)) {
    return;
  }
  reply(res, 200, stateJson(panel));
}

// B writes neutral settings into every control file the player reads and keeps what they held;
// A puts back those texts byte for byte.
void handleCompare(Panel& panel, const httplib::Request& req, httplib::Response& res) {
  const auto body = requestJson(req, res);
  if (!body) {
    return;
  }
  const auto neutral = requestBool(*body, "neutral", res);
  if (!neutral) {
    return;
  }
  std::lock_guard lock(panel.mutex);
  stateJson(panel);  // ends a comparison that an outside edit has already ended
  // Asking for neutral during a comparison changes nothing. Saving again at that point would
  // replace the kept texts with the neutral ones and lose the user's settings.
  if (*neutral && !panel.comparing) {
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : kControlNames) {
      const PanelControlFile f = PanelReadControl(panel.config.folder, name);
      if (!f.exists) {
        continue;
      }
      // All files are read before the first is written, so a problem in any of them refuses the
      // whole switch with nothing changed.
      if (!f.problem.empty()) {
        replyError(res, 409, f.name + ": " + f.problem);
        return;
      }
      saved.emplace_back(f.name, f.text);
    }
    std::vector<std::pair<std::string, std::string>> done;
    for (const auto& [name, text] : saved) {
      if (!writeControl(panel, name, neutralText(), res)) {
        // The files already made neutral get their texts back, so that a failed switch does not
        // leave one ear neutral. The error reply from writeControl stands; a failure in here is
        // not reported.
        for (const auto& [doneName, doneText] : done) {
          std::string ignored;
          AUDwriteFileAtomically(joinPath(panel.config.folder, doneName), doneText, ignored);
        }
        return;
      }
      done.emplace_back(name, text);
    }
    panel.savedTexts = std::move(saved);
    // With no control file in the folder nothing was written, so there is nothing to compare and
    // the flag stays false.
    panel.comparing = !panel.savedTexts.empty();
  } else if (!*neutral && panel.comparing) {
    for (const auto& [name, text] : panel.savedTexts) {
      if (!writeControl(panel, name, text, res)) {
        return;
      }
    }
    panel.savedTexts.clear();
    panel.comparing = false;
  }
  reply(res, 200, stateJson(panel));
}

// Gives each ear its own file, starting from what control.csv holds.
void handleSeparate(Panel& panel, const httplib::Request& req, httplib::Response& res) {
  if (!requestJson(req, res)) {
    return;
  }
  std::lock_guard lock(panel.mutex);
  if (refuseWhileComparing(panel, res)) {
    return;
  }
  const PanelControlFile both = PanelReadControl(panel.config.folder, "control.csv");
  for (const char* name : {"control.left.csv", "control.right.csv"}) {
    const PanelControlFile f = PanelReadControl(panel.config.folder, name);
    // An ear file that already exists keeps its settings. Only missing ones are made, so repeating
    // the request changes nothing.
    if (!f.exists && !writeControl(panel, name, settingsText(both.settings), res)) {
      return;
    }
  }
  reply(res, 200, stateJson(panel));
}

void setSecurityHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The key travels in the page's address, so the browser must not pass that address on as a
  // referrer. For the same reason, and because the state changes constantly, no-store keeps
  // answers out of caches.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  // Scripts and styles load only from this server and inline ones do not run, so new page code has
  // to go into a served file.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
}

}  // namespace

Panel::Panel() = default;
// Defined here, where httplib::Server is a complete type, as deleting the server through its
// unique_ptr requires.
Panel::~Panel() = default;

// The port is required and the name is compared in lower case. For port 8080, "LocalHost:8080"
// passes, while "localhost", ":8080" and "localhost:80" do not. The Origin check uses this too,
// after cutting off its scheme.
bool PanelHostAllowed(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) {
    return false;
  }
  std::string name(host.substr(0, host.size() - suffix.size()));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "127.0.0.1" || name == "localhost";
}

// An empty key matches nothing, so a panel without a key refuses requests instead of admitting
// them all. The differences are gathered over the full length with no early exit, so the time
// taken does not tell how many leading characters were right.
bool PanelKeyMatches(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  }
  return diff == 0;
}

// Three outcomes: absent (exists false, no problem), readable (text, settings and notes filled),
// or there but unusable (problem set). A link to a good file has both its text and a problem, so
// it can be shown but writeControl refuses it.
PanelControlFile PanelReadControl(const std::string& folder, const std::string& name) {
  PanelControlFile f;
  f.name = name;
  const std::string path = joinPath(folder, name);
  std::vector<char> buffer(kPanelMaxControlFile + 1);
  const CSVreadResult read = CSVreadBounded(path.c_str(), buffer);
  f.exists = read.state != CSVfileState::absent;
  if (read.state == CSVfileState::ok) {
    f.text.assign(buffer.data(), read.size);
    f.settings = parseSettings(f.text, f.notes);
  } else if (f.exists) {
    f.problem = CSVstateText(read.state, read.error, kPanelMaxControlFile);
  }
  // The writer refuses a link (it would replace the link, not the file it names): say so here.
  struct stat st {};
  if (f.exists && f.problem.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    f.problem = "a symbolic link, which the panel does not replace";
  }
  return f;
}

// Example: the tail "23,45,-67,8" of a longer file. The 23 may be the end of a longer number and
// the 8 the start of one, so both are dropped. 45 and -67 give an RMS of sqrt((2025 + 4489) / 2) =
// 57.1, or about -55.2 dB re 32768.
std::optional<double> PanelTailLevel(std::string_view tail, bool wholeFile, std::size_t maxSamples) {
  std::size_t start = 0;
  if (!wholeFile) {
    const std::size_t sep = tail.find(',');
    if (sep == std::string_view::npos) {
      return std::nullopt;
    }
    start = sep + 1;
  }
  // Only numbers followed by their ","; what follows the last one may be cut.
  const std::size_t lastSep = tail.rfind(',');
  // A cut tail with a single comma has its start just after that comma, so no number is known to
  // be whole and there is no level.
  if (lastSep == std::string_view::npos || lastSep < start) {
    return std::nullopt;
  }
  std::vector<double> values;
  std::size_t pos = start;
  while (pos < lastSep) {
    while (pos < lastSep && (tail[pos] == ' ' || tail[pos] == '\n')) {
      ++pos;
    }
    // This always finds a comma, since pos has not passed lastSep.
    const std::size_t comma = tail.find(',', pos);
    int v = 0;
    const auto [ptr, ec] = std::from_chars(tail.data() + pos, tail.data() + comma, v);
    // The number must fill the field up to its comma; an empty field or one like "12x" is skipped
    // without ending the scan.
    if (ec == std::errc() && ptr == tail.data() + comma) {
      values.push_back(v);
    }
    pos = comma + 1;
  }
  if (values.empty()) {
    return std::nullopt;
  }
  const std::size_t n = std::min(values.size(), maxSamples);
  double sum = 0.0;
  for (std::size_t i = values.size() - n; i < values.size(); ++i) {
    sum += values[i] * values[i];
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  // Digital silence gets a finite figure just under -100 dB, because log10(0) is minus infinity,
  // which JSON cannot hold.
  return rms > 0.0 ? 20.0 * std::log10(rms / 32768.0) : -100.0 - 1e-9;
}

// Sixteen random bytes become 32 hex digits, high half first (0xa7 gives "a7"), which need no
// escaping in a URL. An empty result means the system gave no random bytes, and PanelStart then
// fails.
std::string PanelMakeKey() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from where it got to.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

// Meaningful only after PanelStart, which sets the port and, where none was configured, the key.
std::string PanelUrl(const Panel& panel) {
  return "http://127.0.0.1:" + std::to_string(panel.boundPort) + "/?key=" + panel.config.key;
}

bool PanelStart(Panel& panel, std::string& error) {
  struct stat st {};
  if (::stat(panel.config.folder.c_str(), &st) != 0) {
    error = panel.config.folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = panel.config.folder + ": not a folder";
    return false;
  }
  if (panel.config.key.empty()) {
    panel.config.key = PanelMakeKey();
    if (panel.config.key.empty()) {
      error = "no random numbers for the key";
      return false;
    }
  }
  panel.server = std::make_unique<httplib::Server>();
  httplib::Server& svr = *panel.server;
  svr.set_payload_max_length(kPanelMaxBody);
  // The limits on reading, writing and idle connections (5, 5 and 2 seconds) keep a stalled client
  // from holding a server thread for long.
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  svr.set_keep_alive_timeout(2);

  // The handlers keep this pointer, so the Panel must stay at its address for as long as the
  // server exists.
  Panel* p = &panel;
  svr.set_pre_routing_handler([p](const httplib::Request& req, httplib::Response& res) {
    setSecurityHeaders(res);
    if (!PanelHostAllowed(req.get_header_value("Host"), p->boundPort)) {
      replyError(res, 421, "the Host header must name 127.0.0.1 or localhost with this port");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    // Requests without an Origin, such as opening the address in the browser, go on to the key
    // check. An Origin of "null" lacks the scheme and is refused.
    if (!origin.empty() && !(origin.starts_with("http://") && PanelHostAllowed(origin.substr(7), p->boundPort))) {
      replyError(res, 403, "requests from other sites are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The header wins when present, even if it is wrong and the address has the right key. The
    // query form is needed for the page and its linked files, where a browser cannot add headers.
    const std::string given =
        req.has_header("X-Dunmorel-Key") ? req.get_header_value("X-Dunmorel-Key") : req.get_param_value("key");
    if (!PanelKeyMatches(given, p->config.key)) {
      replyError(res, 403, "the key is missing or wrong: open the address the panel printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A prefix test, so "application/json; charset=utf-8" passes. A plain HTML form cannot send
    // this type, and a script on another site would first need this server's consent through a
    // CORS preflight.
    if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      replyError(res, 415, "requests must be JSON");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Replies from the handlers above already have a body and are left alone; only errors raised
    // by the library itself get a text here.
    if (res.body.empty()) {
      setSecurityHeaders(res);
      const char* what = res.status == 404   ? "no such page"
                         : res.status == 413 ? "the request is too large"
                         : res.status == 405 ? "method not allowed"
                                             : "bad request";
      res.set_content(json{{"error", what}}.dump(), "application/json");
    }
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    replyError(res, 500, "internal error");
  });

  for (const PanelPageFile& file : PanelPageFiles()) {
    const std::string route = file.name == "index.html" ? "/" : "/" + std::string(file.name);
    const char* type = file.name.ends_with(".html") ? "text/html; charset=utf-8"
                       : file.name.ends_with(".css") ? "text/css; charset=utf-8"
                                                     : "text/javascript; charset=utf-8";
    // Captured as a view without a copy, so the page data must outlive the server.
    const std::string_view content = file.content;
    svr.Get(route, [p, content, type](const httplib::Request&, httplib::Response& res) {
      // The page links its script and styles with the key, which only the server knows.
      std::string text(content);
      // The search goes on from the inserted key. It comes to an end because the hex digits of a
      // made key contain no "@KEY@".
      for (std::size_t at = text.find("@KEY@"); at != std::string::npos; at = text.find("@KEY@", at)) {
        text.replace(at, 5, p->config.key);
      }
      res.set_content(text, type);
    });
  }
  svr.Get("/api/state", [p](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(p->mutex);
    reply(res, 200, stateJson(*p));
  });
  svr.Post("/api/settings", [p](const httplib::Request& q, httplib::Response& r) { handleSettings(*p, q, r); });
  svr.Post("/api/audiogram", [p](const httplib::Request& q, httplib::Response& r) { handleAudiogram(*p, q, r); });
  svr.Post("/api/preset", [p](const httplib::Request& q, httplib::Response& r) { handlePreset(*p, q, r); });
  svr.Post("/api/compare", [p](const httplib::Request& q, httplib::Response& r) { handleCompare(*p, q, r); });
  svr.Post("/api/separate", [p](const httplib::Request& q, httplib::Response& r) { handleSeparate(*p, q, r); });

  const int port = panel.config.port;
  // A configured port that is taken is an error only when the user asked for it (portGiven);
  // otherwise any free port is used, as for port 0. boundPort is set before serving starts,
  // because the host check compares against it.
  if (port != 0 && svr.bind_to_port("127.0.0.1", port)) {
    panel.boundPort = port;
  } else if (port != 0 && panel.config.portGiven) {
    error = "port " + std::to_string(port) + ": cannot listen on 127.0.0.1 (taken?)";
    return false;
  } else {
    panel.boundPort = svr.bind_to_any_port("127.0.0.1");
    if (panel.boundPort <= 0) {
      error = "cannot listen on 127.0.0.1";
      return false;
    }
  }
  return true;
}

// Blocks the calling thread, so PanelStop has to come from another one. Returns false at once when
// PanelStart has not made a server.
bool PanelServe(Panel& panel) { return panel.server && panel.server->listen_after_bind(); }

void PanelStop(Panel& panel) {
  if (panel.server) {
    panel.server->stop();
  }
}
