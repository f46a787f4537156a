// Keeping the audio libraries' own diagnostics off the console.
#include "platform/LibraryNoise.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool envIsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Silent error handlers for the libraries PortAudio itself loads. Looked up at run time so the
// layer needs neither library at link time; later messages (an underrun noted by the ALSA pulse
// plugin, a JACK server that went away) stay off the console too.
extern "C" void SilentAlsaHandler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void SilentJackHandler(const char*) {}

}  // namespace

bool LibraryNoiseVerbose() { return envIsSet("DUNMOREL_VERBOSE"); }

LibraryNoiseQuiet::LibraryNoiseQuiet() {
  if (LibraryNoiseVerbose()) {
    return;
  }
  std::fflush(stderr);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    return;
  }
  saved = dup(2);
  if (saved >= 0) {
    dup2(devNull, 2);
  }
  close(devNull);
}

LibraryNoiseQuiet::~LibraryNoiseQuiet() {
  if (saved >= 0) {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
}

void LibraryNoiseSilenceHandlers() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using AlsaSetHandler = int (*)(AlsaHandler);
  using JackHandler = void (*)(const char*);
  using JackSetHandler = void (*)(JackHandler);
  if (void* fn = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
    reinterpret_cast<AlsaSetHandler>(fn)(&SilentAlsaHandler);
  }
  if (void* fn = dlsym(RTLD_DEFAULT, "jack_set_error_function")) {
    reinterpret_cast<JackSetHandler>(fn)(&SilentJackHandler);
  }
  if (void* fn = dlsym(RTLD_DEFAULT, "jack_set_info_function")) {
    reinterpret_cast<JackSetHandler>(fn)(&SilentJackHandler);
  }
}
