// SortKeyEntries: the rebuild's default sort of one run of sort entries.
//
// A run is sorted in place in the key buffer, without recursion and without
// any memory beyond two entry-sized scratch copies (the pivot and the swap
// space) and a fixed stack of pending ranges. Entries are compared only
// through the index's sort-compare hook with the record-number switch on, so
// that under KEYFLAG_RECNO_ORDER no two entries compare equal. The rebuild
// (reindex.cc) calls it through reindexSortHook, which a caller may replace.
#include <cstring>

#include "keys/compare.h"
#include "reindex/reindex.h"

namespace kes {
namespace {

struct Range {
  int64_t lo;
  int64_t hi;
};

}  // namespace

uint32_t SortKeyEntries(IndexControlBlock* icb, void* entries, uint32_t count) {
  if (count <= 1) return 0;
  if (icb == nullptr || entries == nullptr) return DBE_NULL_POINTER;
  const uint32_t key_length = icb->header.keyLength;
  if (key_length == 0 || key_length > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  const size_t entry_size = key_length + 4;
  SortCompareHook compare =
      icb->sortCompareHook != nullptr ? icb->sortCompareHook : &DefaultSortCompare;
  auto* base = static_cast<uint8_t*>(entries);
  auto at = [&](int64_t i) { return base + static_cast<size_t>(i) * entry_size; };

  // A run that is already in strictly ascending order is left as it is.
  if ((icb->flags & INDEX_SORT_PRESORTED) == 0) {
    uint32_t i = 0;
    while (i + 1 < count && compare(icb, at(i), at(i + 1), nullptr, 1) < 0) ++i;
    if (i + 1 == count) return 0;
  }

  uint8_t pivot[kMaxEntrySize];
  uint8_t swap[kMaxEntrySize];
  Range stack[kSortStackRanges];
  uint32_t depth = 0;
  uint32_t deepest = 0;
  uint32_t rc = 0;
  Range cur{0, static_cast<int64_t>(count) - 1};
  for (;;) {
    if (cur.lo >= cur.hi) {
      if (depth == 0) break;
      cur = stack[--depth];
      continue;
    }
    const int64_t lo = cur.lo;
    const int64_t hi = cur.hi;
    std::memcpy(pivot, at((lo + hi) / 2), entry_size);
    int64_t i = lo;
    int64_t j = hi;
    do {
      // The bounds keep a comparison that contradicts itself from walking
      // off the range; a consistent one stops at the pivot anyway.
      while (i < hi && compare(icb, at(i), pivot, nullptr, 1) < 0) ++i;
      while (j > lo && compare(icb, at(j), pivot, nullptr, 1) > 0) --j;
      if (i <= j) {
        if (i != j) {
          std::memcpy(swap, at(i), entry_size);
          std::memcpy(at(i), at(j), entry_size);
          std::memcpy(at(j), swap, entry_size);
        }
        ++i;
        --j;
      }
    } while (i <= j);
    // The larger part waits on the stack and the smaller one goes on, so the
    // stack stays within log2(count) ranges.
    Range push{0, 0};
    bool has_push = false;
    if (j - lo < hi - i) {
      if (i < hi) push = {i, hi}, has_push = true;
      cur = {lo, j};
    } else {
      if (lo < j) push = {lo, j}, has_push = true;
      cur = {i, hi};
    }
    if (has_push) {
      if (depth + 1 > deepest) deepest = depth + 1;
      if (depth == kSortStackRanges) {
        rc = DBE_SORT_STACK_FULL;
        break;
      }
      stack[depth++] = push;
    }
  }
  const uint32_t statistic = deepest > 255 ? 255 : deepest;
  if (statistic > icb->currentKeyEnd) icb->currentKeyEnd = static_cast<uint8_t>(statistic);
  return rc;
}

}  // namespace kes
