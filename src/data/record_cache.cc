// The record cache: a BlockCache of data file pages per open file in a
// deny-write scope, found through the handle, and the transfers of the data
// layer that keep it equal to the file.
//
// Which pages are read. A scan in record order touches page after page, so a
// miss on the page after (or before) the one the previous read ended in reads
// the whole page. Other misses read the whole page too while the cache still
// has room: that warms it, and once the file fits, every read is a hit. When
// the cache is full, a random miss would only evict a page for a record that
// is not read again soon, so it reads just the record, as without a cache.
//
// The mapping. In a scope (a deny-write open, or the data file's lock held)
// records are read from a read-only shared mapping of the file where the
// platform gives one (os/file_map.h): the kernel's page cache then holds
// the file, however large, and the pages above serve only what lies past
// the mapped length. The file is measured at the first read after every
// header re-read (each lock scope starts with one) and mapped to that
// length, so a file cut short between scopes is never read past its end.
#include "data/record_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/handle_slots.h"
#include "frame/vars.h"
#include "os/block_cache.h"
#include "os/env.h"
#include "os/file_map.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kNoPage = 0xFFFFFFFFu;

uint32_t PageOf(uint32_t offset) { return offset / kRecordPageSize; }
uint32_t PageStart(uint32_t page) { return page * kRecordPageSize; }

bool InScope(const DataControlBlock* dcb) { return DeniesOtherWriters(dcb->openMode); }

// Reads past the mapping's end (records added since the file was measured)
// after which the file is measured and mapped again.
constexpr uint32_t kRemapAfter = 64;

class RecordCache {
 public:
  explicit RecordCache(const DataControlBlock* owner) : owner_(owner), paged_(InScope(owner)) {}
  ~RecordCache() {
    map_.Release();
    BlockCache::Destroy(pages_);
  }
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  const DataControlBlock* owner() const { return owner_; }

  Rc Read(uint32_t offset, uint8_t* buffer, uint32_t count);
  void Wrote(uint32_t offset, const uint8_t* bytes, uint32_t count);
  void Cut(uint32_t size);
  void Drop();
  // A header re-read: the file is measured again before the next read
  // through the mapping.
  void Remeasure() { map_checked_ = false; }

 private:
  // The bytes from the mapping when the owner is in a scope and the
  // mapping covers them; null otherwise.
  const uint8_t* Mapped(uint32_t offset, uint32_t count);
  // The pages and the file's length, made ready for a read; false when the
  // file is read without the cache this time.
  bool Ready();
  // Copies file bytes [from, to), which lie in `page`, to `out`, reading the
  // page when it is not here. *no_room when the cache has no block to read
  // it into (nothing was read).
  Rc FillPage(uint32_t page, uint32_t from, uint32_t to, uint8_t* out, bool* no_room);
  Rc Direct(uint32_t offset, uint8_t* buffer, uint32_t count);

  const DataControlBlock* owner_;
  const bool paged_;  // pages are kept (a deny-write open)
  FileMap map_;
  bool map_checked_ = false;  // measured since the last header re-read
  uint32_t reads_past_map_ = 0;
  BlockCache* pages_ = nullptr;  // made at the first read
  uint32_t failed_budget_ = 0;   // the budget a failed Create saw; 0 = none
  bool length_known_ = false;
  uint32_t length_ = 0;           // the file's length while known
  uint32_t last_page_ = kNoPage;  // the page the previous read ended in
  uint32_t high_page_ = 0;        // no page above this one is held
  bool full_ = false;             // a page has been evicted since the last drop
};

constinit HandleSlots<RecordCache> g_caches;

// The object itself lives in a page of the platform's memory, like the
// pages it keeps.
constexpr uint32_t kObjectBytes = (sizeof(RecordCache) + 4095) & ~uint32_t{4095};

RecordCache* NewCache(const DataControlBlock* dcb) {
  Rc rc = kOk;
  void* memory = CurrentEnv()->AllocPages(kObjectBytes, &rc);
  return memory == nullptr ? nullptr : new (memory) RecordCache(dcb);
}

void DeleteCache(RecordCache* cache) {
  cache->~RecordCache();
  (void)CurrentEnv()->FreePages(cache, kObjectBytes);
}

RecordCache* CacheOf(const DataControlBlock* dcb) {
  RecordCache* cache = g_caches.Get(dcb->handle);
  return cache != nullptr && cache->owner() == dcb ? cache : nullptr;
}

void DestroySlot(uint32_t handle) {
  RecordCache* cache = g_caches.Get(handle);
  if (cache == nullptr) return;
  (void)g_caches.Set(handle, nullptr);
  DeleteCache(cache);
}

bool RecordCache::Ready() {
  if (pages_ == nullptr) {
    const uint32_t budget = Var(VAR_RECORD_CACHE_SIZE);
    if (budget == 0 || budget == failed_budget_) return false;
    pages_ = BlockCache::Create(kRecordPageSize, VAR_RECORD_CACHE_SIZE);
    if (pages_ == nullptr) {
      failed_budget_ = budget;
      return false;
    }
  }
  if (!length_known_) {
    if (LengthFile(owner_->handle, &length_, owner_->fileOptions) != 0) return false;
    length_known_ = true;
  }
  return true;
}

const uint8_t* RecordCache::Mapped(uint32_t offset, uint32_t count) {
  if (!paged_ && owner_->fileLockCount == 0) return nullptr;
  if (!map_checked_) {
    map_checked_ = true;
    reads_past_map_ = 0;
    uint32_t size = 0;
    if (LengthFile(owner_->handle, &size, owner_->fileOptions) != 0) {
      map_.Release();
      return nullptr;
    }
    if (paged_) {
      // The same measure serves the pages: no second call for it.
      length_ = size;
      length_known_ = true;
    }
    if (size != map_.length() || !map_.mapped()) map_.Map(owner_->handle, size);
  }
  const uint8_t* bytes = map_.At(offset, count);
  if (bytes == nullptr && map_.mapped() && ++reads_past_map_ >= kRemapAfter) {
    map_checked_ = false;
  }
  return bytes;
}

void RecordCache::Drop() {
  map_checked_ = false;
  if (pages_ != nullptr) pages_->Clear();
  length_known_ = false;
  last_page_ = kNoPage;
  high_page_ = 0;
  full_ = false;
}

Rc RecordCache::Direct(uint32_t offset, uint8_t* buffer, uint32_t count) {
  const Rc rc = ReadAt(owner_->handle, offset, buffer, count, owner_->fileOptions);
  if (rc != 0) Drop();
  return rc;
}

Rc RecordCache::FillPage(uint32_t page, uint32_t from, uint32_t to, uint8_t* out, bool* no_room) {
  const uint32_t start = PageStart(page);
  uint32_t valid = 0;
  if (const uint8_t* bytes = pages_->Find(page, &valid); bytes != nullptr) {
    if (to - start <= valid) {
      std::memcpy(out, bytes + (from - start), to - from);
      return 0;
    }
    pages_->Forget(page);  // shorter than the file is now
  }
  const uint32_t want = std::min(kRecordPageSize, length_ - start);
  const uint32_t before = pages_->block_count();
  uint8_t* block = pages_->Claim(page, want);
  if (block == nullptr) {
    full_ = true;
    *no_room = true;
    return 0;
  }
  if (pages_->block_count() == before) full_ = true;
  high_page_ = std::max(high_page_, page);
  uint32_t got = want;
  const Rc rc = ReadAtFile(owner_->handle, &got, block, start, owner_->fileOptions);
  if (rc != 0) {
    // As a read of the record would have left it: the bytes the file gave,
    // zeros after them (none at all unless the read was short).
    const uint32_t have = rc == KES_ERROR_HANDLE_EOF ? std::min(got, want) : 0;
    const uint32_t kept = start + have > from ? std::min(to, start + have) - from : 0;
    std::memcpy(out, block + (from - start), kept);
    std::memset(out + kept, 0, to - from - kept);
    Drop();
    return rc;
  }
  std::memcpy(out, block + (from - start), to - from);
  return 0;
}

Rc RecordCache::Read(uint32_t offset, uint8_t* buffer, uint32_t count) {
  if (count != 0) {
    if (const uint8_t* bytes = Mapped(offset, count)) {
      std::memcpy(buffer, bytes, count);
      last_page_ = PageOf(offset + count - 1);
      return 0;
    }
  }
  if (!paged_) return Direct(offset, buffer, count);
  if (count == 0 || !Ready() || uint64_t{offset} + count > length_) {
    return Direct(offset, buffer, count);
  }
  const uint32_t end = offset + count;
  const uint32_t first = PageOf(offset);
  const uint32_t last = PageOf(end - 1);
  // A random miss in a full cache reads just the record.
  const bool near = last_page_ != kNoPage && (first == last_page_ + 1 || first + 1 == last_page_);
  if (full_ && !near && (first > high_page_ || pages_->Find(first) == nullptr)) {
    last_page_ = last;
    return Direct(offset, buffer, count);
  }
  last_page_ = last;
  for (uint32_t page = first; page <= last; ++page) {
    const uint32_t from = std::max(offset, PageStart(page));
    const uint32_t to = page == last ? end : PageStart(page + 1);
    bool no_room = false;
    const Rc rc = FillPage(page, from, to, buffer + (from - offset), &no_room);
    if (no_room) return Direct(offset, buffer, count);
    if (rc != 0) {
      // Bytes of earlier pages are real, but a failed read (not a short
      // one) leaves nothing that passes for data.
      if (rc != KES_ERROR_HANDLE_EOF) std::memset(buffer, 0, count);
      return rc;
    }
  }
  return 0;
}

void RecordCache::Wrote(uint32_t offset, const uint8_t* bytes, uint32_t count) {
  if (pages_ == nullptr || !length_known_ || count == 0) return;
  const uint32_t end = offset + count;
  for (uint32_t page = PageOf(offset); page <= PageOf(end - 1) && page <= high_page_; ++page) {
    uint32_t valid = 0;
    uint8_t* block = pages_->FindToChange(page, &valid);
    if (block == nullptr) continue;
    const uint32_t start = PageStart(page);
    const uint32_t from = std::max(offset, start);
    const uint32_t to = std::min(end, start + kRecordPageSize);
    if (to - start <= valid) {
      std::memcpy(block + (from - start), bytes + (from - offset), to - from);
    } else {
      pages_->Forget(page);  // the page grew: read it again when asked
    }
  }
  length_ = std::max(length_, end);
}

void RecordCache::Cut(uint32_t size) {
  if (size < map_.length()) {
    // No page past the new end may stay mapped.
    map_.Release();
    map_checked_ = false;
  }
  if (pages_ == nullptr || !length_known_) return;
  for (uint32_t page = PageOf(size); page <= high_page_; ++page) {
    uint32_t valid = 0;
    if (pages_->Find(page, &valid) != nullptr && PageStart(page) + valid > size) {
      pages_->Forget(page);
    }
  }
  length_ = size;
}

}  // namespace

void AttachRecordCache(const DataControlBlock* dcb) {
  // The handle is this open's now: whatever a closed file left under it goes.
  DestroySlot(dcb->handle);
  // Every open gets one while the budget is not 0: outside a deny-write
  // open it keeps no pages, only the mapping its lock scopes read through.
  if (Var(VAR_RECORD_CACHE_SIZE) == 0) return;
  RecordCache* cache = NewCache(dcb);
  if (cache == nullptr) return;
  if (!g_caches.Set(dcb->handle, cache)) DeleteCache(cache);
}

void DetachRecordCache(const DataControlBlock* dcb) {
  if (CacheOf(dcb) != nullptr) DestroySlot(dcb->handle);
}

void DropRecordCache(const DataControlBlock* dcb) {
  if (RecordCache* cache = CacheOf(dcb)) cache->Drop();
}

void NoteDataHeaderRead(const DataControlBlock* dcb) {
  if (RecordCache* cache = CacheOf(dcb)) cache->Remeasure();
}

Rc ReadData(const DataControlBlock* dcb, uint32_t offset, void* buffer, uint32_t count) {
  if (RecordCache* cache = CacheOf(dcb)) {
    return cache->Read(offset, static_cast<uint8_t*>(buffer), count);
  }
  return ReadAt(dcb->handle, offset, buffer, count, dcb->fileOptions);
}

Rc ReadDataDirect(const DataControlBlock* dcb, uint32_t offset, void* buffer, uint32_t count) {
  const Rc rc = ReadAt(dcb->handle, offset, buffer, count, dcb->fileOptions);
  if (rc != 0) DropRecordCache(dcb);
  return rc;
}

Rc WriteData(const DataControlBlock* dcb, uint32_t offset, const void* buffer, uint32_t count) {
  const Rc rc = WriteAt(dcb->handle, offset, buffer, count, dcb->fileOptions);
  if (RecordCache* cache = CacheOf(dcb)) {
    if (rc != 0) {
      cache->Drop();
    } else if (count == 0) {
      cache->Cut(offset);  // a zero-length write sets the size
    } else {
      cache->Wrote(offset, static_cast<const uint8_t*>(buffer), count);
    }
  }
  return rc;
}

Rc SetDataSize(const DataControlBlock* dcb, uint32_t size) {
  const Rc rc = SetFileSize(dcb->handle, size, dcb->fileOptions);
  if (RecordCache* cache = CacheOf(dcb)) {
    if (rc != 0) {
      cache->Drop();
    } else {
      cache->Cut(size);
    }
  }
  return rc;
}

}  // namespace kes
