// A single-producer single-consumer ring of 16-bit samples: how samples cross between an audio
// thread and the processing thread without a lock. One thread only writes, one only reads; each
// moves its own index and reads the other's, so neither ever waits, allocates or makes a system
// call. The capacity (a power of two) is fixed when the ring is made.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct SampleRing {
  std::unique_ptr<std::int16_t[]> data;
  std::size_t capacity = 0;  // samples; a power of two
  std::size_t mask = 0;
  // Counts of samples ever written and read; they only grow (wrapping is harmless: only their
  // difference is used). Each on its own cache line, so the two threads do not share one.
  alignas(64) std::atomic<std::size_t> writeCount{0};
  alignas(64) std::atomic<std::size_t> readCount{0};
};
static_assert(std::atomic<std::size_t>::is_always_lock_free, "the ring's indices must not take a lock");

// Allocates room for at least `samples` samples (rounded up to a power of two), empty.
inline void SampleRingInitiate(SampleRing& ring, std::size_t samples) {
  std::size_t capacity = 1;
  while (capacity < samples) {
    capacity <<= 1;
  }
  ring.data = std::make_unique<std::int16_t[]>(capacity);
  ring.capacity = capacity;
  ring.mask = capacity - 1;
  ring.writeCount.store(0, std::memory_order_relaxed);
  ring.readCount.store(0, std::memory_order_relaxed);
}

// Samples waiting to be read (exact on the reading thread, a lower bound elsewhere).
inline std::size_t SampleRingReadable(const SampleRing& ring) {
  return ring.writeCount.load(std::memory_order_acquire) - ring.readCount.load(std::memory_order_acquire);
}

// Room for samples (exact on the writing thread, a lower bound elsewhere).
inline std::size_t SampleRingWritable(const SampleRing& ring) {
  return ring.capacity - SampleRingReadable(ring);
}

// Writer only: appends as many of `samples` as there is room for; returns how many.
inline std::size_t SampleRingWrite(SampleRing& ring, std::span<const std::int16_t> samples) {
  const std::size_t w = ring.writeCount.load(std::memory_order_relaxed);
  const std::size_t r = ring.readCount.load(std::memory_order_acquire);
  const std::size_t n = std::min(samples.size(), ring.capacity - (w - r));
  const std::size_t at = w & ring.mask;
  const std::size_t first = std::min(n, ring.capacity - at);
  std::copy_n(samples.data(), first, ring.data.get() + at);
  std::copy_n(samples.data() + first, n - first, ring.data.get());
  ring.writeCount.store(w + n, std::memory_order_release);
  return n;
}

// Reader only: takes up to dest.size() samples, oldest first; returns how many.
inline std::size_t SampleRingRead(SampleRing& ring, std::span<std::int16_t> dest) {
  const std::size_t r = ring.readCount.load(std::memory_order_relaxed);
  const std::size_t w = ring.writeCount.load(std::memory_order_acquire);
  const std::size_t n = std::min(dest.size(), w - r);
  const std::size_t at = r & ring.mask;
  const std::size_t first = std::min(n, ring.capacity - at);
  std::copy_n(ring.data.get() + at, first, dest.data());
  std::copy_n(ring.data.get(), n - first, dest.data() + first);
  ring.readCount.store(r + n, std::memory_order_release);
  return n;
}
