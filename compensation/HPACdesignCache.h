// Remembered compensation-filter designs, so that going back to a hearing loss a channel had
// before costs a copy instead of 121 designs (each with exp, pow and cos calls).
//
// An entry is keyed on everything the design is computed from: for the signal-path tables the
// channel's peak frequency and sampling period, the loss and the RFS setting handed to the
// bandwidth model; for the level-estimation filter its centre, sampling period, loss and RFS.
// Whatever rule decides when a channel is redesigned, a remembered design is used only where
// the same computation would give it again, so its values are identical to a fresh design.
//
// Allocation: HPACdesignCacheInitiate allocates all entries; nothing else allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/DefaultInitAllocator.h"
#include "compensation/HPAC.h"

inline constexpr std::size_t kHPACcachedDesigns = 4;  // per channel and filter

struct HPACdesignKey {
  double f = 0.0;   // fp (signal path) or fLev (level estimation), Hz
  double ts = 0.0;  // decTs, s
  std::int32_t hl = 0;
  std::int32_t rfs = 0;
  bool operator==(const HPACdesignKey&) const = default;
};

struct HPACsignalDesign {
  bool valid = false;
  std::uint64_t lastUse = 0;
  HPACdesignKey key;
  // As in HPAC, in HPACdesignCache::storage; uninitialised until the entry is first filled
  // (read only while valid).
  std::span<double> numTable;
  std::span<double> denTable;
  std::span<double> gainTable;
  std::uint64_t tablesStamp = 0;  // the record's HPAC::tablesStamp for these contents
};

struct HPAClevelDesign {
  bool valid = false;
  std::uint64_t lastUse = 0;
  HPACdesignKey key;
  double bwLev = 0.0;
  double gainLev = 0.0;
  std::array<double, 8> numLev{};
  std::array<double, 8> denLev{};
};

// The remembered designs of one channel, the least recently used one replaced first.
struct HPACdesignCache {
  std::uint64_t clock = 0;
  std::array<HPACsignalDesign, kHPACcachedDesigns> signal{};
  std::array<HPAClevelDesign, kHPACcachedDesigns> level{};
  // The signal entries' tables, one allocation for all (a heap block per table touched a page
  // more at start, each a fault). Moving the cache keeps the entries' tables valid; a copy
  // would share them, so there is none.
  UninitialisedVector<double> storage;
  // The record's signal-path tables, when designed by the last change of loss and not copied
  // since: their key and the stamp they had. They are remembered when they are replaced, not
  // when made, so a run whose losses never change copies nothing into the cache (and touches
  // none of its pages); tables with another stamp by then (changed outside the cache) are not.
  bool heldPending = false;
  HPACdesignKey heldKey;
  std::uint64_t heldStamp = 0;

  HPACdesignCache() = default;
  HPACdesignCache(const HPACdesignCache&) = delete;
  HPACdesignCache& operator=(const HPACdesignCache&) = delete;
  HPACdesignCache(HPACdesignCache&&) noexcept = default;
  HPACdesignCache& operator=(HPACdesignCache&&) noexcept = default;
  ~HPACdesignCache() = default;
};

// Allocates the entries' tables and marks them empty. Allocates.
void HPACdesignCacheInitiate(HPACdesignCache& cache);

// HPACsetHL(hpac, hl, hlLev, rfs) with the same effect on the record, taking remembered designs
// where they exist and remembering new ones. No allocation.
void HPACsetHLcached(HPAC& hpac, HPACdesignCache& cache, std::int32_t hl, std::int32_t hlLev,
                     std::int32_t rfs);
