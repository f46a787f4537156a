// Dunmorel: plays a sound file as a listener with the hearing loss configured in control.csv
// would hear it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/AudioInput.h"
#include "driver/PlayerHelp.h"
#include "platform/Interrupt.h"
#include "platform/OutputQueue.h"

int main(int argc, char* argv[]) {
  if (int status = 0; argc == 2 && PlayerPrintInfo(argv[1], stdout, stderr, status)) {
    return status;
  }
  if (argc != 2) {
    std::puts("\n\n To run the hearing loss simulator with file.wav as input, type:\n./Dunmorel file.wav\n");
    return 0;
  }
  // DUNMOREL_DEVICE=list shows the output devices that DUNMOREL_DEVICE can name, and plays nothing.
  // Each line: the index (DUNMOREL_DEVICE may give it), host API, channels, default rate, name.
  if (const char* device = std::getenv("DUNMOREL_DEVICE"); device != nullptr && std::strcmp(device, "list") == 0) {
    std::vector<OutputDeviceInfo> devices;
    std::string reason;
    if (OutputQueueListDevices(devices, reason) != 0) {
      std::fprintf(stderr, "Error: %s\n", reason.c_str());
      return 1;
    }
    if (devices.empty()) {
      std::puts("No audio output device found.");
    }
    for (const OutputDeviceInfo& d : devices) {
      std::puts(OutputDeviceInfoText(d).c_str());
    }
    return 0;
  }
  InterruptInstallHandlers();
  return AudioInputRun(argv[1], 32000.0);
}
