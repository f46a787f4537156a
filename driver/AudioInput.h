// The playback driver: opens a sound file, sets up the processor (or the two ears of
// engine/Ears.h, for a stereo file or per-ear control files, and then plays in stereo), and
// plays the file through an output queue with three buffers; the block engine
// (engine/Engine.h) fills and processes each buffer before it is played and decides the end of
// the file. All callbacks, and so all processing, run on the calling thread inside the run loop
// (the right ear may run on the ears' worker thread meanwhile).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/Ears.h"
#include "engine/Engine.h"
#include "platform/AudioFile.h"
#include "platform/Interrupt.h"
#include "platform/OutputQueue.h"
#include "platform/RunLoop.h"
#include "processor/Processor.h"

// The status line shown while playing on a terminal.
struct AudioInputStatus {
  bool enabled = false;        // stderr is a terminal
  bool shown = false;          // the line is on the screen now
  double lengthSeconds = 0.0;  // of the file
  double levelDb = -200.0;     // RMS of the last block played, dB of full scale
};

// The record every queue callback receives as its user data.
struct AudioInputState {
  AudioFile audioFile;
  AudioDataFormat dataFormat;      // the stream as read: 32000 Hz 16-bit, mono or stereo
  OutputQueue queue;
  std::array<OutputQueueBuffer*, kEngineBuffers> buffers{};
  Engine engine;                   // reads from audioFile, processes with `processor`
  bool running = false;
  bool readFailed = false;
  AudioInputStatus status;
  bool toldLogError = false;       // the line that output.csv cannot be written was printed         // a read failed: playback ends with what was queued
  const char* path = "";           // the file as named on the command line
  Processor* processor = nullptr;  // one ear
  Ears* ears = nullptr;            // or two
  std::FILE* console = stdout;     // where the run's messages go
  std::FILE* errors = stderr;      // where warnings noticed while playing go
};

// How a run is wired. The defaults are the real program: a PortAudio device, the thread's run
// loop, the data installed beside the executable, the console.
struct AudioInputOptions {
  MemorySink* sink = nullptr;      // non-null: play into this in-memory sink instead of a device
  RunLoop* loop = nullptr;         // null: the calling thread's run loop
  std::string installedDataDir;    // empty: found from the executable's location
  double sliceSeconds = 0.25;      // run-loop slice between checks of the running flag
  double playOutSeconds = 1.0;     // run-loop time after the end of the file
  std::FILE* console = stdout;     // the program's messages
  std::FILE* errors = stderr;      // extra diagnostic lines
  bool parallelEars = true;        // two ears: the right one on a thread of its own
};

// The environment variable that sets the full-scale calibration of the player (its command line
// is fixed): "full scale of the input = X dB SPL", see ProcFullScaleGain. Unset or empty: the
// model's own scale.
inline constexpr const char* kFullScaleVariable = "DUNMOREL_FULL_SCALE_DB";

// The environment variable that shares each block among N threads (Processor::threads; each
// ear's with two ears). Unset or empty: 1.
inline constexpr const char* kThreadsVariable = "DUNMOREL_THREADS";

// Plays `path` (the path as given). `sampleRate` sets CTS (the program passes 32000). Returns 0
// when the file played and closed; 1 when it could not be opened, playback did not start, or
// playback ended with no buffer left in circulation; kInterruptedStatus after Ctrl-C (see
// platform/Interrupt.h), once everything is torn down.
int AudioInputRun(const char* path, double sampleRate);
int AudioInputRunWith(const char* path, double sampleRate, const AudioInputOptions& options);

// The queue's callback: the engine reads the next block into `buffer` and processes it; the
// callback queues it, or at the end of the file stops the queue. Also called directly to prime
// the buffers.
void AudioCallback(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer);
