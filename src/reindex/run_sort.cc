// RadixSortRun: the rebuild's fast sort of one run whose entries compare as
// plain bytes.
//
// When the index keeps the default sort and its keys compare as unsigned
// bytes (EntryOrder::plain), a run is sorted by a most-significant-byte
// radix sort instead of the quicksort of SortKeyEntries (sort_entries.cc):
// each pass counts one key byte of a range and scatters the range into 256
// buckets, so every entry moves a few times in long sequential streams and
// no comparison chases an entry in cache-cold memory; a bucket that is
// small, or still large after kScatterLevels scatters, is finished by
// comparisons. A run of n entries takes O(n) per scattering level where the
// quicksort takes O(n log n) comparisons spread over the whole run, which is
// what made a larger memory budget (fewer, longer runs) slower per record.
//
// The result is the same run the quicksort leaves: with the record-number
// switch on no two entries compare equal (the record number's bytes, most
// significant first, follow the key's as radix digits), and without it
// entries with equal keys are a duplicate that ends the rebuild, where the
// quicksort's own arrangement of them decides which record is reported. The radix sort
// works on two scratch copies and leaves the run untouched until it knows
// there is no such pair: finished ranges gather in the first scratch, which
// is copied over the run only at the end. When there is a pair, it reports
// so and the caller sorts the untouched run with SortKeyEntries instead.
#include <cstring>

#include "reindex/reindex.h"

namespace kes {

namespace {

// A range at or below this size is finished by insertion.
constexpr uint32_t kInsertionRange = 24;
// Scattering levels on any path; below them a range is sorted by
// comparisons. It bounds the stack of pending ranges.
constexpr uint32_t kScatterLevels = 8;
constexpr uint32_t kPendingRanges = kScatterLevels * 255 + 1;

// Which buffer holds a range: the run itself or one of the two scratches.
enum Where : uint8_t { kRun = 0, kScratchA = 1, kScratchB = 2 };

struct Pending {
  uint32_t lo;
  uint32_t hi;  // one past the last entry
  uint16_t depth;
  uint8_t where;
  uint8_t scatters;
};

class RunSorter {
 public:
  RunSorter(const EntryOrder& order, uint8_t* run, uint8_t* a, uint8_t* b, size_t entry_size,
            uint32_t key_length)
      : order_(order),
        entry_size_(entry_size),
        key_length_(key_length),
        sort_bytes_(key_length + (order.recno_order() ? 4 : 0)) {
    buf_[kRun] = run;
    buf_[kScratchA] = a;
    buf_[kScratchB] = b;
  }

  // False when two entries compare equal (only possible without the
  // record-number switch); the run is then as it was.
  bool Sort(uint32_t count);

 private:
  uint8_t* At(uint8_t where, uint32_t i) const { return buf_[where] + size_t{i} * entry_size_; }
  void CopyRange(uint8_t to, uint8_t from, uint32_t lo, uint32_t hi) {
    std::memcpy(At(to, lo), At(from, lo), size_t{hi - lo} * entry_size_);
  }
  // Sorts lo..hi of `where` (never the run) by comparisons; false on an
  // equal pair.
  bool Insertion(uint8_t where, uint32_t lo, uint32_t hi);
  bool Quick(uint8_t where, uint32_t lo, uint32_t hi);

  // Where the byte of sort position `depth` lies in an entry: the key's
  // bytes, then (with the record-number switch) the record number's from
  // the most significant down.
  size_t ByteOffset(uint32_t depth) const {
    return depth < key_length_ ? depth : key_length_ + 3 - (depth - key_length_);
  }

  const EntryOrder& order_;
  uint8_t* buf_[3];
  size_t entry_size_;
  uint32_t key_length_;
  uint32_t sort_bytes_;  // the bytes that decide the order
};

bool RunSorter::Insertion(uint8_t where, uint32_t lo, uint32_t hi) {
  uint8_t x[kMaxEntrySize];
  for (uint32_t i = lo + 1; i < hi; ++i) {
    uint32_t j = i;
    int c = order_.PlainCompare(At(where, j - 1), At(where, i));
    if (c <= 0) {
      if (c == 0) return false;
      continue;
    }
    CopyEntry(x, At(where, i), entry_size_);
    do {
      CopyEntry(At(where, j), At(where, j - 1), entry_size_);
      --j;
    } while (j > lo && (c = order_.PlainCompare(At(where, j - 1), x)) > 0);
    // The greatest entry not above x stops the walk: equal means a pair.
    if (j > lo && c == 0) return false;
    CopyEntry(At(where, j), x, entry_size_);
  }
  return true;
}

bool RunSorter::Quick(uint8_t where, uint32_t lo, uint32_t hi) {
  // Only ranges that kScatterLevels scatters could not split come here: a
  // plain quicksort, smaller side first so that the stack stays within
  // log2 of the range, then a check of neighbours for equal pairs.
  struct Range {
    int64_t lo, hi;  // inclusive; empty when hi < lo
  };
  auto at = [&](int64_t k) { return At(where, static_cast<uint32_t>(k)); };
  Range stack[64];
  uint32_t depth = 0;
  uint8_t pivot[kMaxEntrySize];
  uint8_t swap[kMaxEntrySize];
  Range cur{lo, int64_t{hi} - 1};
  for (;;) {
    if (cur.hi - cur.lo < int64_t{kInsertionRange}) {
      if (cur.hi > cur.lo &&
          !Insertion(where, static_cast<uint32_t>(cur.lo), static_cast<uint32_t>(cur.hi + 1))) {
        return false;
      }
      if (depth == 0) break;
      cur = stack[--depth];
      continue;
    }
    CopyEntry(pivot, at(cur.lo + (cur.hi - cur.lo) / 2), entry_size_);
    int64_t i = cur.lo;
    int64_t j = cur.hi;
    do {
      while (i < cur.hi && order_.PlainCompare(at(i), pivot) < 0) ++i;
      while (j > cur.lo && order_.PlainCompare(at(j), pivot) > 0) --j;
      if (i <= j) {
        if (i != j) {
          CopyEntry(swap, at(i), entry_size_);
          CopyEntry(at(i), at(j), entry_size_);
          CopyEntry(at(j), swap, entry_size_);
        }
        ++i;
        --j;
      }
    } while (i <= j);
    const Range left{cur.lo, j};
    const Range right{i, cur.hi};
    // The larger side waits; 64 levels hold any 32-bit range.
    if (left.hi - left.lo < right.hi - right.lo) {
      stack[depth++] = right;
      cur = left;
    } else {
      stack[depth++] = left;
      cur = right;
    }
  }
  // Entries equal to a pivot may have landed on both of its sides.
  for (uint32_t k = lo + 1; k < hi; ++k) {
    if (order_.PlainCompare(At(where, k - 1), At(where, k)) == 0) return false;
  }
  return true;
}

bool RunSorter::Sort(uint32_t count) {
  Pending stack[kPendingRanges];
  uint32_t pending = 0;
  stack[pending++] = {0, count, 0, kRun, 0};
  uint32_t counts[256];
  while (pending != 0) {
    Pending p = stack[--pending];
    const uint32_t n = p.hi - p.lo;
    if (n == 1) {
      if (p.where != kScratchA) CopyEntry(At(kScratchA, p.lo), At(p.where, p.lo), entry_size_);
      continue;
    }
    if (p.depth == sort_bytes_) return false;  // two equal entries
    if (n <= kInsertionRange || p.scatters == kScatterLevels) {
      if (p.where != kScratchA) CopyRange(kScratchA, p.where, p.lo, p.hi);
      const bool ok =
          n <= kInsertionRange ? Insertion(kScratchA, p.lo, p.hi) : Quick(kScratchA, p.lo, p.hi);
      if (!ok) return false;
      continue;
    }

    const size_t offset = ByteOffset(p.depth);
    std::memset(counts, 0, sizeof counts);
    const uint8_t* byte = At(p.where, p.lo) + offset;
    for (uint32_t i = 0; i < n; ++i, byte += entry_size_) ++counts[*byte];
    const uint32_t first_byte = At(p.where, p.lo)[offset];
    if (counts[first_byte] == n) {
      // One bucket: nothing to move, the next byte decides.
      stack[pending++] = {p.lo, p.hi, static_cast<uint16_t>(p.depth + 1), p.where, p.scatters};
      continue;
    }
    const uint8_t to = p.where == kScratchA ? kScratchB : kScratchA;
    uint32_t next[256];
    uint32_t at = p.lo;
    for (uint32_t v = 0; v < 256; ++v) {
      next[v] = at;
      at += counts[v];
    }
    const uint8_t* src = At(p.where, p.lo);
    for (uint32_t i = 0; i < n; ++i, src += entry_size_) {
      CopyEntry(At(to, next[src[offset]]++), src, entry_size_);
    }
    // Buckets are pushed last first, so the lowest is finished first and
    // the finished order fills the first scratch front to back.
    for (uint32_t v = 256; v-- > 0;) {
      if (counts[v] == 0) continue;
      const uint32_t end = next[v];
      stack[pending++] = {end - counts[v], end, static_cast<uint16_t>(p.depth + 1), to,
                          static_cast<uint8_t>(p.scatters + 1)};
    }
  }
  // Every range has ended in its own place of the first scratch: a range
  // only ever touches its own positions, in whichever buffer it is.
  CopyRange(kRun, kScratchA, 0, count);
  return true;
}

}  // namespace

bool RadixSortRun(const EntryOrder& order, uint8_t* run, uint32_t count, uint8_t* scratch_a,
                  uint8_t* scratch_b) {
  if (count <= 1) return true;
  const uint32_t key_length = order.key_length();
  const size_t entry_size = size_t{key_length} + 4;
  // A run already in strictly ascending order stays as it is.
  uint32_t i = 0;
  while (i + 1 < count &&
         order.PlainCompare(run + i * entry_size, run + (i + 1) * entry_size) < 0) {
    ++i;
  }
  if (i + 1 == count) return true;
  RunSorter sorter(order, run, scratch_a, scratch_b, entry_size, key_length);
  return sorter.Sort(count);
}

}  // namespace kes
