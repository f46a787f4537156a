/*
 * Resets the two-slot line and moves its slots and both cursors to and from the shadow fields
 * together, because a slot's age is known only from the cursors.
 */
#include "gammachirp/CyclicBuffer2.h"

void CB2initiate(CyclicBuffer2& cb) {
  cb.value0 = 0.0;
  cb.value1 = 0.0;
  cb.readCursor = 0;
  cb.writeCursor = 0;
}

void CB2save(CyclicBuffer2& cb) {
  cb.savedValue0 = cb.value0;
  cb.savedValue1 = cb.value1;
  cb.savedReadCursor = cb.readCursor;
  cb.savedWriteCursor = cb.writeCursor;
}

void CB2reload(CyclicBuffer2& cb) {
  cb.value0 = cb.savedValue0;
  cb.value1 = cb.savedValue1;
  cb.readCursor = cb.savedReadCursor;
  cb.writeCursor = cb.savedWriteCursor;
}
