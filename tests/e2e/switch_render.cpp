// The reference for a settings change while playing: processes a 32000 Hz mono 16-bit WAV in
// the player's block order with the settings of one control file up to a given block and of
// another from that block on, and logs every block to output.csv in the working directory, as
// the player does. A player whose control.csv changed between two blocks must have logged
// exactly this.
//
// usage: dunmorel-switch-render IN.wav BLOCK BEFORE.csv AFTER.csv
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/DataFiles.h"
#include "engine/Engine.h"
#include "processor/CSVio.h"
#include "processor/Processor.h"

namespace {

struct Switch {
  Processor* proc = nullptr;
  Settings before;
  Settings after;
  long long at = 0;      // the first block run with `after`
  long long block = 0;   // blocks processed so far
};

void processBlock(void* user, std::span<std::int16_t> samples) {
  auto& s = *static_cast<Switch*>(user);
  ProcProcessWith(*s.proc, s.block++ < s.at ? s.before : s.after, samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: dunmorel-switch-render IN.wav BLOCK BEFORE.csv AFTER.csv\n", stderr);
    return 2;
  }
  SF_INFO info{};
  SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
  if (in == nullptr || info.samplerate != 32000 || info.channels != 1) {
    std::fprintf(stderr, "dunmorel-switch-render: %s: not a 32000 Hz mono file\n", argv[1]);
    return 1;
  }
  std::vector<std::int16_t> input(static_cast<std::size_t>(info.frames));
  sf_readf_short(in, input.data(), info.frames);
  sf_close(in);

  CNUMSAMPLESINBUFFER = kBlockSamples;
  CTS = 1.0 / kSampleRate;
  Switch s;
  s.at = std::atoll(argv[2]);
  for (const char* path : {argv[3], argv[4]}) {
    if (std::FILE* f = std::fopen(path, "r"); f != nullptr) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "dunmorel-switch-render: %s: cannot be read\n", path);
      return 1;
    }
  }
  CSVreadInt(argv[3], s.before);
  CSVreadInt(argv[4], s.after);
  auto proc = std::make_unique<Processor>();
  proc->installedDataDir = EngineInstalledDataDir();
  proc->readControlFile = false;
  ProcInitiate(*proc);
  s.proc = proc.get();

  Engine engine;
  engine.process = processBlock;
  engine.processUser = &s;
  engine.order = EngineOrder::asPlayed;
  EngineInitiate(engine);
  const int status = EnginePush(engine, input) != 0 || EngineFinish(engine) != 0;
  ProcDestroy(*proc);
  return status;
}
