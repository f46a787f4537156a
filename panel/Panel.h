// The control panel: a small web server on the loopback interface that shows and edits the
// control files of one folder (control.csv and the per-ear control.left.csv and
// control.right.csv) while the player runs there, and shows the output level from the growth of
// output.csv.
//
// Security model: the server binds 127.0.0.1 only, and every request must carry the per-run key
// (query parameter `key` or header X-Dunmorel-Key) and a Host header naming the loopback address
// with our port, so that neither another web site open in the same browser nor one that
// rebinds its DNS name to 127.0.0.1 can read or change the settings. A request that fails a check
// gets a 4xx status and changes nothing. The server writes nothing but the three control files,
// each atomically (see AUDwriteFileAtomically), and reads the folder's files only when they are
// regular and of bounded size.
//
// Threads: the HTTP library serves requests on a pool of threads; all state below the
// configuration is guarded by one mutex, which also serialises the writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Settings.h"
#include "processor/CSVio.h"

namespace httplib {
class Server;
}

inline constexpr int kPanelDefaultPort = 8531;
inline constexpr std::size_t kPanelMaxBody = 16 * 1024;         // bytes of a request body
inline constexpr std::size_t kPanelMaxControlFile = kControlFileMaxBytes;  // as the player reads
inline constexpr std::size_t kPanelMeterTail = 32 * 1024;       // bytes of output.csv read per look

struct PanelConfig {
  std::string folder = ".";     // where the player runs: the control files and output.csv
  std::string presetsDir;       // *.control.csv files offered as presets; empty for none
  std::string key;              // the per-run key; PanelStart makes one when empty
  int port = kPanelDefaultPort; // 0: any free port; the default port falls back to any when taken
  bool portGiven = false;       // an explicit port that is taken is an error, not a fall-back
};

// What one control file holds, as the player reads it.
struct PanelControlFile {
  std::string name;             // control.csv, control.left.csv or control.right.csv
  bool exists = false;
  std::string problem;          // why it cannot be read or written (not regular, too large), else empty
  std::vector<std::string> notes;  // lines that read differently from what they say
  Settings settings;            // neutral when absent or unreadable
  std::string text;             // the bytes read (bounded)
};

// The level meter, from output.csv: playing while the player has written to it within the
// last second (its modification time, so that a look after a long pause does not count the
// growth since the previous look as recent), the level from the tail whenever it grew.
struct PanelMeter {
  std::int64_t lastSize = -1;   // -1: not looked at yet
  std::optional<double> levelDb;  // RMS of the last samples written, dB re full scale
};

struct Panel {
  PanelConfig config;
  std::unique_ptr<httplib::Server> server;
  int boundPort = 0;

  std::mutex mutex;             // guards everything below
  bool comparing = false;       // the A/B switch is on B: the control files hold neutral settings
  std::vector<std::pair<std::string, std::string>> savedTexts;  // file name, text to restore on A
  PanelMeter meter;

  Panel();
  ~Panel();
};

// Checks the folder, binds 127.0.0.1 and installs the handlers. On failure returns false with
// `error` set ("FOLDER: reason" or "port N: reason").
bool PanelStart(Panel& panel, std::string& error);

// Serves until PanelStop; returns false when serving failed.
bool PanelServe(Panel& panel);

// Stops serving (from any thread); PanelServe returns.
void PanelStop(Panel& panel);

// The address to open, key included: http://127.0.0.1:PORT/?key=KEY
std::string PanelUrl(const Panel& panel);

// --- Pieces exposed for tests ---

// True when `host` (a Host header) names the loopback address with `port`: 127.0.0.1:PORT or
// localhost:PORT (any case).
bool PanelHostAllowed(std::string_view host, int port);

// Compares keys in time independent of where they differ.
bool PanelKeyMatches(std::string_view given, std::string_view key);

// Reads a control file as the player does: only a regular file of at most
// kPanelMaxControlFile bytes; anything else is reported in `problem`.
PanelControlFile PanelReadControl(const std::string& folder, const std::string& name);

// The RMS level, dB re full scale (32768), of the last `maxSamples` whole numbers of an
// output-log tail ("%d, " each). The first number may be cut by the start of the tail and the
// last by the end of what was written, so both are dropped unless the tail is the whole file
// (`wholeFile`). No number: nullopt. Silence: -100 dB or below.
std::optional<double> PanelTailLevel(std::string_view tail, bool wholeFile, std::size_t maxSamples);

// A random key of 32 hexadecimal digits from the system's random source.
std::string PanelMakeKey();
