// The settings of one simulated listener: what control.csv holds. A processor owns one record
// (the settings its next block runs with); a caller with settings in hand fills a record and
// passes it, so two processors in one process can run with different settings.
//
// Plain data, no allocation; copying a record is cheap (27 integers).
#pragma once

#include <array>
#include <cstdint>

#include "common/Globals.h"

struct Settings {
  std::int32_t LR = 0;   // loudness recruitment: 0 = off, anything else = on
  std::int32_t RFS = 0;  // reduced frequency selectivity (wider filters): 0 = off, else on
  std::array<std::int32_t, kNumChannels> HL{};  // hearing loss per channel, dB, 0..57
  // Further fields (the ear a record is for) join here; every reader takes the record whole.
};

// The hearing loss that widens channel i's level-estimation filter: that of the channel above,
// 0 above the last channel.
inline std::int32_t SettingsLevelLoss(const Settings& s, int i) {
  return i + 1 < kNumChannels ? s.HL[static_cast<std::size_t>(i + 1)] : 0;
}

// The one redesign rule between two blocks besides a changed loss: true when going from
// `before` to `after` redesigns every compensation filter even where no loss changed.
// Switching RFS on or off does: every filter's width depends on it, so the designs must follow
// or the same settings would sound different depending on the order in which they were made.
// Going from one non-zero RFS to another changes no width.
inline bool SettingsForceRedesign(const Settings& before, const Settings& after) {
  return (after.RFS != 0) != (before.RFS != 0);
}
