// Audiograms and control files: turns a listener's hearing thresholds at a few audiometric
// frequencies into the 25 per-channel hearing losses of a control file, and writes control
// files so that the player never reads one half-written.
//
// One implementation for every program that takes an audiogram (dunmorel-audiogram, the control
// panel, the renderer's --audiogram), so that the same audiogram gives the same settings
// everywhere. Plain C++ with the standard library only; no global state.
//
// Units: frequencies in Hz, thresholds and losses in dB HL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kAUDchannels = 25;
inline constexpr std::int32_t kAUDmaxLoss = 57;  // the last row of the gain tables

struct AUDpoint {
  double frequencyHz = 0.0;  // finite, > 0
  double thresholdDb = 0.0;  // finite, any sign
};

struct AUDchannel {
  double nominalHz;  // the centre frequency the channel is named by (its control-file label)
  double actingHz;   // where a loss in the channel attenuates most, measured from the model
};

// The 25 channels, lowest first. A channel's compensation and analysis filters pass most
// about 10-15 % below its nominal centre, so that is where a loss set in it is heard; the
// audiogram is therefore read at actingHz.
const std::array<AUDchannel, kAUDchannels>& AUDchannels();

// Parses one "FREQ:DB" token (e.g. "1000:35", "1e3:-5.5"). On failure returns false and sets
// `error` to a reason that names the token. Numbers that overflow a double are refused.
bool AUDparsePoint(std::string_view token, AUDpoint& point, std::string& error);

// Parses points separated by spaces, tabs, commas or line breaks, and checks the set: at least
// one point, no frequency given twice. Sorts them by frequency. On failure returns false with
// `error` set and `points` unspecified.
bool AUDparsePoints(std::string_view text, std::vector<AUDpoint>& points, std::string& error);

// Checks and sorts points that were parsed one by one (as AUDparsePoints does for a text).
bool AUDcheckPoints(std::vector<AUDpoint>& points, std::string& error);

// The threshold at frequency f: linear in log frequency between neighbouring points, held flat
// below the lowest and above the highest. `points` sorted, distinct, non-empty. Always finite
// for finite thresholds.
double AUDthresholdAt(std::span<const AUDpoint> points, double f);

// The loss of every channel: the threshold at its acting frequency, rounded to the nearest dB
// (halves up) and confined to 0..57. `points` as for AUDthresholdAt.
std::array<std::int32_t, kAUDchannels> AUDchannelLosses(std::span<const AUDpoint> points);

// True when some threshold lies above 57 dB, which the simulator renders as 57 dB.
bool AUDexceedsMaxLoss(std::span<const AUDpoint> points);

// The text of a control file: "LR = 0|1", "RFS = 0|1", then "<nominal> Hz = <loss>" per
// channel, each line ending in "\n". Losses outside 0..57 are written confined to it.
std::string AUDcontrolText(bool lr, bool rfs, std::span<const std::int32_t, kAUDchannels> losses);

// Replaces the file `path` by `text` atomically: writes a new file beside it (same folder, a
// unique name), flushes it to disk and renames it over `path`, so a reader sees the old file
// or the new one, never a mixture. The new file takes the old one's permission bits (0644 when
// there was none). Refuses, changing nothing, when `path` exists and is not a regular file.
// On failure returns false with `error` set to the reason (the temporary file is removed).
bool AUDwriteFileAtomically(const std::string& path, std::string_view text, std::string& error);
