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
  if (const char* device = std::getenv("DUNMOREL_DEVICE"); device != nullptr && std::strcmp(device, "list") == 0) {
    const std::vector<std::string> names = OutputQueueListDevices();
    if (names.empty()) {
      std::puts("No audio output device found.");
    }
    for (const std::string& name : names) {
      std::puts(name.c_str());
    }
    return 0;
  }
  InterruptInstallHandlers();
  return AudioInputRun(argv[1], 32000.0);
}
