// SortKeyEntries: the rebuild's default sort of one run of sort entries.
//
// A run is sorted in place in the key buffer, without recursion and without
// any memory beyond two entry-sized scratch copies (the pivot and the swap
// space) and a fixed stack of pending ranges. Entries are compared only
// through the index's sort-compare hook with the record-number switch on, so
// that under KEYFLAG_RECNO_ORDER no two entries compare equal. The rebuild
// (reindex.cc) calls it through reindexSortHook, which a caller may replace.
#include <cstring>

#include "index/index_ops.h"
#include "keys/compare.h"
#include "keys/key_layout.h"
#include "reindex/reindex.h"

namespace kes {

EntryOrder::EntryOrder(IndexControlBlock* icb)
    : icb_(icb), hook_(SortCompareOf(icb)), key_length_(icb->header.keyLength) {
  const Ix4Header& h = icb->header;
  recno_order_ = (h.keyFlags & KEYFLAG_RECNO_ORDER) != 0;
  const uint32_t key_type = KeyType(h);
  if (icb->sortCompareHook != nullptr || key_length_ == 0 || key_length_ > IX4_MAX_KEY_LENGTH ||
      key_type < KEYTYPE_BYTES || key_type > KEYTYPE_TYPED ||
      h.keyComponentCount > IX4_MAX_COMPONENTS) {
    return;
  }
  if (h.keyComponentCount == 0) {
    // The whole key as one component under the key type.
    plain_ = key_type == KEYTYPE_BYTES;
    return;
  }
  uint32_t width = 0;
  for (uint32_t i = 0; i < h.keyComponentCount; ++i) {
    const KeyComponent& c = h.keyComponents[i];
    if (ComponentKind(key_type, c) != CompareKind::kBytes) return;
    if (c.componentFlags & KEY_DESCEND) return;
    width += ComponentWidth(key_type, c);
  }
  plain_ = width == key_length_;
}

namespace {

struct Range {
  int64_t lo;
  int64_t hi;
};

// The sort itself, over any order: the plain one inlines its comparisons.
template <typename Order>
uint32_t SortWith(IndexControlBlock* icb, uint8_t* base, uint32_t count, size_t entry_size,
                  const Order& order) {
  auto at = [&](int64_t i) { return base + static_cast<size_t>(i) * entry_size; };

  // A run that is already in strictly ascending order is left as it is.
  if ((icb->flags & INDEX_SORT_PRESORTED) == 0) {
    uint32_t i = 0;
    while (i + 1 < count && order(at(i), at(i + 1)) < 0) ++i;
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
    CopyEntry(pivot, at((lo + hi) / 2), entry_size);
    int64_t i = lo;
    int64_t j = hi;
    do {
      // The bounds keep a comparison that contradicts itself from walking
      // off the range; a consistent one stops at the pivot anyway.
      while (i < hi && order(at(i), pivot) < 0) ++i;
      while (j > lo && order(at(j), pivot) > 0) --j;
      if (i <= j) {
        if (i != j) {
          CopyEntry(swap, at(i), entry_size);
          CopyEntry(at(i), at(j), entry_size);
          CopyEntry(at(j), swap, entry_size);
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

}  // namespace

uint32_t SortKeyEntries(IndexControlBlock* icb, void* entries, uint32_t count) {
  if (count <= 1) return 0;
  if (icb == nullptr || entries == nullptr) return DBE_NULL_POINTER;
  const uint32_t key_length = icb->header.keyLength;
  if (key_length == 0 || key_length > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  const size_t entry_size = key_length + 4;
  auto* base = static_cast<uint8_t*>(entries);
  const EntryOrder order(icb);
  // The way of comparing is chosen once per run, so that the plain one is
  // inlined into the partition loops.
  struct Plain {
    const EntryOrder& o;
    int operator()(const uint8_t* a, const uint8_t* b) const { return o.PlainCompare(a, b); }
  };
  struct Hook {
    const EntryOrder& o;
    int operator()(const uint8_t* a, const uint8_t* b) const { return o.HookCompare(a, b); }
  };
  if (order.plain()) return SortWith(icb, base, count, entry_size, Plain{order});
  return SortWith(icb, base, count, entry_size, Hook{order});
}

}  // namespace kes
