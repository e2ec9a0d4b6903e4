// Arithmetic of the lock ranges; the table is in lock_range.h.
#include "lock/lock_range.h"

namespace kes {
namespace {

// Start of the shadow region in half-lock placement with no lockOffset.
constexpr uint32_t kHalfLockBase = 0x40000000u;
// The whole-file range in normal placement with no lockOffset.
constexpr uint32_t kWholeFileLength = 0x7FFFFFFFu;

// How far half-lock placement moves a range up: ceil(d / 2), or the fixed
// base when d is 0; nothing in normal placement.
uint32_t Shift(LockPlacement p) {
  if (!p.half) return 0;
  if (p.lock_offset == 0) return kHalfLockBase;
  return p.lock_offset - p.lock_offset / 2;
}

}  // namespace

LockRange WholeFileLockRange(LockPlacement p) {
  if (!p.half) return {0, p.lock_offset == 0 ? kWholeFileLength : p.lock_offset};
  if (p.lock_offset == 0) return {kHalfLockBase, kHalfLockBase};
  return {Shift(p), (p.lock_offset - 1) / 2};
}

LockRange HeaderLockRange(LockPlacement p, uint32_t header_length) {
  return {Shift(p), header_length};
}

Rc RecordLockRange(LockPlacement p, uint32_t header_length, uint32_t record_length, uint32_t first,
                   uint32_t count, LockRange* out) {
  if (first == 0) return DBE_SIZE_LIMIT;
  const uint64_t start = uint64_t{Shift(p)} + header_length + (uint64_t{first} - 1) * record_length;
  const uint64_t length = uint64_t{count} * record_length;
  if (start + length > uint64_t{UINT32_MAX} + 1) return DBE_SIZE_LIMIT;
  *out = {static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
  return 0;
}

}  // namespace kes
