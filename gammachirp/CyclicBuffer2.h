// Two-slot cyclic delay line with a shadow copy, and the second-order filter section built on it.
//
// After a write the read cursor names the slot just written; each read delivers one value and
// steps one slot back in time. With one write per sample, reads before the write of sample n
// deliver w[n-1], w[n-2]. Fixed size, embedded in the filter records; nothing here allocates.
#pragma once

#include <cstdint>

struct CyclicBuffer2 {
  double value0 = 0.0;
  double savedValue0 = 0.0;
  double value1 = 0.0;
  double savedValue1 = 0.0;
  std::int32_t readCursor = 0;   // 0 or 1
  std::int32_t savedReadCursor = 0;
  std::int32_t writeCursor = 0;  // 0 or 1
  std::int32_t savedWriteCursor = 0;
};

// Values and cursors to 0; the saved fields are left as they are.
void CB2initiate(CyclicBuffer2& cb);
void CB2read(CyclicBuffer2& cb, double* dest);
void CB2write(CyclicBuffer2& cb, double x);
void CB2save(CyclicBuffer2& cb);
void CB2reload(CyclicBuffer2& cb);

// One step of a second-order section with numerator (1, b1, b2) and denominator (1, a1, a2) in
// direct form II: w = x - a1 w[n-1] - a2 w[n-2], output b1 w[n-1] + w + b2 w[n-2].
inline double CB2section(CyclicBuffer2& cb, double x, double b1, double b2, double a1, double a2) {
  double w1;
  double w2;
  CB2read(cb, &w1);
  CB2read(cb, &w2);
  const double w = x - a1 * w1 - a2 * w2;
  CB2write(cb, w);
  return b1 * w1 + w + b2 * w2;
}

inline void CB2read(CyclicBuffer2& cb, double* dest) {
  *dest = cb.readCursor == 0 ? cb.value0 : cb.value1;
  cb.readCursor = cb.readCursor == 0 ? 1 : 0;
}

inline void CB2write(CyclicBuffer2& cb, double x) {
  cb.writeCursor = cb.writeCursor == 0 ? 1 : 0;
  if (cb.writeCursor == 0) {
    cb.value0 = x;
  } else {
    cb.value1 = x;
  }
  cb.readCursor = cb.writeCursor;
}
