// The node cache of an open index: scopes, write-back and the header that
// vouches for a cache across lock scopes.
#include "index/node_cache.h"

#include <cstring>

#include "frame/handle_slots.h"
#include "frame/vars.h"
#include "index/index_ops.h"
#include "index/ix4_node.h"
#include "os/env.h"
#include "os/file_map.h"
#include "os/services.h"

namespace kes {
namespace {

// What the cache keeps about its file beside the nodes.
struct FileRecord {
  IndexControlBlock* owner;
  // The header as the file has it, as far as this control block knows:
  // what it last read, with its own writes since applied.
  uint32_t seen_valid;
  Ix4Header seen;
  // The file mapped up to the length it had when last measured; measured
  // again (map_checked 0) at every scope start and after kRemapAfter reads
  // past the mapping's end.
  FileMap map;
  uint32_t map_checked;
  uint32_t reads_past_map;
};

// Nodes appended since the file was last measured are read with read
// calls (or found in the cache); after this many the file is mapped anew.
constexpr uint32_t kRemapAfter = 64;

constinit HandleSlots<BlockCache> g_caches;

FileRecord* RecordOf(BlockCache* cache) { return static_cast<FileRecord*>(cache->extra()); }

// The control block's cache, whether or not it is in a scope now.
BlockCache* Existing(const IndexControlBlock* icb) {
  BlockCache* cache = g_caches.Get(icb->handle);
  if (cache == nullptr || RecordOf(cache)->owner != icb) return nullptr;
  return cache;
}

// Drops clean nodes and stops vouching for the file.
void Distrust(BlockCache* cache) {
  cache->DropClean();
  RecordOf(cache)->seen_valid = 0;
}

void DestroyCache(BlockCache* cache) {
  RecordOf(cache)->map.Release();
  BlockCache::Destroy(cache);
}

// The mapping made ready for a read in a scope: measured again when a
// scope began since, or when many reads went past its end.
const FileMap& ReadyMap(const IndexControlBlock* icb, FileRecord* record) {
  if (record->map_checked == 0) {
    record->map_checked = 1;
    record->reads_past_map = 0;
    uint32_t size = 0;
    if (CurrentEnv()->FileSize(icb->handle, &size) != 0) {
      record->map.Release();
    } else if (size != record->map.length() || !record->map.mapped()) {
      record->map.Map(icb->handle, size);
    }
  }
  return record->map;
}

}  // namespace

bool InIndexScope(const IndexControlBlock* icb) {
  return icb->lockCount > 0 || DeniesOtherWriters(icb->openMode);
}

bool HoldNodeWrites(const IndexControlBlock* icb) {
  return icb->lockCount > 0 && (icb->flags & INDEX_LOCK_SHARED) == 0 && Var(VAR_WRITE_BACK) != 0;
}

BlockCache* ScopeNodeCache(IndexControlBlock* icb) {
  if (icb->handle == 0 || !InIndexScope(icb)) return nullptr;
  BlockCache* cache = g_caches.Get(icb->handle);
  if (cache != nullptr && RecordOf(cache)->owner == icb) {
    // Turned off with nodes still held: those must still be found.
    return Var(VAR_NODE_CACHE_SIZE) != 0 || cache->dirty_count() != 0 ? cache : nullptr;
  }
  if (Var(VAR_NODE_CACHE_SIZE) == 0) return nullptr;
  if (cache != nullptr) {
    // Left by a control block that no longer has this handle open; one
    // still holding changes is not ours to throw away.
    if (cache->dirty_count() != 0) return nullptr;
    (void)g_caches.Set(icb->handle, nullptr);
    DestroyCache(cache);
  }
  const uint32_t node_size = icb->header.nodeSize;
  if (!IsValidNodeSize(node_size)) return nullptr;
  cache = BlockCache::Create(node_size, VAR_NODE_CACHE_SIZE, sizeof(FileRecord));
  if (cache == nullptr) return nullptr;
  FileRecord* record = RecordOf(cache);
  record->owner = icb;
  // A clean image is the header as last read or written; a changed one is
  // not on disk, and the next re-read starts the cache afresh.
  if ((icb->flags & INDEX_HEADER_DIRTY) == 0) {
    record->seen = icb->header;
    record->seen_valid = 1;
  }
  if (!g_caches.Set(icb->handle, cache)) {
    DestroyCache(cache);
    return nullptr;
  }
  return cache;
}

Rc NodeWriter::WriteBlock(uint32_t key, const uint8_t* bytes) {
  return WriteNodeToFile(icb_, key, bytes);
}

Rc WriteNodeToFile(IndexControlBlock* icb, uint32_t node, const uint8_t* bytes) {
  const uint32_t node_size = icb->header.nodeSize;
  KES_RETURN_IF_ERROR(MarkIndexUpdating(icb));
  return WriteAt(icb->handle, static_cast<uint32_t>(NodeOffset(node, node_size)), bytes, node_size,
                 icb->fileOptions);
}

void ForgetNodeCache(IndexControlBlock* icb) {
  if (BlockCache* cache = Existing(icb)) Distrust(cache);
}

void DropCleanNodes(IndexControlBlock* icb) {
  if (BlockCache* cache = Existing(icb)) cache->DropClean();
}

void DiscardNodeCache(IndexControlBlock* icb) {
  if (BlockCache* cache = Existing(icb)) {
    cache->Clear();
    FileRecord* record = RecordOf(cache);
    record->seen_valid = 0;
    // The file may be cut short now: no page of the old length may stay.
    record->map.Release();
    record->map_checked = 0;
  }
}

void DestroyNodeCache(IndexControlBlock* icb) {
  if (BlockCache* cache = Existing(icb)) {
    (void)g_caches.Set(icb->handle, nullptr);
    DestroyCache(cache);
  }
}

void ForgetNodeCacheOfHandle(uint32_t handle) {
  if (BlockCache* cache = g_caches.Get(handle)) {
    (void)g_caches.Set(handle, nullptr);
    DestroyCache(cache);
  }
}

const uint8_t* MappedNode(IndexControlBlock* icb, uint32_t offset, uint32_t node_size) {
  BlockCache* cache = Existing(icb);
  if (cache == nullptr) return nullptr;
  FileRecord* record = RecordOf(cache);
  const uint8_t* bytes = ReadyMap(icb, record).At(offset, node_size);
  if (bytes == nullptr && record->map.mapped() && ++record->reads_past_map >= kRemapAfter) {
    record->map_checked = 0;
  }
  return bytes;
}

bool NodeIsMapped(const IndexControlBlock* icb, uint32_t offset, uint32_t node_size) {
  BlockCache* cache = Existing(icb);
  return cache != nullptr && RecordOf(cache)->map.At(offset, node_size) != nullptr;
}

Rc WriteBackNodes(IndexControlBlock* icb) {
  BlockCache* cache = Existing(icb);
  if (cache == nullptr || cache->dirty_count() == 0) return kOk;
  NodeWriter writer(icb);
  KES_RETURN_IF_ERROR(cache->Flush(&writer));
  // Written, the nodes are the mapping's to give: copies kept here would
  // only hold the memory twice.
  if (RecordOf(cache)->map.mapped()) cache->DropClean();
  return kOk;
}

void NoteHeaderRead(IndexControlBlock* icb, const Ix4Header& on_disk) {
  BlockCache* cache = Existing(icb);
  if (cache == nullptr) return;
  FileRecord* record = RecordOf(cache);
  if (record->seen_valid == 0 || std::memcmp(&record->seen, &on_disk, sizeof on_disk) != 0) {
    cache->DropClean();
  }
  // A scope begins (or the header is re-read in one): the file is measured
  // again before the next node is read through the mapping, so a file cut
  // short by another program meanwhile is read, not faulted on.
  record->map_checked = 0;
  record->seen = on_disk;
  record->seen_valid = 1;
}

void NoteHeaderWritten(IndexControlBlock* icb) {
  BlockCache* cache = Existing(icb);
  if (cache == nullptr) return;
  FileRecord* record = RecordOf(cache);
  record->seen = icb->header;
  record->seen_valid = 1;
}

void NoteStateFlagsWritten(IndexControlBlock* icb, uint8_t state) {
  BlockCache* cache = Existing(icb);
  if (cache != nullptr) RecordOf(cache)->seen.stateFlags = state;
}

void NoteHeaderUnknown(IndexControlBlock* icb) { ForgetNodeCache(icb); }

}  // namespace kes
