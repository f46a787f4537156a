// The per-block steps allocate nothing, whatever stands at control.csv and whatever it says:
// polling it (and raising what it noticed) and running the block. The global operator new of
// this program counts calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "processor/Processor.h"
#include "support/ScopedWorkDir.h"
#include "support/SimulatorFiles.h"

namespace {
std::atomic<long> gNewCalls{0};
}  // namespace

void* operator new(std::size_t size) {
  ++gNewCalls;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Kept out of line: inlined into a caller, GCC would see free() applied to what operator new
// returned and warn about a mismatch that the replacement pair does not have.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string Control(const std::string& lr, const std::string& first) {
  std::string t = "LR = " + lr + "\nRFS = 0\n100 Hz = " + first + "\n";
  for (int i = 1; i < 25; ++i) t += "x Hz = 20\n";
  return t;
}

TEST(PollAllocation, NoStepOfABlockAllocates) {
  CNUMSAMPLESINBUFFER = 2048;
  CTS = 1.0 / 32000.0;
  ScopedWorkDir dir;
  WriteUnitGainTables();
  // Not on the heap: the record is over-aligned, and only the plain operator new is counted.
  static Processor record;
  Processor* proc = &record;
  ProcInitiate(*proc);
  std::string utf16;
  for (const char c : Control("1", "20")) utf16 += std::string{c, '\0'};
  const std::vector<std::pair<const char*, std::string>> steps = {
      {"plain", Control("1", "20")},
      {"word", Control("on", "20")},
      {"exponent", Control("1", "4e1")},
      {"inaudible", Control("0", "20")},
      {"UTF-16", utf16},
      {"CR only", "LR = 1\rRFS = 1\r"},
      {"too large", std::string(20000, 'x')},
      {"directory", ""},
      {"absent", "-"},
      {"plain again", Control("1", "20")},
  };
  std::vector<std::int16_t> block(2048, 500);
  for (const auto& [name, text] : steps) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all("control.csv");
    if (text.empty()) {
      std::filesystem::create_directory("control.csv");
    } else if (text != "-") {
      WriteWholeFile("control.csv", text);
    }
    const long before = gNewCalls.load();
    ProcPollControl(*proc);
    ProcProcessWith(*proc, proc->settings, block);
    const std::size_t told = ProcPendingEvents(*proc).size();
    EXPECT_EQ(gNewCalls.load() - before, 0);
    if (told > 0) {
      // The counter sees what does allocate: putting a told thing into words, which only
      // happens when there is something to tell.
      const long wordsBefore = gNewCalls.load();
      const std::string words = ProcEventText(*proc, ProcPendingEvents(*proc)[0]);
      EXPECT_GT(gNewCalls.load() - wordsBefore, 0) << words;
    }
    ProcClearEvents(*proc);
  }
  ProcDestroy(*proc);
}

}  // namespace
