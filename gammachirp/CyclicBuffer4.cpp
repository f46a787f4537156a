/*
 * Clears, saves and restores the four-slot line; a reload before the first save brings back the
 * zeros the shadow fields start with.
 */
#include "gammachirp/CyclicBuffer4.h"

void CB4initiate(CyclicBuffer4& cb) {
  cb.values.fill(0.0);
  cb.readCursor = 0;
  cb.writeCursor = 0;
}

void CB4save(CyclicBuffer4& cb) {
  cb.savedValues = cb.values;
  cb.savedReadCursor = cb.readCursor;
  cb.savedWriteCursor = cb.writeCursor;
}

void CB4reload(CyclicBuffer4& cb) {
  cb.values = cb.savedValues;
  cb.readCursor = cb.savedReadCursor;
  cb.writeCursor = cb.savedWriteCursor;
}
