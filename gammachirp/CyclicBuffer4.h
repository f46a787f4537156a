// Four-slot cyclic delay line with a shadow copy, and the fourth-order all-pole step built on it.
// Same cursor rules as CyclicBuffer2: reads before the write of sample n deliver y[n-1] ..
// y[n-4]. Fixed size, embedded in the filter records; nothing here allocates.
#pragma once

#include <array>
#include <cstdint>

struct CyclicBuffer4 {
  std::array<double, 4> values{};
  std::int32_t readCursor = 0;   // 0..3
  std::int32_t writeCursor = 0;  // 0..3
  std::array<double, 4> savedValues{};
  std::int32_t savedReadCursor = 0;
  std::int32_t savedWriteCursor = 0;
};

// Values and cursors to 0; the saved fields are left as they are.
void CB4initiate(CyclicBuffer4& cb);
void CB4read(CyclicBuffer4& cb, double* dest);
void CB4write(CyclicBuffer4& cb, double x);
void CB4save(CyclicBuffer4& cb);
void CB4reload(CyclicBuffer4& cb);

inline void CB4read(CyclicBuffer4& cb, double* dest) {
  *dest = cb.values[static_cast<std::size_t>(cb.readCursor)];
  cb.readCursor = cb.readCursor == 0 ? 3 : cb.readCursor - 1;
}

inline void CB4write(CyclicBuffer4& cb, double x) {
  cb.writeCursor = cb.writeCursor == 3 ? 0 : cb.writeCursor + 1;
  cb.values[static_cast<std::size_t>(cb.writeCursor)] = x;
  cb.readCursor = cb.writeCursor;
}

// One all-pole step of order four with coefficients a = (a1..a4):
// y = u - a1 y[n-1] - a2 y[n-2] - a3 y[n-3] - a4 y[n-4], the terms subtracted in that order.
// Writes y and returns it; *yOld4 receives y[n-4], which the gammachirp filter remodulates.
inline double CB4allPoleStep(CyclicBuffer4& cb, double u, const std::array<double, 4>& a,
                             double* yOld4) {
  double y1;
  double y2;
  double y3;
  double y4;
  CB4read(cb, &y1);
  CB4read(cb, &y2);
  CB4read(cb, &y3);
  CB4read(cb, &y4);
  const double y = u - a[0] * y1 - a[1] * y2 - a[2] * y3 - a[3] * y4;
  CB4write(cb, y);
  *yOld4 = y4;
  return y;
}
