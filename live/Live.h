// Live input: the microphone heard through the simulated loss. Captured frames are converted to
// 32000 Hz mono where the input device cannot do that, pushed block by block through the block
// engine (engine/Engine.h) and the same processor as the player's (control.csv polled before
// every block, output.csv written), and played at the player's volume on the output device,
// converted to its rate and channels where needed. When control.left.csv or control.right.csv
// is there at start, the input is heard through two ears, each with its own settings (as the
// player hears a mono file, engine/Ears.h), and the output device gets both ears' channels (mixed
// when it has only one). All processing runs on the calling thread;
// the audio threads only copy to and from the rings of platform/LiveAudio.h.
//
// Latency: a block is processed once its last frame has arrived, and its output waits behind a
// lead of one block of silence that absorbs the processing time and the devices' uneven
// callbacks. A frame is heard kBlockSamples + kLiveLeadFrames + EngineDelayFrames() frames
// (5120, 160 ms) after it was captured, plus the output device's latency (its buffer is kept
// full, so all of it counts) and the converters' delays. The input device's reported latency is
// its whole buffer, which fills only when its reader is late; the capture callback only copies
// and is never late, so a frame waits there at most one period, a few milliseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/Engine.h"

inline constexpr int kLiveOk = 0;
inline constexpr int kLiveFailed = 1;
inline constexpr int kLiveUsage = 2;
inline constexpr const char* kLiveProgram = "dunmorel-live";
inline constexpr std::int64_t kLiveLeadFrames = 2048;  // silence ahead of the first block

struct LiveOptions {
  bool writeLog = true;             // output.csv in the working directory
  double seconds = 0.0;             // > 0: stop after this much input (status 0); else Ctrl-C
  // The level in dB SPL of the input's full scale (the calibration of the player and the
  // renderer); none: the model's own scale, no gain on the input.
  std::optional<double> fullScaleDb;
  std::string installedDataDir;     // empty: found from the executable's location
  std::FILE* console = stdout;
  std::FILE* errors = stderr;
};

// The end-to-end latency expected, in seconds, from the output device's reported latency and the
// converters' delays (in seconds).
double LiveExpectedLatency(double outputDevice, double converters);

// Runs until Ctrl-C (kInterruptedStatus after a clean stop), until `seconds` of input have been
// processed (0), or until a device fails (1). 1 also when no device can be opened or the
// processor cannot start, with one line saying why.
int LiveRun(const LiveOptions& options);
