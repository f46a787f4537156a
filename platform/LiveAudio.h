// Live audio: a capture stream on an input device and a playback stream on an output device,
// for hearing a microphone through the simulation. Built on PortAudio's callback interface.
//
// Threads: each device's callback runs on PortAudio's audio thread and only copies samples: the
// capture callback appends what the device recorded to the capture ring, the playback callback
// takes what the device needs from the playback ring (single-producer single-consumer rings,
// platform/SampleRing.h). No lock, no allocation, no system call there. Everything else runs on
// the one processing thread: it reads the capture ring, processes, writes the playback ring.
//
// Faults are counted, never hidden: an overrun is input lost (the capture ring was full, or the
// device reported an input overflow), an underrun is silence played for want of samples (the
// playback ring ran dry after playback was armed, or the device reported an output underflow).
//
// Formats: interleaved signed 16-bit frames at each device's own rate and channel count: 32000
// Hz mono when the device can do it, else its default rate and at most two channels (the caller
// converts).
//
// Devices: DUNMOREL_INPUT_DEVICE, when set and not empty, selects the first input device whose
// name contains it (ignoring case), DUNMOREL_DEVICE likewise the output device; no match is a
// failure, not a fallback. Otherwise the default devices.
//
// Console: the layer prints nothing; failures come back as one-line reasons.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct LiveAudioSide {
  std::string device;         // the device's name
  double rate = 0.0;          // frames per second
  std::uint32_t channels = 0;
  double latencySeconds = 0;  // the device's own latency as PortAudio reports it for the stream
};

struct LiveAudioCounts {
  std::uint64_t overruns = 0;        // events
  std::uint64_t overrunFrames = 0;   // frames lost (device overflows count none: unknown)
  std::uint64_t underruns = 0;
  std::uint64_t underrunFrames = 0;  // frames of silence played in their place
};

struct LiveAudioImpl;
struct LiveAudioImplDeleter {
  void operator()(LiveAudioImpl* impl) const noexcept;
};
struct LiveAudio {
  std::unique_ptr<LiveAudioImpl, LiveAudioImplDeleter> impl;
  LiveAudioSide input;
  LiveAudioSide output;
};

// Opens both devices (not started): the input for `rate` Hz mono, the output for `rate` Hz with
// `outputChannels` (1, or 2 for two ears), where the devices can do that; else each at its own
// default rate and at most two channels. `captureSeconds` and `playbackSeconds` size the rings.
// Returns 0, or non-zero with a one-line reason: no input device, no output device, a name that
// matches none, a device that cannot be opened.
int LiveAudioOpen(LiveAudio& live, double rate, std::uint32_t outputChannels, double captureSeconds,
                  double playbackSeconds, std::string& reason);

// Starts playback (silence until armed, not counted as underruns), then capture. Non-zero with
// the reason when a stream does not start.
int LiveAudioStart(LiveAudio& live, std::string& reason);

// Processing thread. Takes up to dest.size() samples (whole frames) of captured input; returns
// the count of samples.
std::size_t LiveAudioRead(LiveAudio& live, std::span<std::int16_t> dest);
// Queues samples (whole output frames) for playback; what does not fit is dropped and counted
// as an overrun. Returns the count of samples queued.
std::size_t LiveAudioWrite(LiveAudio& live, std::span<const std::int16_t> samples);
// From now on the playback callback plays what is queued, and a ring that runs dry counts.
void LiveAudioArm(LiveAudio& live);
// Samples queued for playback and not yet taken by the device.
std::size_t LiveAudioQueued(const LiveAudio& live);

LiveAudioCounts LiveAudioGetCounts(const LiveAudio& live);

// False once either stream has stopped by itself (a device that went away).
bool LiveAudioRunning(const LiveAudio& live);

// Stops both streams at once and releases the devices. Safe to call twice or on a record never
// opened.
void LiveAudioClose(LiveAudio& live);

// Names of the input devices PortAudio offers, in its order (DUNMOREL_INPUT_DEVICE=list); empty
// when the audio system cannot start.
std::vector<std::string> LiveAudioListInputDevices();
