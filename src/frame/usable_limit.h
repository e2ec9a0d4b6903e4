// The usable limit below the lock area.
//
// A file that takes byte-range locks keeps the top of its 32-bit offset
// range for them: the locks lie at and above the control block's lockOffset
// L (halved when the block's half-lock flag is set), and a reserve R below
// that stays free too. Records, memo blocks and index nodes may only start,
// and memo data may only lie, below
//
//   U = L' - R   where L' = L, or L / 2 with the half-lock flag,
//
// and nowhere when R >= L' (the setting leaves no room). L = 0 means the file
// has no lock area; the 32-bit limit of the formats still applies. The data
// and index layers take R from VAR_SIZE_RESERVE; a memo file keeps one block
// (R = memoBlockSize) below L and never halves it.
#ifndef KESDB_SRC_FRAME_USABLE_LIMIT_H_
#define KESDB_SRC_FRAME_USABLE_LIMIT_H_

#include <cstdint>

namespace kes {

// The first offset beyond what 32-bit file formats can address.
inline constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

// The first unusable offset: every offset at or above it is refused (the
// callers answer DBE_SIZE_LIMIT).
constexpr uint64_t UsableLimit(uint32_t lock_offset, bool half, uint32_t reserve) {
  if (lock_offset == 0) return kOffsetLimit;
  const uint32_t bound = half ? lock_offset / 2 : lock_offset;
  return bound > reserve ? bound - reserve : 0;
}

static_assert(UsableLimit(0, false, 100) == kOffsetLimit);
static_assert(UsableLimit(8192, false, 6143) == 2049);
static_assert(UsableLimit(4096, true, 0) == 2048);
static_assert(UsableLimit(100, false, 512) == 0);

}  // namespace kes

#endif  // KESDB_SRC_FRAME_USABLE_LIMIT_H_
