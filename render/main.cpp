// dunmorel-render: runs the hearing-loss simulation over a whole file, as fast as the CPU
// allows, and writes the simulated sound aligned with the input (or, --as-played, exactly what
// the player would play). One process per file; run several in
// parallel for a corpus.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Interrupt.h"
#include "render/Render.h"

int main(int argc, char* argv[]) {
  RenderOptions options;
  const char* paths[2] = {nullptr, nullptr};
  int count = 0;
  bool usageError = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-log") == 0) {
      options.writeLog = false;
    } else if (std::strcmp(argv[i], "--as-played") == 0) {
      options.asPlayed = true;
    } else if (count < 2) {
      paths[count++] = argv[i];
    } else {
      usageError = true;
    }
  }
  if (usageError || count != 2) {
    std::fputs("usage: dunmorel-render [--no-log] [--as-played] IN OUT.wav\n"
               "  Processes IN with the settings of control.csv and the gain tables of the working\n"
               "  directory and writes the simulated sound to OUT.wav (32000 Hz mono 16-bit),\n"
               "  aligned with IN and as long as IN.\n"
               "  --as-played  write exactly what the player plays: whole blocks only, delayed by\n"
               "               the processing (32 ms)\n"
               "  --no-log     do not write output.csv\n",
               stderr);
    return 2;
  }
  options.progress = isatty(STDERR_FILENO) != 0 && isatty(STDOUT_FILENO) != 0;
  InterruptInstallHandlers();
  return RenderFile(paths[0], paths[1], options);
}
