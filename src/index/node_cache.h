// The node cache of an open index: nodes kept in memory while nothing else
// can change the file.
//
// A control block is in a scope while it holds the index lock (shared or
// exclusive: every writer must hold it exclusively), or for as long as its
// file is open denying writers to others (deny-write, deny-both). In a
// scope the B-tree manager takes nodes from the cache and puts every node
// it reads or writes there; outside one it reads and writes the file as if
// there were no cache, and a node written there drops the cache.
//
// Writes outside an exclusive lock are write-through: the node goes to the
// file, then to the cache (or only to the file, where the mapping below
// shows it), so the file is after every call what it would be without a
// cache. With VAR_WRITE_BACK set (the default), an exclusive lock scope
// instead holds node writes in the cache (dirty) and writes them at the
// end of the scope, flush or close
// (Ix4FlushHeader), in node order, after the incomplete-update mark and
// before the header that clears it; a dirty node the cache must make room
// for is written early the same way. A crash inside such a scope leaves the
// mark set (or, before the first write, the file as it was).
//
// The cache outlives a lock scope only as long as the file's header stays
// exactly as this control block last saw it on disk: every writer's first
// node write sets the incomplete-update mark in the header and its
// write-back bumps updateCount, so another process's change (finished, or
// cut short by a crash) always alters the header the next first lock
// re-reads. A different header drops every node.
//
// The cache is dropped after a failed B-tree operation (dirty nodes stay:
// they are this control block's changes and reach the file with the next
// write-back), rebuilt from scratch by a rebuild or zap, and freed at close.
#ifndef KESDB_SRC_INDEX_NODE_CACHE_H_
#define KESDB_SRC_INDEX_NODE_CACHE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"
#include "os/block_cache.h"

namespace kes {

// True while nothing but this control block can change its index file.
bool InIndexScope(const IndexControlBlock* icb);

// The cache to use for this call: the control block's (made on first use)
// when it is in a scope and VAR_NODE_CACHE_SIZE is not 0; else null.
BlockCache* ScopeNodeCache(IndexControlBlock* icb);

// True when node writes of this call are to be held (write-back on and an
// exclusive lock held).
bool HoldNodeWrites(const IndexControlBlock* icb);

// Writes node `node` (`bytes`, one node) to the file: the incomplete-update
// mark first, then the node. The path of every node write.
Rc WriteNodeToFile(IndexControlBlock* icb, uint32_t node, const uint8_t* bytes);

// Where a cache sends the held nodes it writes (write-back, or room made).
class NodeWriter final : public BlockWriter {
 public:
  explicit NodeWriter(IndexControlBlock* icb) : icb_(icb) {}
  Rc WriteBlock(uint32_t key, const uint8_t* bytes) override;

 private:
  IndexControlBlock* icb_;
};

// After a node write outside any scope: nothing cached can be trusted.
void ForgetNodeCache(IndexControlBlock* icb);
// After a failed operation: drops every clean node.
void DropCleanNodes(IndexControlBlock* icb);
// Before and after a rebuild or a zap: drops every node, dirty ones too
// (the file is being rewritten whole).
void DiscardNodeCache(IndexControlBlock* icb);
// At close: frees the cache.
void DestroyNodeCache(IndexControlBlock* icb);
// At open, for the handle just opened: whatever cache a file closed
// without its control block's close left under the same handle number goes.
void ForgetNodeCacheOfHandle(uint32_t handle);

// In a scope, nodes are read from a read-only shared mapping of the file
// (os/file_map.h) where the platform allows one, so that the kernel's page
// cache serves them and the cache above keeps only what the mapping cannot
// give: held nodes, and nodes past the mapped length. The file is measured
// at the first read of every scope and the mapping follows its length.
//
// The node at `offset` as the mapping holds it (the file's bytes, written
// through any handle), or null when it is not mapped: a call in a scope
// whose control block has a cache (ScopeNodeCache) only.
const uint8_t* MappedNode(IndexControlBlock* icb, uint32_t offset, uint32_t node_size);
// True when the node at `offset` lies in the mapping as it stands now.
bool NodeIsMapped(const IndexControlBlock* icb, uint32_t offset, uint32_t node_size);

// Writes held nodes in node order (see above); 0 when there are none.
Rc WriteBackNodes(IndexControlBlock* icb);

// The header a re-read found in the file: a cache kept under any other
// header than the one this control block last saw there is dropped.
void NoteHeaderRead(IndexControlBlock* icb, const Ix4Header& on_disk);
// This control block wrote its header image back, or the one byte of its
// state flags.
void NoteHeaderWritten(IndexControlBlock* icb);
void NoteStateFlagsWritten(IndexControlBlock* icb, uint8_t state);
// After a header re-read failed: the file can no longer be vouched for.
void NoteHeaderUnknown(IndexControlBlock* icb);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_NODE_CACHE_H_
