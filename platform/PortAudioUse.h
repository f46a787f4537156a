// PortAudio, shared by the parts of the audio layer that open devices (the output queue's device
// writer, live capture and playback): initialised once for all users in the process, and the
// rule by which DUNMOREL_DEVICE and DUNMOREL_INPUT_DEVICE name a device. Private to platform/.
#pragma once

#include <string>

// Initialises PortAudio for one more user (its probing chatter kept off the console); false with
// the reason when the audio system does not start.
bool PortAudioAcquire(std::string& reason);
// One user less; the last one terminates PortAudio.
void PortAudioRelease();
// True when `part` occurs in `name`, ignoring case: how a device is named from the environment.
bool PortAudioNameContains(const std::string& name, const std::string& part);
