// Cyclic delay line of any length with a shadow copy: the general form of CyclicBuffer2 and
// CyclicBuffer4, following the same cursor rules.
//
// After a write the read cursor names the slot just written; each read delivers one value and
// steps one slot back in time, wrapping from slot 0 to slot length - 1. With one write per
// sample, k reads before the write of sample n deliver y[n-1] .. y[n-k]; reads before the first
// write deliver 0.
//
// Allocation: only CBinitiate allocates (the two arrays of `length` doubles); CBread, CBwrite,
// CBsave and CBreload never allocate. CBdestroy releases the two arrays.
//
// A record of length 0 is empty and unusable: it is what CBinitiate leaves when it fails (an
// allocation failure or a length below 1) and what CBdestroy leaves. On an empty record CBread
// delivers 0.0 and CBwrite, CBsave and CBreload do nothing.
#pragma once

#include <cstdint>
#include <vector>

struct CyclicBuffer {
  std::int32_t readCursor = 0;        // 0 .. length - 1
  std::int32_t writeCursor = 0;       // 0 .. length - 1
  std::int32_t length = 0;            // number of slots; 0 = empty, not usable
  std::int32_t savedReadCursor = 0;
  std::int32_t savedWriteCursor = 0;
  std::vector<double> values;         // length doubles
  std::vector<double> savedValues;    // length doubles
};

// length: number of slots, at least 1. Allocates both arrays zero-filled and sets every cursor,
// saved ones included, to 0. Any earlier arrays of the record are released first.
// If an array cannot be allocated, std::bad_alloc propagates and the record is left empty
// (length 0). A length below 1 prints one line on stderr and leaves the record empty.
void CBinitiate(CyclicBuffer& cb, std::int32_t length);

// Delivers the value at the read cursor into *dest, then steps the read cursor back one slot.
void CBread(CyclicBuffer& cb, double* dest);

// Advances the write cursor one slot, stores x there and sets the read cursor to it.
void CBwrite(CyclicBuffer& cb, double x);

// Copy all values and both cursors to the shadow copy, and back.
void CBsave(CyclicBuffer& cb);
void CBreload(CyclicBuffer& cb);

// Releases both arrays and marks the record empty (length 0); the cursors are left as they are.
// The record itself is the caller's.
void CBdestroy(CyclicBuffer& cb);
