/*
 * Delay line read newest first: each write advances one slot and points the read cursor at it,
 * then successive reads step backwards through older values. Save and reload snapshot and restore
 * the values with both cursors, so a run can be repeated from the same state. Length 0 marks an
 * unusable record, on which reads give 0 and the other operations do nothing.
 */
#include "gammachirp/CyclicBuffer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

void CBmakeEmpty(CyclicBuffer& cb) {
  // Swapping with a temporary releases the memory, which clear() would keep.
  std::vector<double>().swap(cb.values);
  std::vector<double>().swap(cb.savedValues);
  cb.length = 0;
  cb.readCursor = 0;
  cb.writeCursor = 0;
  cb.savedReadCursor = 0;
  cb.savedWriteCursor = 0;
}

}  // namespace

void CBinitiate(CyclicBuffer& cb, std::int32_t length) {
  // Empty first, so that a failed allocation below leaves a record that cannot be used.
  CBmakeEmpty(cb);
  if (length < 1) {
    std::fprintf(stderr, "CBinitiate: a delay line needs at least one slot (length %d)\n",
                 static_cast<int>(length));
    return;
  }
  const auto n = static_cast<std::size_t>(length);
  // Both arrays exist before the record changes, so a throw here leaves it empty.
  std::vector<double> values(n, 0.0);
  std::vector<double> savedValues(n, 0.0);
  cb.values = std::move(values);
  cb.savedValues = std::move(savedValues);
  cb.length = length;
}

void CBread(CyclicBuffer& cb, double* dest) {
  if (cb.length == 0) {
    *dest = 0.0;
    return;
  }
  *dest = cb.values[static_cast<std::size_t>(cb.readCursor)];
  cb.readCursor = cb.readCursor == 0 ? cb.length - 1 : cb.readCursor - 1;
}

void CBwrite(CyclicBuffer& cb, double x) {
  if (cb.length == 0) {
    return;
  }
  cb.writeCursor = cb.writeCursor == cb.length - 1 ? 0 : cb.writeCursor + 1;
  cb.values[static_cast<std::size_t>(cb.writeCursor)] = x;
  // With length 3, writing a, b, c fills slots 1, 2, 0; reads then give c, b, a, and c again.
  cb.readCursor = cb.writeCursor;
}

void CBsave(CyclicBuffer& cb) {
  if (cb.length == 0) {
    return;
  }
  std::copy(cb.values.begin(), cb.values.end(), cb.savedValues.begin());
  cb.savedReadCursor = cb.readCursor;
  cb.savedWriteCursor = cb.writeCursor;
}

void CBreload(CyclicBuffer& cb) {
  if (cb.length == 0) {
    return;
  }
  std::copy(cb.savedValues.begin(), cb.savedValues.end(), cb.values.begin());
  cb.readCursor = cb.savedReadCursor;
  cb.writeCursor = cb.savedWriteCursor;
}

void CBdestroy(CyclicBuffer& cb) {
  // Only the arrays go; the length drops to 0 with them so that the record reads as empty.
  std::vector<double>().swap(cb.values);
  std::vector<double>().swap(cb.savedValues);
  cb.length = 0;
}
