// The audio libraries' noise: PortAudio, and the ALSA and JACK libraries it loads, print about a
// hundred lines of probing chatter on a machine without a sound card, and later messages of
// their own (an underrun noted by the ALSA pulse plugin, a JACK server that went away). None of
// it reaches the console unless DUNMOREL_VERBOSE is set to a non-empty value.
#pragma once

// True when DUNMOREL_VERBOSE asks to see the libraries' diagnostics.
bool LibraryNoiseVerbose();

// For the scope of one library call: file descriptor 2 goes to /dev/null (unless verbose).
// Not for the audio thread: it makes system calls.
struct LibraryNoiseQuiet {
  int saved = -1;
  LibraryNoiseQuiet();
  ~LibraryNoiseQuiet();
  LibraryNoiseQuiet(const LibraryNoiseQuiet&) = delete;
  LibraryNoiseQuiet& operator=(const LibraryNoiseQuiet&) = delete;
};

// Installs silent error handlers in the ALSA and JACK libraries when they are loaded (looked up
// at run time, so neither is needed at link time).
void LibraryNoiseSilenceHandlers();
