// BlockCache: a bounded cache of equal-sized blocks of one file, keyed by
// their 32-bit number (an index node, a page of a data file), least recently
// used first out. The index keeps its nodes in one and the data file its
// pages; which blocks may be kept, and for how long, is theirs to decide.
//
// Memory comes from the platform in chunks of whole pages, never per block,
// and counts against a process-wide budget: the library variable the cache
// was made with (VAR_NODE_CACHE_SIZE, VAR_RECORD_CACHE_SIZE) caps the bytes
// held by all caches of that variable together, bookkeeping included (its
// default, KES_CACHE_SIZE_AUTO, is a sixteenth of the memory available when
// the first cache is made, between 4 MiB and 32 MiB). A
// cache that cannot grow within the budget reuses its own least recently
// used block; one that holds no block at all then keeps nothing, and its
// owner reads and writes the file as if there were no cache. Running out of
// memory is never an error here, only a smaller cache. A lowered budget
// applies to chunks taken after the change.
//
// Dirty blocks (written here but not yet to the file) are the owner's
// write-back. They are never dropped by eviction: a dirty victim goes to the
// owner's BlockWriter first, and if that fails the victim stays and the
// caller gets the error. Clear() drops everything, dirty blocks included.
//
// One cache serves one control block, used by one thread at a time; only
// the budget counters are shared between threads (atomics).
#ifndef KESDB_SRC_OS_BLOCK_CACHE_H_
#define KESDB_SRC_OS_BLOCK_CACHE_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// Where dirty blocks go: the owner writes `bytes` as block `key`.
class BlockWriter {
 public:
  virtual Rc WriteBlock(uint32_t key, const uint8_t* bytes) = 0;

 protected:
  ~BlockWriter() = default;
};

class BlockCache {
 public:
  // A cache of `block_size`-byte blocks charged to library variable
  // `budget_var`, with `extra_bytes` of zeroed room for the owner's own
  // record of the file (extra()); null when the budget is 0 or too small
  // for the bookkeeping of one block, or no memory is left.
  static BlockCache* Create(uint32_t block_size, int32_t budget_var, uint32_t extra_bytes = 0);
  static void Destroy(BlockCache* cache);

  uint32_t block_size() const { return block_size_; }
  void* extra() const { return extra_; }

  // The block `key` holds, now the most recently used, with the count of
  // its bytes that hold the file's (the owner's word: a page at the file's
  // end is valid only so far); null when it is not here.
  const uint8_t* Find(uint32_t key, uint32_t* valid_bytes = nullptr);
  // As Find, for an owner that changes a clean block in place so that it
  // stays equal to what the owner has just written to the file.
  uint8_t* FindToChange(uint32_t key, uint32_t* valid_bytes = nullptr);

  // A clean block now held as `key` with the count of its bytes that hold
  // the file's, the most recently used, for the owner to fill (its bytes are whatever the slot
  // held before); what the cache had for `key` is gone. Evicts the least
  // recently used block when the cache cannot grow, but never a dirty one:
  // null when no clean block can be had. An owner that cannot fill the
  // block must Forget it.
  uint8_t* Claim(uint32_t key, uint32_t valid_bytes);

  // Copies `bytes` in as block `key` (replacing what the cache had for it),
  // clean or dirty, with the count of its bytes that hold the file's. A new
  // block may evict the least recently used one (through `writer` when that is dirty). Returns
  // 0 with *held true when the cache now holds it; 0 with *held false when
  // no block could be had (nothing is kept for `key` then, not even an old
  // copy); a writer's failure otherwise (nothing changed for `key`).
  Rc Put(uint32_t key, const uint8_t* bytes, bool dirty, uint32_t valid_bytes, BlockWriter* writer,
         bool* held);

  // Forgets block `key`, dirty or not.
  void Forget(uint32_t key);

  // True when block `key` is held, clean or dirty (the recency order is
  // left as it was).
  bool Holds(uint32_t key) const;

  // Writes every dirty block through `writer` in ascending key order; each
  // written block becomes clean. Stops at the first failure (the rest stay
  // dirty) and returns it.
  Rc Flush(BlockWriter* writer);

  // Drops every block that is not dirty.
  void DropClean();
  // Drops every block, dirty ones included.
  void Clear();

  uint32_t dirty_count() const { return dirty_; }
  uint32_t block_count() const { return used_; }

  // Bytes held by every cache of `budget_var` in this process, and the
  // largest that figure has been since the process started (for tests of
  // the bound).
  static uint64_t BytesInUse(int32_t budget_var);
  static uint64_t PeakBytes(int32_t budget_var);
  // Starts the peak over from the bytes in use now.
  static void ResetPeak(int32_t budget_var);

  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

 private:
  struct Slot;
  BlockCache() = default;
  ~BlockCache() = default;

  uint32_t Lookup(uint32_t key) const;  // slot index, or kNone
  void HashInsert(uint32_t key, uint32_t slot);
  void HashErase(uint32_t key);
  void Unlink(uint32_t slot);
  void PushFront(uint32_t slot);
  bool Grow();  // one more chunk of blocks, within budget
  uint8_t* Bytes(uint32_t slot) const;
  void Release(uint32_t slot);  // back to the free list

  uint32_t block_size_ = 0;
  int32_t budget_var_ = 0;
  int budget_index_ = 0;
  uint32_t max_slots_ = 0;  // bookkeeping room
  uint32_t blocks_per_chunk_ = 0;
  uint32_t chunk_bytes_ = 0;
  uint32_t chunks_ = 0;      // chunks held
  uint32_t slots_made_ = 0;  // slots backed by a chunk
  uint32_t used_ = 0;        // slots holding a block
  uint32_t dirty_ = 0;
  uint32_t hash_mask_ = 0;
  uint32_t lru_head_ = 0;  // most recently used, or kNone
  uint32_t lru_tail_ = 0;
  uint32_t free_head_ = 0;
  uint64_t own_bytes_ = 0;  // charged to the budget
  Slot* slots_ = nullptr;
  void* extra_ = nullptr;
  uint32_t* order_ = nullptr;  // room for a flush to sort dirty slots
  uint32_t* hash_ = nullptr;   // slot index + 1, 0 = empty
  uint8_t** chunk_ = nullptr;
  uint32_t bookkeeping_bytes_ = 0;
};

}  // namespace kes

#endif  // KESDB_SRC_OS_BLOCK_CACHE_H_
