// BlockCache: a hash of block numbers over slots on one LRU list, blocks in
// page-sized chunks from the platform, all charged to a process budget.
#include "os/block_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "frame/vars.h"
#include "os/env.h"

namespace kes {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kPage = 4096;
// A chunk holds about an eighth of the budget in blocks, between 256 KiB
// and 2 MiB (and at least one block). Big budgets thus come in 2 MiB chunks,
// which the platform backs with huge pages: a cache read at random then
// misses the processor's address cache far less often.
constexpr uint64_t kChunkMin = 256 * 1024;
constexpr uint64_t kChunkMax = 2 * 1024 * 1024;
constexpr uint32_t kMaxBlocksPerChunk = 1024;
// Bookkeeping is made for at most this many blocks per cache.
constexpr uint32_t kMaxSlots = 1u << 22;

// Budgets: one pair of counters per budget variable.
struct Budget {
  std::atomic<uint64_t> used{0};
  std::atomic<uint64_t> peak{0};
};
Budget g_budgets[3];

int BudgetIndex(int32_t var) {
  if (var == VAR_NODE_CACHE_SIZE) return 0;
  if (var == VAR_RECORD_CACHE_SIZE) return 1;
  return 2;
}

// A sixteenth of the memory available at the first look, within these.
// Reads in a scope come from mappings, so the caches hold only what those
// cannot give (held node writes, pages past the mapped length); the two
// together stay within 64 MiB beside the mapped files.
constexpr uint64_t kAutoMin = 4u << 20;
constexpr uint64_t kAutoMax = 32u << 20;

uint64_t MachineBudget() {
  static std::atomic<uint64_t> budget{0};
  uint64_t b = budget.load(std::memory_order_relaxed);
  if (b == 0) {
    uint32_t available = 0;
    if (CurrentEnv()->MemoryAvailable(&available) != 0) available = 0;
    b = std::clamp<uint64_t>(available / 16, kAutoMin, kAutoMax);
    budget.store(b, std::memory_order_relaxed);
  }
  return b;
}

// The bytes the caches of `var` may hold together.
uint64_t Limit(int32_t var) {
  const uint32_t v = Var(var);
  return v == KES_CACHE_SIZE_AUTO ? MachineBudget() : v;
}

bool Reserve(int index, int32_t var, uint64_t bytes) {
  Budget& b = g_budgets[index];
  const uint64_t limit = Limit(var);
  uint64_t used = b.used.load(std::memory_order_relaxed);
  do {
    if (used + bytes > limit) return false;
  } while (!b.used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  uint64_t peak = b.peak.load(std::memory_order_relaxed);
  while (used + bytes > peak &&
         !b.peak.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

void Unreserve(int index, uint64_t bytes) {
  g_budgets[index].used.fetch_sub(bytes, std::memory_order_relaxed);
}

// `bytes` of platform pages charged to budget `index`; null, with nothing
// charged, when the budget or the memory runs out.
uint8_t* AllocCharged(int index, int32_t var, uint32_t bytes) {
  if (!Reserve(index, var, bytes)) return nullptr;
  Rc rc = kOk;
  auto* pages = static_cast<uint8_t*>(CurrentEnv()->AllocPages(bytes, &rc));
  if (pages == nullptr) Unreserve(index, bytes);
  return pages;
}

uint32_t RoundToPages(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kPage - 1) & ~uint64_t{kPage - 1});
}

uint32_t HashOf(uint32_t key) { return key * 0x9E3779B1u; }

}  // namespace

struct BlockCache::Slot {
  uint32_t key;
  uint32_t prev;  // toward the most recently used
  uint32_t next;  // toward the least recently used; the free list's link
  uint32_t valid_bytes;
  uint32_t dirty;
};

BlockCache* BlockCache::Create(uint32_t block_size, int32_t budget_var, uint32_t extra_bytes) {
  if (block_size == 0) return nullptr;
  const uint64_t budget = Limit(budget_var);
  if (budget < block_size) return nullptr;
  const uint32_t max_slots =
      static_cast<uint32_t>(std::min<uint64_t>(budget / block_size, kMaxSlots));
  uint32_t hash_size = 1;
  while (hash_size < max_slots * 2) hash_size <<= 1;
  const uint64_t chunk_target = std::clamp<uint64_t>(budget / 8, kChunkMin, kChunkMax);
  const uint32_t per_chunk = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(kMaxBlocksPerChunk, chunk_target / block_size)));
  const uint32_t chunks = (max_slots + per_chunk - 1) / per_chunk;
  // One block of bookkeeping: the cache, the owner's room, its slots, the
  // order array a flush sorts in, the hash and the chunk table.
  const uint64_t head = (sizeof(BlockCache) + 15) & ~uint64_t{15};
  const uint64_t extra_at = head;
  const uint64_t slots_at = (extra_at + extra_bytes + 15) & ~uint64_t{15};
  const uint64_t order_at = slots_at + uint64_t{max_slots} * sizeof(Slot);
  const uint64_t hash_at = order_at + uint64_t{max_slots} * 4;
  const uint64_t chunk_at = (hash_at + uint64_t{hash_size} * 4 + 7) & ~uint64_t{7};
  const uint64_t total = chunk_at + uint64_t{chunks} * sizeof(uint8_t*);
  if (total > 0xFFFF0000u) return nullptr;
  const uint32_t bytes = RoundToPages(total);
  const int index = BudgetIndex(budget_var);
  uint8_t* const base = AllocCharged(index, budget_var, bytes);
  if (base == nullptr) return nullptr;
  // The pages come zero-filled: the hash is empty and no chunk is held.
  auto* cache = new (base) BlockCache;
  cache->block_size_ = block_size;
  cache->budget_var_ = budget_var;
  cache->budget_index_ = index;
  cache->max_slots_ = max_slots;
  cache->blocks_per_chunk_ = per_chunk;
  cache->chunk_bytes_ = RoundToPages(uint64_t{per_chunk} * block_size);
  cache->lru_head_ = cache->lru_tail_ = cache->free_head_ = kNone;
  cache->hash_mask_ = hash_size - 1;
  cache->slots_ = reinterpret_cast<Slot*>(base + slots_at);
  cache->extra_ = base + extra_at;
  cache->order_ = reinterpret_cast<uint32_t*>(base + order_at);
  cache->hash_ = reinterpret_cast<uint32_t*>(base + hash_at);
  cache->chunk_ = reinterpret_cast<uint8_t**>(base + chunk_at);
  cache->bookkeeping_bytes_ = bytes;
  cache->own_bytes_ = bytes;
  return cache;
}

void BlockCache::Destroy(BlockCache* cache) {
  if (cache == nullptr) return;
  Env* env = CurrentEnv();
  for (uint32_t c = 0; c < cache->chunks_; ++c) {
    // A chunk's size is what Grow took for it: full chunks but the last.
    const uint32_t first = c * cache->blocks_per_chunk_;
    const uint32_t blocks = std::min(cache->blocks_per_chunk_, cache->slots_made_ - first);
    const uint32_t bytes = RoundToPages(uint64_t{blocks} * cache->block_size_);
    (void)env->FreePages(cache->chunk_[c], bytes);
  }
  const int index = cache->budget_index_;
  const uint64_t own = cache->own_bytes_;
  const uint32_t bookkeeping = cache->bookkeeping_bytes_;
  cache->~BlockCache();
  (void)env->FreePages(cache, bookkeeping);
  Unreserve(index, own);
}

uint64_t BlockCache::BytesInUse(int32_t budget_var) {
  return g_budgets[BudgetIndex(budget_var)].used.load(std::memory_order_relaxed);
}
uint64_t BlockCache::PeakBytes(int32_t budget_var) {
  return g_budgets[BudgetIndex(budget_var)].peak.load(std::memory_order_relaxed);
}

void BlockCache::ResetPeak(int32_t budget_var) {
  Budget& b = g_budgets[BudgetIndex(budget_var)];
  b.peak.store(b.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

uint8_t* BlockCache::Bytes(uint32_t slot) const {
  return chunk_[slot / blocks_per_chunk_] + uint64_t{slot % blocks_per_chunk_} * block_size_;
}

// --- Hash ---------------------------------------------------------------------

uint32_t BlockCache::Lookup(uint32_t key) const {
  for (uint32_t i = HashOf(key) & hash_mask_;; i = (i + 1) & hash_mask_) {
    const uint32_t e = hash_[i];
    if (e == 0) return kNone;
    if (slots_[e - 1].key == key) return e - 1;
  }
}

void BlockCache::HashInsert(uint32_t key, uint32_t slot) {
  uint32_t i = HashOf(key) & hash_mask_;
  while (hash_[i] != 0) i = (i + 1) & hash_mask_;
  hash_[i] = slot + 1;
}

// Linear probing with backward shift: later entries of the run move up into
// the hole when their home position allows, so no tombstones build up.
void BlockCache::HashErase(uint32_t key) {
  uint32_t i = HashOf(key) & hash_mask_;
  while (hash_[i] != 0 && slots_[hash_[i] - 1].key != key) i = (i + 1) & hash_mask_;
  if (hash_[i] == 0) return;
  uint32_t hole = i;
  for (uint32_t j = (hole + 1) & hash_mask_; hash_[j] != 0; j = (j + 1) & hash_mask_) {
    const uint32_t home = HashOf(slots_[hash_[j] - 1].key) & hash_mask_;
    // Entry j may fill the hole when its home is not cyclically in (hole, j].
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    hash_[hole] = hash_[j];
    hole = j;
  }
  hash_[hole] = 0;
}

// --- LRU list -----------------------------------------------------------------

void BlockCache::Unlink(uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.prev != kNone) {
    slots_[s.prev].next = s.next;
  } else {
    lru_head_ = s.next;
  }
  if (s.next != kNone) {
    slots_[s.next].prev = s.prev;
  } else {
    lru_tail_ = s.prev;
  }
}

void BlockCache::PushFront(uint32_t slot) {
  Slot& s = slots_[slot];
  s.prev = kNone;
  s.next = lru_head_;
  if (lru_head_ != kNone) slots_[lru_head_].prev = slot;
  lru_head_ = slot;
  if (lru_tail_ == kNone) lru_tail_ = slot;
}

void BlockCache::Release(uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.dirty != 0) --dirty_;
  s.dirty = 0;
  s.next = free_head_;
  free_head_ = slot;
  --used_;
}

bool BlockCache::Grow() {
  if (slots_made_ >= max_slots_) return false;
  uint32_t blocks = std::min(blocks_per_chunk_, max_slots_ - slots_made_);
  // Within what is left of the budget, a smaller last chunk.
  const uint64_t limit = Limit(budget_var_);
  const uint64_t in_use = BytesInUse(budget_var_);
  const uint64_t room = limit > in_use ? limit - in_use : 0;
  while (blocks > 0 && RoundToPages(uint64_t{blocks} * block_size_) > room) --blocks;
  if (blocks == 0) return false;
  // Only the last chunk may be short: a short chunk ends the growth.
  const uint32_t bytes = RoundToPages(uint64_t{blocks} * block_size_);
  uint8_t* const chunk = AllocCharged(budget_index_, budget_var_, bytes);
  if (chunk == nullptr) return false;
  own_bytes_ += bytes;
  chunk_[chunks_++] = chunk;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t slot = slots_made_ + blocks - 1 - i;
    slots_[slot].next = free_head_;
    free_head_ = slot;
  }
  slots_made_ += blocks;
  if (blocks < blocks_per_chunk_) max_slots_ = slots_made_;
  return true;
}

// --- Operations ---------------------------------------------------------------

bool BlockCache::Holds(uint32_t key) const { return Lookup(key) != kNone; }

const uint8_t* BlockCache::Find(uint32_t key, uint32_t* valid_bytes) {
  return FindToChange(key, valid_bytes);
}

uint8_t* BlockCache::FindToChange(uint32_t key, uint32_t* valid_bytes) {
  const uint32_t slot = Lookup(key);
  if (slot == kNone) return nullptr;
  if (lru_head_ != slot) {
    Unlink(slot);
    PushFront(slot);
  }
  if (valid_bytes != nullptr) *valid_bytes = slots_[slot].valid_bytes;
  return Bytes(slot);
}

Rc BlockCache::Put(uint32_t key, const uint8_t* bytes, bool dirty, uint32_t valid_bytes,
                   BlockWriter* writer, bool* held) {
  *held = false;
  uint32_t slot = Lookup(key);
  if (slot != kNone) {
    Unlink(slot);
  } else {
    if (free_head_ == kNone) (void)Grow();
    if (free_head_ != kNone) {
      slot = free_head_;
      free_head_ = slots_[slot].next;
      ++used_;
    } else {
      slot = lru_tail_;
      if (slot == kNone) return kOk;  // no block at all: keep nothing
      Slot& victim = slots_[slot];
      if (victim.dirty != 0) {
        if (writer == nullptr) return kOk;
        KES_RETURN_IF_ERROR(writer->WriteBlock(victim.key, Bytes(slot)));
        victim.dirty = 0;
        --dirty_;
      }
      Unlink(slot);
      HashErase(victim.key);
    }
    slots_[slot].key = key;
    slots_[slot].dirty = 0;
    HashInsert(key, slot);
  }
  Slot& s = slots_[slot];
  std::memcpy(Bytes(slot), bytes, block_size_);
  if (dirty && s.dirty == 0) ++dirty_;
  if (!dirty && s.dirty != 0) --dirty_;
  s.dirty = dirty ? 1 : 0;
  s.valid_bytes = valid_bytes;
  PushFront(slot);
  *held = true;
  return kOk;
}

uint8_t* BlockCache::Claim(uint32_t key, uint32_t valid_bytes) {
  Forget(key);
  if (free_head_ == kNone) (void)Grow();
  uint32_t slot = free_head_;
  if (slot != kNone) {
    free_head_ = slots_[slot].next;
    ++used_;
  } else {
    slot = lru_tail_;
    if (slot == kNone || slots_[slot].dirty != 0) return nullptr;
    Unlink(slot);
    HashErase(slots_[slot].key);
  }
  Slot& s = slots_[slot];
  s.key = key;
  s.dirty = 0;
  s.valid_bytes = valid_bytes;
  HashInsert(key, slot);
  PushFront(slot);
  return Bytes(slot);
}

void BlockCache::Forget(uint32_t key) {
  const uint32_t slot = Lookup(key);
  if (slot == kNone) return;
  Unlink(slot);
  HashErase(key);
  Release(slot);
}

Rc BlockCache::Flush(BlockWriter* writer) {
  if (dirty_ == 0) return kOk;
  uint32_t* order = order_;
  uint32_t n = 0;
  for (uint32_t slot = lru_head_; slot != kNone; slot = slots_[slot].next) {
    if (slots_[slot].dirty != 0) order[n++] = slot;
  }
  std::sort(order, order + n,
            [this](uint32_t a, uint32_t b) { return slots_[a].key < slots_[b].key; });
  for (uint32_t i = 0; i < n; ++i) {
    Slot& s = slots_[order[i]];
    KES_RETURN_IF_ERROR(writer->WriteBlock(s.key, Bytes(order[i])));
    s.dirty = 0;
    --dirty_;
  }
  return kOk;
}

void BlockCache::DropClean() {
  uint32_t slot = lru_head_;
  while (slot != kNone) {
    const uint32_t next = slots_[slot].next;
    if (slots_[slot].dirty == 0) {
      Unlink(slot);
      HashErase(slots_[slot].key);
      Release(slot);
    }
    slot = next;
  }
}

void BlockCache::Clear() {
  while (lru_head_ != kNone) {
    const uint32_t slot = lru_head_;
    Unlink(slot);
    HashErase(slots_[slot].key);
    Release(slot);
  }
}

}  // namespace kes
