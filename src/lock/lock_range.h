// The byte ranges of the engine's locks: a protocol between every program
// that shares the files, so they are kept exactly as below. Pure arithmetic;
// lock.cc takes and releases the ranges.
//
// d is the control block's lockOffset (0 = none given); H and R are the
// data file's headerLength and recordLength; all offsets are unsigned 32-bit.
//
//   LOCK                 NORMAL              HALF-LOCK, d != 0        HALF-LOCK, d = 0
//   whole file           (0, d), or          (ceil(d/2),              (0x40000000,
//   (index or data)      (0, 0x7FFFFFFF)      floor((d-1)/2))          0x40000000)
//                        when d = 0
//   data header          (0, H)              (ceil(d/2), H)           (0x40000000, H)
//   records r..r+n-1     (H + (r-1)*R, n*R)  shifted up by ceil(d/2)  shifted up by 0x40000000
//
// Normal placement locks the bytes of the data themselves; half-lock
// placement locks a shadow region above the data, at the data's own offset
// plus half the lockable range. (The usable file size below the lock area
// is the data and index layers' rule, not this file's.)
#ifndef KESDB_SRC_LOCK_LOCK_RANGE_H_
#define KESDB_SRC_LOCK_LOCK_RANGE_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

struct LockRange {
  uint32_t offset;
  uint32_t length;
  friend bool operator==(const LockRange&, const LockRange&) = default;
};

// Where the ranges lie: normal placement, or the shadow region of half-lock
// placement.
struct LockPlacement {
  uint32_t lock_offset;  // d
  bool half;
};

// The whole index file or the whole data file.
LockRange WholeFileLockRange(LockPlacement p);

// The data file header: its first headerLength bytes.
LockRange HeaderLockRange(LockPlacement p, uint32_t header_length);

// Records first .. first + count - 1 (first >= 1). DBE_SIZE_LIMIT when
// first is 0 or the range does not lie within 32-bit offsets; *out is then
// untouched.
Rc RecordLockRange(LockPlacement p, uint32_t header_length, uint32_t record_length, uint32_t first,
                   uint32_t count, LockRange* out);

}  // namespace kes

#endif  // KESDB_SRC_LOCK_LOCK_RANGE_H_
