/*
 * Brings a record to a new pair of losses by copying an earlier design with the same key, and
 * calls HPACsetHL only when no entry matches. The signal path is settled first, then the level
 * filter, each with its own entries but sharing the two searches below. Fresh signal tables stay
 * in the record and reach the cache only when the next loss replaces them, while a level design is
 * stored at once. HPACdesignCacheInitiate has to run first, because it gives the signal entries
 * their tables.
 */
#include "compensation/HPACdesignCache.h"

#include <algorithm>

#include "gammachirp/ComputeBw.h"

namespace {

template <class Entry>
Entry* HPACfind(std::array<Entry, kHPACcachedDesigns>& entries, const HPACdesignKey& key) {
  for (Entry& e : entries) {
    if (e.valid && e.key == key) {
      return &e;
    }
  }
  return nullptr;
}

// An unused entry is taken before a used one is given up. With all four valid and last used at 5,
// 3, 9 and 7, the second is returned; its old contents stay until the caller overwrites them.
template <class Entry>
Entry& HPACvictim(std::array<Entry, kHPACcachedDesigns>& entries) {
  Entry* oldest = &entries[0];
  for (Entry& e : entries) {
    if (!e.valid) {
      return e;
    }
    if (e.lastUse < oldest->lastUse) {
      oldest = &e;
    }
  }
  return *oldest;
}

// std::copy does not check the destination's length, so both directions of copying ask this first;
// on a mismatch the design is not remembered, or is computed again.
bool HPACtablesFit(const HPAC& hpac, const HPACsignalDesign& e) {
  return hpac.numTable.size() == e.numTable.size() && hpac.denTable.size() == e.denTable.size() &&
         hpac.gainTable.size() == e.gainTable.size();
}

}  // namespace

void HPACdesignCacheInitiate(HPACdesignCache& cache) {
  cache.clock = 0;
  cache.heldPending = false;
  constexpr auto kTable = static_cast<std::size_t>(kHPACtableSize);
  constexpr auto kGains = static_cast<std::size_t>(kNumLevels);
  constexpr std::size_t kEntry = 2 * kTable + kGains;
  // The spans below point into this block, so it must reach its full size before they are set and
  // must not be resized afterwards.
  cache.storage.resize(kEntry * kHPACcachedDesigns);
  double* at = cache.storage.data();
  for (HPACsignalDesign& e : cache.signal) {
    e.valid = false;
    e.numTable = std::span<double>(at, kTable);
    e.denTable = std::span<double>(at + kTable, kTable);
    e.gainTable = std::span<double>(at + 2 * kTable, kGains);
    at += kEntry;
  }
  for (HPAClevelDesign& e : cache.level) {
    e.valid = false;
  }
}

void HPACsetHLcached(HPAC& hpac, HPACdesignCache& cache, std::int32_t hl, std::int32_t hlLev,
                     std::int32_t rfs) {
  ++cache.clock;
  if (hpac.HL != hl) {
    const HPACdesignKey key{hpac.fp, hpac.decTs, hl, rfs};
    // A differing stamp means the tables changed since they were designed here, so heldKey no
    // longer describes them.
    const bool held = cache.heldPending && cache.heldStamp == hpac.tablesStamp;
    if (held && cache.heldKey == key) {
      // The record still holds this very design (a forced redesign with what it had).
      hpac.HL = hl;
    } else {
      if (held && HPACfind(cache.signal, cache.heldKey) == nullptr) {
        // The design the record holds, remembered as it is replaced.
        HPACsignalDesign& v = HPACvictim(cache.signal);
        if (HPACtablesFit(hpac, v)) {
          std::copy(hpac.numTable.begin(), hpac.numTable.end(), v.numTable.begin());
          std::copy(hpac.denTable.begin(), hpac.denTable.end(), v.denTable.begin());
          std::copy(hpac.gainTable.begin(), hpac.gainTable.end(), v.gainTable.begin());
          v.tablesStamp = hpac.tablesStamp;
          v.key = cache.heldKey;
          v.valid = true;
          v.lastUse = cache.clock;
        }
      }
      cache.heldPending = false;
      // Looked up only after the old design is stored, since the victim chosen there may be the
      // very entry this key would have found.
      HPACsignalDesign* e = HPACfind(cache.signal, key);
      if (e != nullptr && HPACtablesFit(hpac, *e)) {
        hpac.HL = hl;
        std::copy(e->numTable.begin(), e->numTable.end(), hpac.numTable.begin());
        std::copy(e->denTable.begin(), e->denTable.end(), hpac.denTable.begin());
        std::copy(e->gainTable.begin(), e->gainTable.end(), hpac.gainTable.begin());
        hpac.tablesStamp = e->tablesStamp;  // the contents that had this stamp, exactly
        e->lastUse = cache.clock;
      } else {
        HPACsetHL(hpac, hl, hpac.HLlev, rfs);  // the signal path only
        cache.heldPending = true;
        cache.heldKey = key;
        cache.heldStamp = hpac.tablesStamp;
      }
    }
  }
  if (hpac.HLlev != hlLev) {
    const HPACdesignKey key{hpac.fLev, hpac.decTs, hlLev, rfs};
    HPAClevelDesign* e = HPACfind(cache.level, key);
    if (e != nullptr) {
      hpac.HLlev = hlLev;
      hpac.bwLev = e->bwLev;
      hpac.gainLev = e->gainLev;
      hpac.numLev = e->numLev;
      hpac.denLev = e->denLev;
      e->lastUse = cache.clock;
    } else {
      HPACsetHL(hpac, hpac.HL, hlLev, rfs);  // the level-estimation filter only
      // Copied straight away, unlike the signal tables, so the level filter needs no held state.
      HPAClevelDesign& v = HPACvictim(cache.level);
      v.key = key;
      v.bwLev = hpac.bwLev;
      v.gainLev = hpac.gainLev;
      v.numLev = hpac.numLev;
      v.denLev = hpac.denLev;
      v.valid = true;
      v.lastUse = cache.clock;
    }
  }
}
