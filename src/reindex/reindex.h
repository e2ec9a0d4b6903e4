// Index rebuild: the pieces of KesFuncIx4Reindex that can be reasoned about
// on their own.
//
// The rebuild (reindex.cc) reads every record of the data file, sorts the
// keys into runs of a work file, merges the runs into leaf nodes and builds
// the branch levels bottom-up. This header names the default run sort
// (SortKeyEntries), the budget arithmetic of each phase and the run
// selection of the merge, so that tests can drive them directly; the index
// layer below owns the B-tree operations that work on the finished tree.
//
// Sort entry (in memory and in the work file), entrySize = keyLength + 4:
//   OFFSET     SIZE       DESCRIPTION
//        0     keyLength  key bytes as the build-key hook wrote them
//   keyLength  4          record number, little-endian; 0xFFFFFFFF marks a
//                         pad entry (the end of a run's real entries)
#ifndef KESDB_SRC_REINDEX_REINDEX_H_
#define KESDB_SRC_REINDEX_REINDEX_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"
#include "os/byte_order.h"

namespace kes {

// Record number of a pad entry.
inline constexpr uint32_t kPadRecord = 0xFFFFFFFFu;
// Largest sort entry: a 196-byte key and its record number.
inline constexpr uint32_t kMaxEntrySize = IX4_MAX_KEY_LENGTH + 4;
// Pending ranges the default sort keeps at most.
inline constexpr uint32_t kSortStackRanges = 256;
// Runs a work file may hold at most.
inline constexpr uint32_t kMaxRuns = 65535;

// The order of sort entries: the index's sort-compare hook with the
// record-number switch on. When the hook is the default and the default
// reduces to unsigned bytes over the whole key (key type 1, or components
// that all compare as ascending bytes and fill the key exactly), entries
// are compared here inline, with the same results and without a call per
// comparison; otherwise every comparison goes through the hook.
class EntryOrder {
 public:
  explicit EntryOrder(IndexControlBlock* icb);

  // Negative, zero or positive as entry a sorts before, with or after b.
  int operator()(const uint8_t* a, const uint8_t* b) const {
    return plain_ ? PlainCompare(a, b) : HookCompare(a, b);
  }
  bool plain() const { return plain_; }
  bool recno_order() const { return recno_order_; }
  uint32_t key_length() const { return key_length_; }
  // The two ways, for callers that choose once.
  int PlainCompare(const uint8_t* a, const uint8_t* b) const;
  // The first 8 key bytes of an entry (zeros past a shorter key) as a
  // number: where two differ, they order as PlainCompare orders the entries.
  uint64_t PlainPrefix(const uint8_t* entry) const {
    if (key_length_ >= 8) return __builtin_bswap64(LoadLE64(entry));
    uint8_t bytes[8] = {};
    for (uint32_t i = 0; i < key_length_; ++i) bytes[i] = entry[i];
    return __builtin_bswap64(LoadLE64(bytes));
  }
  int HookCompare(const uint8_t* a, const uint8_t* b) const {
    return hook_(icb_, a, b, nullptr, 1);
  }

 private:
  IndexControlBlock* icb_;
  SortCompareHook hook_;
  uint32_t key_length_;
  bool plain_ = false;
  bool recno_order_ = false;
};

inline int EntryOrder::PlainCompare(const uint8_t* a, const uint8_t* b) const {
  uint32_t i = 0;
  for (; i + 8 <= key_length_; i += 8) {
    const uint64_t x = LoadLE64(a + i);
    const uint64_t y = LoadLE64(b + i);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < key_length_; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (!recno_order_) return 0;
  const uint32_t x = LoadLE32(a + key_length_);
  const uint32_t y = LoadLE32(b + key_length_);
  return (x > y) - (x < y);
}

// Copies one sort entry (5 to 200 bytes) without a library call for the
// short entries that are the common case: two overlapping fixed-size moves.
inline void CopyEntry(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n <= 8) {
    uint32_t head, tail;
    __builtin_memcpy(&head, src, 4);
    __builtin_memcpy(&tail, src + n - 4, 4);
    __builtin_memcpy(dst, &head, 4);
    __builtin_memcpy(dst + n - 4, &tail, 4);
  } else if (n <= 16) {
    uint64_t head, tail;
    __builtin_memcpy(&head, src, 8);
    __builtin_memcpy(&tail, src + n - 8, 8);
    __builtin_memcpy(dst, &head, 8);
    __builtin_memcpy(dst + n - 8, &tail, 8);
  } else if (n <= 32) {
    uint8_t head[16], tail[16];
    __builtin_memcpy(head, src, 16);
    __builtin_memcpy(tail, src + n - 16, 16);
    __builtin_memcpy(dst, head, 16);
    __builtin_memcpy(dst + n - 16, tail, 16);
  } else {
    __builtin_memcpy(dst, src, n);
  }
}

// The body of KesFuncIx4Reindex.
Rc Reindex(IndexControlBlock* icb, const char* work_file_name, uint32_t fill_percent, char* key_out,
           uint32_t* record_out);

// The default sort hook: sorts `count` entries of keyLength + 4 bytes in
// place, comparing through the index's sort-compare hook with the
// record-number switch on. Quicksort on an explicit stack of at most 256
// pending ranges (8525 when it would overflow); a run already in strictly
// ascending order returns after count - 1 comparisons unless
// INDEX_SORT_PRESORTED is set. Raises currentKeyEnd to the deepest stack seen
// (capped at 255) when it sorted.
uint32_t SortKeyEntries(IndexControlBlock* icb, void* entries, uint32_t count);

// Sorts a run of `count` entries whose order is plain bytes (order.plain())
// into the order SortKeyEntries gives it, by radix on the key's bytes.
// `scratch_a` and `scratch_b` each hold `count` entries and do not overlap
// the run. Returns false, with the run as it was, when two entries compare
// equal: the caller then sorts it with SortKeyEntries, whose arrangement of
// equal entries decides which duplicate a unique index reports. Leaves
// currentKeyEnd, a statistic of the quicksort, alone.
bool RadixSortRun(const EntryOrder& order, uint8_t* run, uint32_t count, uint8_t* scratch_a,
                  uint8_t* scratch_b);

// The geometry of the key extraction phase, all derived from the record
// buffer's size and the data file.
struct RunGeometry {
  uint32_t records_per_read = 0;  // records per data-file read
  uint32_t full_reads = 0;        // reads of records_per_read records
  uint32_t run_limit = 0;         // entries the record buffer could hold
  uint32_t reads_per_run = 0;
  uint32_t run_keys = 0;   // entries per run in the work file, pads included
  uint32_t run_count = 0;  // runs in the work file
  uint32_t needed = 0;     // on 8: the memory the phase would need
};

// Fills `g` for `record_count` > 0 records of `record_length` > 0 bytes.
// Results: 0; 8 when the record buffer cannot hold one record (g->needed is
// then three record lengths: a record buffer of one record and a key buffer
// twice that); 8551 when a run cannot hold one read batch; 8552 when more
// than 65535 runs would be needed.
Rc ComputeRunGeometry(uint32_t record_buffer_size, uint32_t record_length, uint32_t entry_size,
                      uint32_t record_count, RunGeometry* g);

// Phase-two (merge) memory, from the usable memory and the buffer ceiling.
struct MergeGeometry {
  uint32_t need = 0;  // the least usable memory the phase accepts
  uint32_t nodes_per_batch = 0;
  uint32_t batch_bytes = 0;  // size of the output and of the input buffer
  uint32_t used = 0;         // 2 * batch_bytes + run table
};

// Results: 0; 8 when `usable` is below g->need; 8553 when the buffers it
// leaves cannot hold one node (g->need then says what one node per buffer
// would take). Either way a larger budget helps.
Rc ComputeMergeGeometry(uint32_t usable, uint32_t node_size, uint32_t run_count,
                        uint32_t max_buffer, MergeGeometry* g);

}  // namespace kes

#endif  // KESDB_SRC_REINDEX_REINDEX_H_
