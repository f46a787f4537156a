// The block engine: the one place that decides which samples reach the processor, in which
// block, and what comes out. Every program runs its blocks through it: the player (blocks asked
// for by the output queue as buffers come back), the renderer (a whole file as fast as the CPU
// allows), the tests' stand-in player, and any caller that holds samples in memory.
//
// Blocks are CNUMSAMPLESINBUFFER frames (2048, 64 ms at 32000 Hz) of `channels` interleaved
// signed 16-bit samples. What runs on a block is the caller's EngineProcessFn (ProcProcess
// through EngineProcessorBlock for one ear; a function that splits the frames for two
// processors; the stand-in player's log only); it processes the block in place.
//
// Two ways in, with the same block order:
//
//   Pull (the player): EngineRunBlock(engine, buffer) reads the next frames from the engine's
//   EngineReadFn into a buffer the caller owns, processes it and says whether to play it. The
//   player calls it to prime each of its kEngineBuffers buffers and again for each buffer that
//   comes back. A short read leaves the rest of the buffer as it was (the block that buffer held
//   before) and is processed with it; it ends the stream and is not played; the position stays,
//   so every later call processes the final frames again, once per buffer still in circulation.
//
//   Push (the renderer, a scripting module, live input): EnginePush(engine, frames) takes
//   frames of any count, in pieces of any size; each completed block is processed and its
//   output, after `volume`, goes to the EngineWriteFn. EngineFinish ends the input. The
//   engine keeps kEngineBuffers rotating buffers of its own, so that the blocks reach the
//   processor as in the player. Pieces give exactly what the whole gives.
//     asPlayed: exactly the player's stream: the whole blocks; at the end the final short block
//       (possibly of 0 frames) is processed once, over what its buffer held three blocks
//       before, and not written.
//     aligned: the processed sound of every input sample, aligned with the input: the final
//       short block is padded with silence, silent blocks follow until the processing delay
//       (EngineDelayFrames) is flushed, the first EngineDelayFrames frames of the processed
//       stream are dropped, and exactly as many frames are written as were pushed.
//
// Units: frames (one sample per channel) for counts and positions; samples signed 16-bit.
// Allocation: EngineInitiate allocates the rotating buffers (std::bad_alloc propagates); no
// other call allocates. The callbacks may allocate as they like (they are the caller's).
// Threads: one engine is used by one thread at a time; the callbacks run on that thread, inside
// the call that needs them. Engines share nothing; CNUMSAMPLESINBUFFER must not change while
// one is alive.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/Globals.h"

inline constexpr int kEngineBuffers = 3;        // buffers in circulation, as in the player
inline constexpr float kEnginePlayVolume = 4.0F;  // linear gain on the way to the device

// The fixed processing delay, in frames: CNUMSAMPLESINBUFFER / 2 (1024 frames, 32 ms at
// 32000 Hz). The synthesis runs every channel's filter over the time-reversed analysis output,
// which cancels the phase (and so the delay) of the gammachirp filters, and adds the result into
// the output half a block late. The compensation filters between the two passes add almost
// nothing: a click's largest output sample lands on the click's own position once this delay
// is removed (tests/render).
std::int64_t EngineDelayFrames();

// Processes one block in place: CNUMSAMPLESINBUFFER frames of the engine's channels.
using EngineProcessFn = void (*)(void* user, std::span<std::int16_t> block);

// Reads up to dest.size() / channels frames starting at frame `startFrame` into dest; sets
// *frames to the count read (fewer only at the end of the stream) and leaves the rest of dest
// as it was. Returns 0, or non-zero for a read error.
using EngineReadFn = int (*)(void* user, std::int64_t startFrame, std::span<std::int16_t> dest,
                             std::uint32_t* frames);

// Takes interleaved output frames (frames.size() / channels of them). Returns 0, or non-zero
// when they could not be written; the engine then stops and returns that value.
using EngineWriteFn = int (*)(void* user, std::span<const std::int16_t> frames);

enum class EngineOrder { asPlayed, aligned };

// What EngineRunBlock found.
enum class EngineVerdict {
  play,   // a whole block: play it; the position has moved on
  end,    // a short read, the end of the stream: processed, not to be played
  error,  // the read failed: processed, not to be played; the position stays
};

struct EngineBlockResult {
  EngineVerdict verdict = EngineVerdict::error;
  std::uint32_t frames = 0;  // frames the read delivered
};

struct Engine {
  // Set before EngineInitiate.
  std::uint32_t channels = 1;
  EngineProcessFn process = nullptr;  // null: blocks pass unprocessed
  void* processUser = nullptr;
  EngineReadFn read = nullptr;        // pull only
  void* readUser = nullptr;
  EngineWriteFn write = nullptr;      // push only; null: the output is dropped
  void* writeUser = nullptr;
  EngineOrder order = EngineOrder::asPlayed;  // push only
  float volume = kEnginePlayVolume;   // push: gain of the written output; pull: the gain the
                                      // player's queue applies, used here only to count clipping

  // State.
  std::int64_t position = 0;     // pull: next frame to read; push: frames pushed
  std::int64_t processed = 0;    // push: frames of processed output so far (whole blocks)
  std::int64_t written = 0;      // push: frames handed to `write`
  std::size_t current = 0;       // push: the rotating buffer being filled
  std::size_t filled = 0;        // push: frames in it
  bool finished = false;         // push: EngineFinish has run
  std::array<std::vector<std::int16_t>, kEngineBuffers> buffers;  // push: one block each
  std::vector<std::int16_t> scaled;  // push: one block after the volume
  // Samples that reach the device (pull: blocks to play) or the writer (push), and how many of
  // them the volume clipped (SampleClips): what the listener hears saturate. A sample the
  // processor's own output stage clipped is always among them.
  std::int64_t outputSamples = 0;
  std::int64_t clippedSamples = 0;
};

// Allocates the rotating buffers (zero-filled) and resets the state. Throws
// std::invalid_argument for 0 channels or more than 8.
void EngineInitiate(Engine& engine);

// Samples in one block: CNUMSAMPLESINBUFFER x channels.
std::size_t EngineBlockSamples(const Engine& engine);

// Pull: the next block into `block` (EngineBlockSamples samples, owned by the caller). The
// block reaches the processor whatever the read returned.
EngineBlockResult EngineRunBlock(Engine& engine, std::span<std::int16_t> block);

// Push: appends `frames` (interleaved; a whole number of frames) to the input. Returns 0, the
// write function's non-zero status, or -1 after EngineFinish or for a partial frame.
int EnginePush(Engine& engine, std::span<const std::int16_t> frames);

// Push: the end of the input (see the orders above). Returns 0, the write function's non-zero
// status, or -1 when called twice.
int EngineFinish(Engine& engine);

// An EngineProcessFn for one processor (user: a Processor*): ProcProcess, so control.csv is
// polled before every block.
void EngineProcessorBlock(void* user, std::span<std::int16_t> block);
