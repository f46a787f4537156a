// Output queue and run loop: the in-memory sink (order, volume, stop semantics), the run loop's
// timing and thread rules, and a real PortAudio queue playing into an ALSA file capture.
#include "platform/OutputQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Checks an audio output queue and its run loop, first against an in-memory sink and then through
// PortAudio into an ALSA file capture. A Feeder holds a test signal; priming copies its first
// blocks into queue buffers, and once the queue is started, each buffer handed back by the run
// loop goes through FeederCallback to FeederFill, which queues the next block or asks for a stop.
// The tests then compare what was played with the signal, scaled where a volume is set, and check
// callback counts, refusals and the thread the callbacks ran on. Order matters throughout: create,
// allocate, prime, start, run the loop, then dispose.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

AudioDataFormat MonoFormat() {
  AudioDataFormat format;
  format.sampleRate = 32000.0;
  format.channelsPerFrame = 1;
  format.bitsPerChannel = 16;
  format.bytesPerFrame = 2;
  return format;
}

// Plays a signal block by block the way the driver does: each callback refills the buffer with
// the next block and queues it; a short read stops the queue (not immediately) and the buffer
// leaves circulation.
struct Feeder {
  std::vector<std::int16_t> signal;
  std::uint32_t blockFrames = 256;
  // Index of the first sample not yet queued. It moves on by whole blocks and only after a
  // successful enqueue, so it cannot pass the end of the signal and the unsigned subtraction in
  // FeederFill cannot wrap.
  std::size_t next = 0;
  int callbacks = 0;
  int enqueueFailures = 0;
  bool enqueueAfterStop = false;   // try to queue the buffer after stopping (must fail)
  // The test sets this to its own thread before anything runs; FeederCallback compares against it
  // to catch callbacks made from an audio thread.
  std::thread::id loopThread;
  bool allOnLoopThread = true;
};

// Shared by priming and by the callback, so both follow the same rule: a full block is copied and
// queued, anything less asks for a stop. Returns true only if a block was queued.
bool FeederFill(Feeder& feeder, OutputQueue& queue, OutputQueueBuffer* buffer) {
  const std::size_t left = feeder.signal.size() - feeder.next;
  // The remainder is not padded and played: with 1380 samples and blocks of 256, five blocks are
  // queued and the last 100 samples are left out. A signal that is an exact multiple ends here
  // too, with 0 left.
  if (left < feeder.blockFrames) {
    OutputQueueStop(queue, false);
    if (feeder.enqueueAfterStop) {
      // Gives the buffer a valid size first, so that a refusal can only be due to the stop.
      buffer->audioDataByteSize = feeder.blockFrames * 2;
      if (OutputQueueEnqueueBuffer(queue, buffer) != 0) {
        ++feeder.enqueueFailures;
      }
    }
    return false;
  }
  auto* samples = static_cast<std::int16_t*>(buffer->audioData);
  std::copy_n(feeder.signal.begin() + static_cast<std::ptrdiff_t>(feeder.next), feeder.blockFrames, samples);
  buffer->audioDataByteSize = feeder.blockFrames * 2;
  // Returning before `next` moves keeps the refused block as the next one to send.
  if (OutputQueueEnqueueBuffer(queue, buffer) != 0) {
    ++feeder.enqueueFailures;
    return false;
  }
  feeder.next += feeder.blockFrames;
  return true;
}

void FeederCallback(void* userData, OutputQueue* queue, OutputQueueBuffer* buffer) {
  auto& feeder = *static_cast<Feeder*>(userData);
  ++feeder.callbacks;
  if (std::this_thread::get_id() != feeder.loopThread) {
    feeder.allOnLoopThread = false;
  }
  FeederFill(feeder, *queue, buffer);
}

// A signal whose every sample differs from its neighbours, so a dropped, repeated or reordered
// stretch shows.
std::vector<std::int16_t> Ramp(std::size_t frames) {
  std::vector<std::int16_t> signal(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Values climb by 7 from -12000 and fold back within -12000..12000. 7 and 24001 share no
    // factor, so the pattern repeats only after 24001 samples, far longer than a block. At a
    // volume of 4 the outer values saturate, so scaled playback covers clipped and unclipped
    // samples.
    signal[i] = static_cast<std::int16_t>(static_cast<int>(i * 7 % 24001) - 12000);
  }
  return signal;
}

std::vector<std::int16_t> Scaled(std::span<const std::int16_t> in, float volume) {
  std::vector<std::int16_t> out(in.size());
  OutputQueueScale(in, volume, out);
  return out;
}

// The queue is given pointers or references to the loop, sink and feeder, so these live beside it
// in the fixture and TearDown disposes of the queue before they are destroyed.
struct MemoryQueueTest : ::testing::Test {
  RunLoop loop;
  MemorySink sink;
  OutputQueue queue;
  Feeder feeder;
  std::vector<OutputQueueBuffer*> buffers;

  void SetUp() override {
    // With this set, the run times passed in the tests are upper limits: a run ends as soon as
    // there is nothing left to do.
    loop.returnWhenIdle = true;
    feeder.loopThread = std::this_thread::get_id();
    ASSERT_EQ(OutputQueueNewMemoryOutput(MonoFormat(), &FeederCallback, &feeder, loop, sink, queue), 0);
  }
  // Runs even if SetUp failed; disposing of a queue that was never created returns 0.
  void TearDown() override { OutputQueueDispose(queue); }

  // Allocates and primes `count` buffers, as the driver does before the start.
  void Prime(int count) {
    for (int i = 0; i < count; ++i) {
      OutputQueueBuffer* buffer = nullptr;
      ASSERT_EQ(OutputQueueAllocateBuffer(queue, feeder.blockFrames * 2, &buffer), 0);
      buffers.push_back(buffer);
      // A buffer that meets the end of the signal is allocated and kept in `buffers` but not
      // queued, so fewer than `count` may be in flight afterwards.
      FeederFill(feeder, queue, buffer);
    }
  }
};

TEST_F(MemoryQueueTest, PlaysEveryFullBlockInOrderThenStops) {
  // 5 full blocks and a short one: the short read stops the queue; the buffers still queued at
  // that moment play to the end and come back, re-reading the end and stopping again.
  feeder.signal = Ramp(5 * 256 + 100);
  Prime(3);
  ASSERT_EQ(OutputQueueStart(queue), 0);
  const auto start = Clock::now();
  RunLoopRunInMode(loop, 10.0);
  EXPECT_LT(SecondsSince(start), 2.0) << "an idle memory queue must return at once";

  const std::vector<std::int16_t> expected(feeder.signal.begin(), feeder.signal.begin() + 5 * 256);
  EXPECT_EQ(sink.samples, expected);
  EXPECT_EQ(sink.buffersPlayed, 5);
  // Three blocks are primed. The first two callbacks queue blocks 4 and 5, and the last three find
  // only 100 samples and ask for a stop, which makes one callback per played buffer.
  EXPECT_EQ(feeder.callbacks, 5);
  EXPECT_EQ(feeder.enqueueFailures, 0);
  EXPECT_TRUE(feeder.allOnLoopThread);
  EXPECT_TRUE(OutputQueueIsStopped(queue));
  EXPECT_EQ(OutputQueueBuffersInFlight(queue), 0);
}

TEST_F(MemoryQueueTest, NothingPlaysBeforeTheStart) {
  feeder.signal = Ramp(4 * 256);
  Prime(3);
  RunLoopRunInMode(loop, 0.0);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(feeder.callbacks, 0);
  // Primed buffers count as in flight from the moment they are queued, not from the start.
  EXPECT_EQ(OutputQueueBuffersInFlight(queue), 3);
}

TEST_F(MemoryQueueTest, QueuedBuffersStillPlayAndComeBackAfterAStopButNoneCanBeAdded) {
  // Two blocks and a short one: the third priming call stops the queue before the start, with
  // two buffers queued. Every callback then also tries to queue more, which must fail.
  feeder.signal = Ramp(2 * 256 + 10);
  feeder.enqueueAfterStop = true;
  Prime(3);
  EXPECT_EQ(feeder.enqueueFailures, 1);  // the priming call that met the end
  EXPECT_FALSE(OutputQueueIsStopped(queue)) << "a stop completes only after the queued buffers played";
  ASSERT_EQ(OutputQueueStart(queue), 0);
  RunLoopRunInMode(loop, 10.0);

  const std::vector<std::int16_t> expected(feeder.signal.begin(), feeder.signal.begin() + 2 * 256);
  EXPECT_EQ(sink.samples, expected);
  EXPECT_EQ(feeder.callbacks, 2);
  // One failure from priming plus one from each of the two callbacks.
  EXPECT_EQ(feeder.enqueueFailures, 3);
  EXPECT_TRUE(OutputQueueIsStopped(queue));
  // This buffer has been played and handed back and still carries a valid size of 512 bytes, so
  // only the finished stop can be the reason for the refusal.
  EXPECT_NE(OutputQueueEnqueueBuffer(queue, buffers[0]), 0);
  EXPECT_NE(OutputQueueStart(queue), 0) << "a stopped queue does not start again";
}

TEST_F(MemoryQueueTest, StopWithNothingQueuedBeforeTheStartStillLetsTheStartSucceed) {
  // Shorter than one block: every priming call meets the end, nothing is queued.
  feeder.signal = Ramp(100);
  Prime(3);
  // Priming has already asked for a stop three times. The start must still return 0, unlike a
  // start after the queue has played out and stopped.
  ASSERT_EQ(OutputQueueStart(queue), 0);
  RunLoopRunInMode(loop, 1.0);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(feeder.callbacks, 0);
  EXPECT_TRUE(OutputQueueIsStopped(queue));
}

TEST_F(MemoryQueueTest, ImmediateStopDropsQueuedBuffersWithoutCallbacks) {
  feeder.signal = Ramp(10 * 256);
  Prime(3);
  ASSERT_EQ(OutputQueueStart(queue), 0);
  // No loop run happens between start and stop, so the three primed buffers are still waiting and
  // must be dropped, not played or handed back.
  ASSERT_EQ(OutputQueueStop(queue, true), 0);
  EXPECT_TRUE(OutputQueueIsStopped(queue));
  RunLoopRunInMode(loop, 1.0);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(feeder.callbacks, 0);
  EXPECT_EQ(OutputQueueBuffersInFlight(queue), 0);
}

TEST_F(MemoryQueueTest, VolumeScalesWhatIsPlayedNotTheBuffer) {
  // Exactly three blocks: each callback finds 0 samples left and does not refill its buffer, so
  // the buffers still hold what priming wrote when they are compared below.
  feeder.signal = Ramp(3 * 256);
  ASSERT_EQ(OutputQueueSetVolume(queue, 4.0f), 0);
  Prime(3);
  ASSERT_EQ(OutputQueueStart(queue), 0);
  RunLoopRunInMode(loop, 10.0);
  // The ramp starts low enough for both outcomes: samples 0 to 544 are at or below -8192 and come
  // out as -32768, while sample 545 is -8185 and becomes -32740.
  EXPECT_EQ(sink.samples, Scaled(feeder.signal, 4.0f));
  for (int b = 0; b < 3; ++b) {
    const auto* samples = static_cast<const std::int16_t*>(buffers[b]->audioData);
    EXPECT_TRUE(std::equal(samples, samples + 256, feeder.signal.begin() + b * 256))
        << "buffer " << b << " was changed by the volume";
  }
  // Bad volumes are refused and leave the volume as it was.
  EXPECT_NE(OutputQueueSetVolume(queue, -1.0f), 0);
  EXPECT_NE(OutputQueueSetVolume(queue, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_NE(OutputQueueSetVolume(queue, std::numeric_limits<float>::infinity()), 0);
}

TEST_F(MemoryQueueTest, RefusesBuffersThatCannotBeQueued) {
  RunLoop otherLoop;
  MemorySink otherSink;
  OutputQueue other;
  ASSERT_EQ(OutputQueueNewMemoryOutput(MonoFormat(), &FeederCallback, &feeder, otherLoop, otherSink, other), 0);
  OutputQueueBuffer* foreign = nullptr;
  ASSERT_EQ(OutputQueueAllocateBuffer(other, 512, &foreign), 0);
  OutputQueueBuffer* own = nullptr;
  ASSERT_EQ(OutputQueueAllocateBuffer(queue, 512, &own), 0);
  // A new buffer must start as silence: 512 bytes are 256 samples.
  const auto* zeros = static_cast<const std::int16_t*>(own->audioData);
  EXPECT_TRUE(std::all_of(zeros, zeros + 256, [](std::int16_t s) { return s == 0; }));
  EXPECT_NE(OutputQueueAllocateBuffer(queue, 0, &own), 0);
  // Allocated again so that the cases below do not depend on what the refused call left in `own`.
  ASSERT_EQ(OutputQueueAllocateBuffer(queue, 512, &own), 0);

  struct Case {
    const char* what;
    OutputQueueBuffer* buffer;
    std::uint32_t bytes;
  };
  // Each row breaks one rule. The foreign buffer has a valid size, 514 bytes is a whole number of
  // frames but one frame beyond the allocation, and 511 fits the allocation but splits a 2-byte
  // frame.
  const Case cases[] = {
      {"another queue's buffer", foreign, 512},
      {"no buffer", nullptr, 512},
      {"zero bytes", own, 0},
      {"more bytes than allocated", own, 514},
      {"half a frame", own, 511},
  };
  for (const Case& c : cases) {
    if (c.buffer != nullptr) {
      c.buffer->audioDataByteSize = c.bytes;
    }
    EXPECT_NE(OutputQueueEnqueueBuffer(queue, c.buffer), 0) << c.what;
  }
  // The last case left 511 here; with a valid size the same buffer is accepted, which shows that
  // the refusals above did not spoil it.
  own->audioDataByteSize = 512;
  EXPECT_EQ(OutputQueueEnqueueBuffer(queue, own), 0);
  EXPECT_NE(OutputQueueEnqueueBuffer(queue, own), 0) << "a buffer already queued";
  EXPECT_EQ(OutputQueueBuffersInFlight(queue), 1);
}

TEST(OutputQueueCreate, RefusesFormatsItCannotPlay) {
  RunLoop loop;
  MemorySink sink;
  OutputQueue queue;
  Feeder feeder;
  AudioDataFormat floatFormat = MonoFormat();
  // The sizes are changed to agree with each other, so the refusal is for the sample type and not
  // for a frame size mismatch.
  floatFormat.isFloat = true;
  floatFormat.bitsPerChannel = 32;
  floatFormat.bytesPerFrame = 4;
  AudioDataFormat noRate = MonoFormat();
  noRate.sampleRate = 0.0;
  AudioDataFormat badFrame = MonoFormat();
  badFrame.bytesPerFrame = 3;
  for (const AudioDataFormat& format : {floatFormat, noRate, badFrame, AudioDataFormat{}}) {
    EXPECT_NE(OutputQueueNewMemoryOutput(format, &FeederCallback, &feeder, loop, sink, queue), 0);
    // The one queue object is reused for each format, so a refused creation must leave it empty.
    EXPECT_FALSE(queue.impl);
  }
  EXPECT_NE(OutputQueueNewMemoryOutput(MonoFormat(), nullptr, &feeder, loop, sink, queue), 0);
  // A queue that was never created: every call fails cleanly.
  OutputQueueBuffer* buffer = nullptr;
  EXPECT_NE(OutputQueueAllocateBuffer(queue, 512, &buffer), 0);
  EXPECT_NE(OutputQueueStart(queue), 0);
  // Disposal is the exception among these calls: with nothing to release it reports success.
  EXPECT_EQ(OutputQueueDispose(queue), 0);
}

// sample x volume in double, saturated, truncated toward zero. Values worked out by hand; the
// 0.7f and 3.3f rows are ones where a product in float would round to the next integer.
TEST(OutputQueueScaleSample, FollowsTheOneRule) {
  struct Case {
    std::int16_t sample;
    float volume;
    std::int16_t expected;
  };
  // The range is not symmetric: 8192 x 4 is 32768 and saturates to 32767, while -8192 x 4 is
  // exactly -32768. Truncation goes toward zero on both sides, so 12345 x 2.5 = 30862.5 gives
  // 30862 and its negative gives -30862. 32760 x 0.7f is about 22931.9996, which a float product
  // would round up to 22932.
  const Case cases[] = {
      {10000, 4.0f, 32767},     {-10000, 4.0f, -32768},   {8191, 4.0f, 32764},
      {8192, 4.0f, 32767},      {-8192, 4.0f, -32768},    {-8191, 4.0f, -32764},
      {-8193, 4.0f, -32768},    {32767, 1.0f, 32767},     {-32768, 1.0f, -32768},
      {3, 0.5f, 1},             {-3, 0.5f, -1},           {1, 0.5f, 0},
      {-1, 0.5f, 0},            {12345, 2.5f, 30862},     {-12345, 2.5f, -30862},
      {-32768, 0.0f, 0},        {1000, 0.1f, 100},        {-7, 0.1f, 0},
      {-32760, 0.7f, -22931},   {32760, 0.7f, 22931},     {-9920, 3.3f, -32735},
      {32767, 1.0e30f, 32767},  {-1, 1.0e30f, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputQueueScaleSample(c.sample, c.volume), c.expected)
        << c.sample << " x " << c.volume;
  }
  // Zero times infinity is NaN, so this and the next line both require NaN to come out as 0 rather
  // than reach an integer conversion.
  EXPECT_EQ(OutputQueueScaleSample(0, std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(OutputQueueScaleSample(5, std::numeric_limits<float>::quiet_NaN()), 0);

  const std::int16_t in[] = {10000, -10000, 3, -3};
  std::int16_t out[3] = {};
  OutputQueueScale(in, 4.0f, out);  // only as many as fit
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 12);
}

// A source that another thread gives work to.
struct ThreadedSource {
  // The only field both threads touch while the loop runs, hence atomic; the others are written on
  // the performing side alone.
  std::atomic<int> pending{0};
  int performed = 0;
  bool onLoopThread = true;
  std::thread::id loopThread;
};

bool ThreadedSourcePerform(void* context) {
  auto& source = *static_cast<ThreadedSource*>(context);
  // Takes the whole count and clears it in one step. A separate read and write could lose an
  // addition made between them.
  const int work = source.pending.exchange(0);
  if (work == 0) {
    return false;
  }
  // Adds the amount taken, not 1, because several signals may be served by one call.
  source.performed += work;
  if (std::this_thread::get_id() != source.loopThread) {
    source.onLoopThread = false;
  }
  return true;
}

TEST(RunLoop, ReturnsAtOnceWhenIdleAndAskedTo) {
  RunLoop loop;
  loop.returnWhenIdle = true;
  const auto start = Clock::now();
  RunLoopRunInMode(loop, 30.0);
  EXPECT_LT(SecondsSince(start), 1.0);
}

TEST(RunLoop, RunsItsFullTimeWhenNotIdleReturning) {
  RunLoop loop;
  for (double seconds : {0.2, 0.05}) {
    const auto start = Clock::now();
    RunLoopRunInMode(loop, seconds);
    const double took = SecondsSince(start);
    // The run may not end early, so the lower bound is exact; the upper one leaves a second for a
    // busy machine.
    EXPECT_GE(took, seconds);
    EXPECT_LT(took, seconds + 1.0);
  }
  // Durations that are not positive, NaN included, must return promptly instead of waiting.
  for (double seconds : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto start = Clock::now();
    RunLoopRunInMode(loop, seconds);
    EXPECT_LT(SecondsSince(start), 1.0) << seconds;
  }
}

TEST(RunLoop, WorkSignalledFromAnotherThreadRunsOnTheLoopThreadInsideTheRun) {
  RunLoop& loop = RunLoopGetCurrent();
  EXPECT_EQ(&loop, &RunLoopGetCurrent());
  ThreadedSource source;
  source.loopThread = std::this_thread::get_id();
  RunLoopAddSource(loop, RunLoopSource{&ThreadedSourcePerform, &source});

  std::thread other([&loop, &source] {
    for (int i = 0; i < 5; ++i) {
      // Five signals about 20 ms apart all fall early in the 0.5 s run, leaving most of it to show
      // that the loop goes on waiting after them.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      source.pending.fetch_add(1);
      RunLoopSignal(loop);
    }
  });
  const auto start = Clock::now();
  RunLoopRunInMode(loop, 0.5);
  const double took = SecondsSince(start);
  // The thread uses `source` and `loop` by reference, so it must finish before the source is
  // removed and its counts are read.
  other.join();
  RunLoopRemoveSource(loop, &source);

  EXPECT_EQ(source.performed, 5);
  EXPECT_TRUE(source.onLoopThread);
  EXPECT_GE(took, 0.5) << "signals must not end the run early";
  EXPECT_LT(took, 1.5);

  // Work signalled while no run is going is done by the next run.
  RunLoopAddSource(loop, RunLoopSource{&ThreadedSourcePerform, &source});
  source.pending = 1;
  RunLoopSignal(loop);
  loop.returnWhenIdle = true;
  RunLoopRunInMode(loop, 5.0);
  // This loop is the thread's shared one, which the device tests also obtain, so the setting must
  // be put back.
  loop.returnWhenIdle = false;
  RunLoopRemoveSource(loop, &source);
  EXPECT_EQ(source.performed, 6);
}

// A real PortAudio queue on ALSA, with a configuration (read instead of the system's) whose
// devices write what they are given into a file: byte-exact, not paced, no daemon.
class DeviceQueueTest : public ::testing::Test {
 protected:
  // Shared by the whole suite, because the configuration path has to stay the same once the audio
  // library has read it.
  static inline std::filesystem::path dir;

  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dunmorel-oq-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable storage, and
    // `pattern` then holds the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::ofstream conf(dir / "asound.conf");
    // The null slave discards the audio after the file plugin has recorded it, so no sound
    // hardware is needed. With truncation off, a later opening does not overwrite an existing
    // capture but gets a suffixed name, which is why Captured matches by prefix. The default
    // device converts to mono 16-bit at 32000 Hz, the format the tests queue.
    conf << "pcm.dunmorel_capture {\n"
            "  type file\n"
            "  slave.pcm { type null }\n"
            "  file \"" << (dir / "capture.raw").string() << "\"\n"
            "  format \"raw\"\n"
            "  truncate false\n"
            "  perm 0644\n"
            "}\n"
            "pcm.!default {\n"
            "  type plug\n"
            "  slave { pcm \"dunmorel_capture\" format S16_LE rate 32000 channels 1 }\n"
            "}\n";
    // Closing flushes the text, so the file is complete before ALSA reads it.
    conf.close();
    // Must be in place before PortAudio first starts in this process.
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    // A value inherited from the surrounding environment would otherwise choose the device for the
    // default case.
    unsetenv("DUNMOREL_DEVICE");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Runs also when an assertion leaves a test early, so a chosen device does not carry over into
  // the next test.
  void TearDown() override { unsetenv("DUNMOREL_DEVICE"); }

  // Every capture file the device wrote, in the order they were created, joined.
  static std::vector<std::int16_t> Captured() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("capture.raw", 0) == 0) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::int16_t> samples;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t n = bytes.size() / 2;
      const std::size_t old = samples.size();
      samples.resize(old + n);
      std::memcpy(samples.data() + old, bytes.data(), n * 2);
      // Removing each file after reading it means the next call returns only what was played
      // since.
      std::filesystem::remove(file);
    }
    return samples;
  }
};

TEST_F(DeviceQueueTest, ListsTheConfiguredDevices) {
  const std::vector<std::string> names = OutputQueueListDevices();
  EXPECT_NE(std::find(names.begin(), names.end(), "default"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "dunmorel_capture"), names.end());
}

TEST_F(DeviceQueueTest, NamedDeviceThatDoesNotExistFailsWithAReason) {
  setenv("DUNMOREL_DEVICE", "no-such-device", 1);
  RunLoop loop;
  OutputQueue queue;
  Feeder feeder;
  std::string reason;
  EXPECT_NE(OutputQueueNewOutput(MonoFormat(), &FeederCallback, &feeder, loop, queue, reason), 0);
  EXPECT_FALSE(queue.impl);
  EXPECT_NE(reason.find("no-such-device"), std::string::npos) << reason;
  // A source left behind by the failed creation would keep the loop calling into a queue that does
  // not exist.
  EXPECT_TRUE(loop.sources.empty());
}

TEST_F(DeviceQueueTest, PlaysEveryQueuedSampleScaledThenOnlySilence) {
  struct Case {
    const char* device;  // DUNMOREL_DEVICE, or null for the default device
    std::size_t frames;
  };
  // The first case leaves 700 samples over, the second ends exactly on a block. The second also
  // names the device by part of its name in other letter case, which must still find
  // dunmorel_capture.
  const Case cases[] = {{nullptr, 12 * 2048 + 700}, {"DUNMOREL_CAP", 3 * 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device ? c.device : "default");
    if (c.device != nullptr) {
      setenv("DUNMOREL_DEVICE", c.device, 1);
    }
    RunLoop& loop = RunLoopGetCurrent();
    Feeder feeder;
    feeder.blockFrames = 2048;
    feeder.loopThread = std::this_thread::get_id();
    feeder.signal = Ramp(c.frames);
    OutputQueue queue;
    std::string reason;
    ASSERT_EQ(OutputQueueNewOutput(MonoFormat(), &FeederCallback, &feeder, loop, queue, reason), 0) << reason;
    ASSERT_EQ(OutputQueueSetVolume(queue, 4.0f), 0);
    std::vector<OutputQueueBuffer*> buffers;
    for (int i = 0; i < 3; ++i) {
      OutputQueueBuffer* buffer = nullptr;
      ASSERT_EQ(OutputQueueAllocateBuffer(queue, 2048 * 2, &buffer), 0);
      FeederFill(feeder, queue, buffer);
    }
    ASSERT_EQ(OutputQueueStart(queue), 0);
    const auto start = Clock::now();
    // This loop does not return when idle, so it runs in 50 ms slices with a check after each. The
    // 20 s limit turns a queue that never stops into a failure instead of a hang.
    while (!OutputQueueIsStopped(queue) && SecondsSince(start) < 20.0) {
      RunLoopRunInMode(loop, 0.05);
    }
    ASSERT_TRUE(OutputQueueIsStopped(queue)) << "the queue never finished playing";
    RunLoopRunInMode(loop, 0.05);  // buffers handed back after the last check
    EXPECT_EQ(OutputQueueBuffersInFlight(queue), 0);
    // Disposed of before the capture is read, so playback is over when the files are collected and
    // removed.
    OutputQueueDispose(queue);

    // Integer division drops the short block: 25276 / 2048 x 2048 = 24576, that is 12 blocks and
    // so 12 callbacks.
    const std::size_t played = c.frames / 2048 * 2048;
    EXPECT_EQ(feeder.callbacks, static_cast<int>(played / 2048));
    EXPECT_TRUE(feeder.allOnLoopThread) << "a callback ran on the audio thread";

    const std::vector<std::int16_t> capture = Captured();
    // Uses the queue's own scaling function, whose rule the hand-worked table checks; this
    // comparison is about order and completeness.
    const std::vector<std::int16_t> expected =
        Scaled(std::span<const std::int16_t>(feeder.signal.data(), played), 4.0f);
    // Must be fatal: the comparison below reads this many samples from `capture`, and the tail
    // length would wrap if the capture were shorter.
    ASSERT_GE(capture.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), capture.begin()))
        << "the capture does not start with the scaled signal";
    const std::size_t tail = capture.size() - expected.size();
    EXPECT_GE(tail, 2048u) << "no drain silence after the last buffer";
    EXPECT_TRUE(std::all_of(capture.begin() + static_cast<std::ptrdiff_t>(expected.size()), capture.end(),
                            [](std::int16_t s) { return s == 0; }))
        << "something other than silence after the last buffer";
  }
}

}  // namespace
