// The B-tree manager: KesFuncIx4BTM and its internal steps.
//
// One BTreeManager lives for one call. It works on the caller's control
// block only (position, node cache, header image, statistics) and on the
// index file through the platform's positioned transfers. The steps keep the
// names the design gives them (ReadNode, SearchNode, StepNext, ...), so that
// each can be read against the description of the tree. Every number taken
// from the file (counts, child pointers, free-chain links) is checked before
// it indexes a buffer, and every walk is bounded by the 15-entry path.
#include "index/btree.h"

#include <algorithm>
#include <cstring>

#include "frame/guard.h"
#include "frame/usable_limit.h"
#include "frame/vars.h"
#include "index/index_ops.h"
#include "index/node_cache.h"
#include "keys/compare.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kPosKeep = ~(POS_GAP | POS_BEFORE_FIRST | POS_LAST_IN_NODE);
// Longest key plus its record number, and the longest piece an insertion
// moves up the tree (Piece).
constexpr uint32_t kScratchKey = IX4_MAX_KEY_LENGTH + 4;
constexpr uint32_t kPieceSize = IX4_MAX_KEY_LENGTH + 12;

class BTreeManager {
 public:
  explicit BTreeManager(IndexControlBlock* b)
      : icb_(b),
        header_(b->header),
        key_length_(b->header.keyLength),
        item_size_(b->header.keyLength + 4),
        max_keys_(b->header.maxKeysPerNode),
        node_size_(b->header.nodeSize),
        node_(b->nodeBuffer, b->header.nodeSize, b->header.keyLength),
        cache_(ScopeNodeCache(b)),
        hold_writes_(cache_ != nullptr && HoldNodeWrites(b)),
        writer_(b) {}

  Rc Run(uint32_t op, const uint8_t* key, uint32_t rec);
  Rc Reset();

 private:
  // --- Operations -------------------------------------------------------
  Rc Insert(const uint8_t* key, uint32_t rec);
  Rc Delete(const uint8_t* key, uint32_t rec);
  Rc Find(const uint8_t* key, uint32_t rec);
  Rc Reseek(const uint8_t* key, uint32_t rec);
  Rc Next(const uint8_t* key, uint32_t rec);
  Rc Prev(const uint8_t* key, uint32_t rec);
  Rc FindOrPrev(const uint8_t* key, uint32_t rec);

  // --- Steps --------------------------------------------------------------
  uint32_t ChildBeforeStep(int32_t index) const;
  Rc ReadNode();
  Rc WriteNode();
  Rc AllocNode();
  // Before the first node an insert may append: the header's nextNode
  // must lie at the end of the nodes the file (or the nodes held for it)
  // holds. A damaged header naming a node far past the end would make the
  // append leave a hole of gigabytes; it is refused before anything is
  // written.
  Rc CheckNextNode();
  Rc FreeNode();
  Rc PushPath(int32_t recorded_index);
  // Records the position in the path and moves down to `child`. A child
  // that is the node itself or one of its ancestors on the path would make
  // the walk go round: refused with DBE_PATH_TOO_DEEP, as the depth limit
  // would refuse it a few rounds later.
  Rc Descend(int32_t recorded_index, uint32_t child);
  // The entry a step starts from (`forward`: the one before the gap for a
  // gap), copied and decoded into `key` with its record number; false when
  // the position offers none or its node is not in nodeBuffer.
  bool StepBound(bool forward, uint8_t* key, uint32_t* rec);
  // After a step that landed on an entry: the entry must lie beyond the
  // bound in the step's direction. In a sound tree it always does; a
  // damaged child pointer leads back into keys already passed, and a walk
  // that went on would go round for ever (DBE_BAD_POSITION).
  Rc CheckStepDirection(bool forward, const uint8_t* bound, uint32_t bound_rec);
  bool PopPath();
  Rc SearchNode(const uint8_t* key, uint32_t rec);
  Rc FindKey(const uint8_t* key, uint32_t rec);
  void LoadCurrentKey();
  Rc StepNext();
  Rc StepPrev();
  Rc CanMerge(const NodeView& parent, int32_t separator, bool* yes);
  // The steps of Delete after the key is found.
  Rc TakeSuccessorsPlace();
  Rc RebalanceAfterRemove(bool* current_freed);
  Rc FreeEmptiedNode(bool* current_freed);
  Rc ChooseMergeSeparator(const NodeView& parent, int32_t* separator);
  Rc MergeWithSibling(uint32_t parent, uint32_t separator);
  Rc PositionAfterDelete(const uint8_t* key, uint32_t rec, bool current_freed);
  Rc EnsureWorkNode();
  // Writes `bytes` as node `node`: to the file (and the cache, in a
  // scope), or, when writes are held, to the cache alone.
  Rc StoreNode(uint32_t node, const uint8_t* bytes);
  // The length of a node image without the zero bytes that end it: what a
  // cache hit copies (the cache keeps it as the block's tag).
  uint32_t SignificantLength(const uint8_t* bytes) const;

  // --- Helpers -------------------------------------------------------------
  // Writes a node image other than nodeBuffer (the workNode) as `node`.
  Rc WriteImage(NodeView image, uint32_t node);
  // Offset of `node` checked against the 32-bit file and the lock bound.
  Rc NodeFileOffset(uint32_t node, Rc beyond_file, uint32_t* offset) const;
  // nodeBuffer's count must be 1..maxKeysPerNode.
  Rc CheckCount() const {
    const uint32_t c = node_.count();
    return (c == 0 || c > max_keys_) ? Corrupt(DBE_BAD_NODE_COUNT) : kOk;
  }
  // Removes entry currentIndex from nodeBuffer; `or_children` folds its two
  // child pointers into the one before it (a merge keeps the left child).
  void RemoveEntry(bool or_children);
  int32_t Compare(const uint8_t* search, uint32_t search_rec, const uint8_t* stored,
                  uint32_t stored_rec);
  bool Gap() const { return (icb_->positionState & POS_GAP) != 0; }
  void SetGap() { icb_->positionState |= POS_GAP; }
  void ClearGap() { icb_->positionState &= ~POS_GAP; }
  bool RecnoOrder() const { return (header_.keyFlags & KEYFLAG_RECNO_ORDER) != 0; }
  NodeView Work() const {
    return NodeView(static_cast<uint8_t*>(icb_->workNode), node_size_, key_length_);
  }

  IndexControlBlock* icb_;
  Ix4Header& header_;
  const uint32_t key_length_;
  const uint32_t item_size_;  // key and record number of one entry
  const uint32_t max_keys_;
  const uint32_t node_size_;
  NodeView node_;            // over nodeBuffer
  BlockCache* const cache_;  // null outside a scope or with the cache off
  const bool hold_writes_;
  NodeWriter writer_;
};

// --- Dispatch ----------------------------------------------------------------

Rc BTreeManager::Run(uint32_t op, const uint8_t* key, uint32_t rec) {
  switch (op) {
    case BTM_RESET:
      return Reset();
    case BTM_INSERT:
      return Insert(key, rec);
    case BTM_DELETE:
      return Delete(key, rec);
    case BTM_FIND:
      return Find(key, rec);
    case BTM_NEXT:
      return Next(key, rec);
    case BTM_PREV:
      return Prev(key, rec);
    default:
      return FindOrPrev(key, rec);
  }
}

// --- Steps -------------------------------------------------------------------

// The subtree a backward step enters below the entry at `index`: the one
// after it, or child 0 for index -1.
uint32_t BTreeManager::ChildBeforeStep(int32_t index) const {
  return index < 0 ? node_.child(0) : node_.child(static_cast<uint32_t>(index) + 1);
}

Rc BTreeManager::NodeFileOffset(uint32_t node, Rc beyond_file, uint32_t* offset) const {
  const uint64_t off = NodeOffset(node, node_size_);
  if (off >= kOffsetLimit) return beyond_file;
  const uint64_t limit = UsableLimit(icb_->lockOffset, (icb_->flags & INDEX_HALF_LOCK_OFFSET) != 0,
                                     Var(VAR_SIZE_RESERVE));
  if (off >= limit) return DBE_SIZE_LIMIT;
  *offset = static_cast<uint32_t>(off);
  return kOk;
}

Rc BTreeManager::ReadNode() {
  if (icb_->currentNode == 0) return DBE_READ_NODE_ZERO;
  ++icb_->statNodeReads;
  if (icb_->currentNode == icb_->bufferedNode) {
    ++icb_->statNodeHits;
    return kOk;
  }
  icb_->bufferedNode = icb_->currentNode;
  uint32_t offset = 0;
  // A node number whose offset does not fit the file lies past its end.
  KES_RETURN_IF_ERROR(NodeFileOffset(icb_->currentNode, KES_ERROR_HANDLE_EOF, &offset));
  if (cache_ != nullptr) {
    uint32_t length = 0;
    if (const uint8_t* kept = cache_->Find(icb_->currentNode, &length)) {
      // Only the bytes up to the zeros that end the node are copied; the
      // zeros are written instead of read.
      std::memcpy(node_.bytes(), kept, length);
      std::memset(node_.bytes() + length, 0, node_size_ - length);
      ++icb_->statNodeHits;
      return kOk;
    }
  }
  if (cache_ != nullptr) {
    if (const uint8_t* mapped = MappedNode(icb_, offset, node_size_)) {
      std::memcpy(node_.bytes(), mapped, node_size_);
      ++icb_->statNodeHits;
      return kOk;
    }
  }
  KES_RETURN_IF_ERROR(ReadAt(icb_->handle, offset, node_.bytes(), node_size_, icb_->fileOptions));
  if (cache_ == nullptr) return kOk;
  bool held = false;
  return cache_->Put(icb_->currentNode, node_.bytes(), false, SignificantLength(node_.bytes()),
                     &writer_, &held);
}

uint32_t BTreeManager::SignificantLength(const uint8_t* bytes) const {
  uint32_t n = node_size_;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + n - 8, 8);
    if (word != 0) break;
    n -= 8;
  }
  while (n > 0 && bytes[n - 1] == 0) --n;
  return n;
}

Rc BTreeManager::StoreNode(uint32_t node, const uint8_t* bytes) {
  if (cache_ == nullptr) {
    // Outside a scope: what any cache holds may be overtaken by this write.
    ForgetNodeCache(icb_);
    return WriteNodeToFile(icb_, node, bytes);
  }
  bool held = false;
  const uint32_t length = SignificantLength(bytes);
  if (hold_writes_) {
    // The mark reaches the disk before the first node is held: a writer
    // killed while its changes live only here leaves a marked index.
    KES_RETURN_IF_ERROR(MarkIndexHolding(icb_));
    KES_RETURN_IF_ERROR(cache_->Put(node, bytes, true, length, &writer_, &held));
    // Held nodes reach the file with the header's write-back.
    icb_->flags |= INDEX_HEADER_DIRTY;
    if (held) return kOk;
    return WriteNodeToFile(icb_, node, bytes);
  }
  KES_RETURN_IF_ERROR(WriteNodeToFile(icb_, node, bytes));
  uint32_t offset = 0;
  if (NodeFileOffset(node, KES_ERROR_HANDLE_EOF, &offset) == kOk &&
      NodeIsMapped(icb_, offset, node_size_)) {
    // The mapping shows the write: a copy here would only double the memory.
    cache_->Forget(node);
    return kOk;
  }
  return cache_->Put(node, bytes, false, length, &writer_, &held);
}

Rc BTreeManager::WriteNode() {
  if (icb_->currentNode == 0) return DBE_WRITE_NODE_ZERO;
  // A free node keeps its link and mark; any other node is zero after its
  // entries.
  if ((icb_->positionState & POS_FREEING) != 0) {
    node_.ZeroFrom(kFreeZerosFrom);
  } else {
    node_.ZeroTail();
  }
  icb_->bufferedNode = icb_->currentNode;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(NodeFileOffset(icb_->currentNode, DBE_SIZE_LIMIT, &offset));
  return StoreNode(icb_->currentNode, node_.bytes());
}

Rc BTreeManager::WriteImage(NodeView image, uint32_t node) {
  if (node == 0) return DBE_WRITE_NODE_ZERO;
  image.ZeroTail();
  // nodeBuffer keeps the node it holds; only a copy of this node goes stale.
  if (icb_->bufferedNode == node) icb_->bufferedNode = kNoBufferedNode;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(NodeFileOffset(node, DBE_SIZE_LIMIT, &offset));
  return StoreNode(node, image.bytes());
}

Rc BTreeManager::AllocNode() {
  if (header_.freeList != 0) {
    icb_->currentNode = header_.freeList;
    KES_RETURN_IF_ERROR(ReadNode());
    if (!node_.HasFreeMark()) return Corrupt(DBE_BAD_FREE_NODE);
    header_.freeList = node_.next_free();
  } else {
    icb_->currentNode = header_.nextNode;
    ++header_.nextNode;
  }
  // nodeBuffer now holds the new node being built, not what the file has.
  node_.ZeroFrom(0);
  icb_->bufferedNode = kNoBufferedNode;
  icb_->currentIndex = 0;
  SetGap();
  return kOk;
}

Rc BTreeManager::CheckNextNode() {
  if (header_.nextNode <= 1) return kOk;
  const uint32_t last = header_.nextNode - 1;  // the last node appended so far
  // A cached node is in the file (clean) or held by write-back to be
  // written there (dirty): either way the file need not be asked.
  if (cache_ != nullptr && cache_->Holds(last)) return kOk;
  uint32_t length = 0;
  KES_RETURN_IF_ERROR(LengthFile(icb_->handle, &length, icb_->fileOptions));
  // A last node cut short still counts: appending after it leaves no hole.
  if (NodeOffset(last, node_size_) < length) return kOk;
  return Corrupt(KES_ERROR_HANDLE_EOF);
}

Rc BTreeManager::FreeNode() {
  node_.MakeFree(header_.freeList);
  icb_->positionState |= POS_FREEING;
  Rc rc = WriteNode();
  icb_->positionState &= ~POS_FREEING;
  if (rc != kOk) return rc;
  header_.freeList = icb_->currentNode;
  ++icb_->statFreedNodes;
  return kOk;
}

Rc BTreeManager::PushPath(int32_t recorded_index) {
  if (icb_->pathDepth >= IX4_MAX_PATH_DEPTH) return Corrupt(DBE_PATH_TOO_DEEP);
  Ix4PathEntry& p = icb_->path[icb_->pathDepth];
  p.gapFlag = Gap() ? 1 : 0;
  p.entryIndex = static_cast<uint8_t>(recorded_index & 0xFF);
  p.reserved[0] = p.reserved[1] = 0;
  p.node = icb_->currentNode;
  ++icb_->pathDepth;
  return kOk;
}

Rc BTreeManager::Descend(int32_t recorded_index, uint32_t child) {
  if (child == icb_->currentNode) return Corrupt(DBE_PATH_TOO_DEEP);
  const uint32_t depth = std::min<uint32_t>(icb_->pathDepth, IX4_MAX_PATH_DEPTH);
  for (uint32_t i = 0; i < depth; ++i) {
    if (icb_->path[i].node == child) return Corrupt(DBE_PATH_TOO_DEEP);
  }
  KES_RETURN_IF_ERROR(PushPath(recorded_index));
  icb_->currentNode = child;
  return kOk;
}

bool BTreeManager::StepBound(bool forward, uint8_t* key, uint32_t* rec) {
  if (icb_->currentNode == 0 || icb_->bufferedNode != icb_->currentNode) return false;
  const uint32_t count = node_.count();
  if (count == 0 || count > max_keys_) return false;
  int64_t i = icb_->currentIndex;
  if (Gap() && forward) --i;  // a gap lies after entry currentIndex - 1
  if (i < 0 || i >= static_cast<int64_t>(count)) return false;
  const auto entry = static_cast<uint32_t>(i);
  std::memcpy(key, node_.key(entry), key_length_);
  key[key_length_] = 0;
  *rec = node_.record(entry);
  if (icb_->keyTransformHook != nullptr &&
      icb_->keyTransformHook(KEYTRANSFORM_DECODE, icb_, key, *rec) != kOk) {
    return false;
  }
  return true;
}

Rc BTreeManager::CheckStepDirection(bool forward, const uint8_t* bound, uint32_t bound_rec) {
  const int32_t c = Compare(icb_->currentKey, icb_->currentRecord, bound, bound_rec);
  // Under KEYFLAG_RECNO_ORDER no two entries are equal: an equal one is the
  // bound itself, reached again.
  const bool wrong = forward ? c < 0 : c > 0;
  if (wrong || (c == 0 && RecnoOrder())) return Corrupt(DBE_BAD_POSITION);
  return kOk;
}

bool BTreeManager::PopPath() {
  if (icb_->pathDepth == 0 || icb_->pathDepth > IX4_MAX_PATH_DEPTH) {
    icb_->pathDepth = 0;
    return false;
  }
  --icb_->pathDepth;
  const Ix4PathEntry& p = icb_->path[icb_->pathDepth];
  icb_->currentNode = p.node;
  icb_->currentIndex = p.entryIndex;
  if (p.gapFlag != 0) {
    SetGap();
  } else {
    ClearGap();
  }
  return true;
}

int32_t BTreeManager::Compare(const uint8_t* search, uint32_t search_rec, const uint8_t* stored,
                              uint32_t stored_rec) {
  int32_t c = SortCompare(icb_, search, stored, nullptr, 0);
  if (c == 0 && search_rec != 0 && RecnoOrder()) {
    if (search_rec < stored_rec) return -1;
    if (search_rec > stored_rec) return 1;
  }
  return c;
}

Rc BTreeManager::SearchNode(const uint8_t* key, uint32_t rec) {
  const uint32_t count = node_.count();
  if (count == 0 || count > max_keys_) return Corrupt(DBE_BAD_NODE_COUNT);
  icb_->positionState &= ~(POS_GAP | POS_LAST_IN_NODE);

  uint8_t scratch[kScratchKey];
  auto probe = [&](uint32_t i, int32_t* result) -> Rc {
    const uint8_t* stored = node_.key(i);
    const uint32_t stored_rec = node_.record(i);
    if (icb_->keyTransformHook != nullptr) {
      std::memcpy(scratch, stored, key_length_);
      scratch[key_length_] = 0;
      Rc rc = icb_->keyTransformHook(KEYTRANSFORM_DECODE, icb_, scratch, stored_rec);
      if (rc != kOk) return rc;
      stored = scratch;
    }
    *result = Compare(key, rec, stored, stored_rec);
    return kOk;
  };

  int32_t c = 0;
  uint32_t answer = 0;
  bool exact = false;
  KES_RETURN_IF_ERROR(probe(0, &c));
  if (c <= 0) {
    exact = c == 0;
  } else {
    uint32_t lo = 1;
    uint32_t hi = count;
    uint32_t mid = 1;
    bool above = false;
    while (lo <= hi) {
      mid = (lo + hi) / 2;
      KES_RETURN_IF_ERROR(probe(mid - 1, &c));
      if (c == 0) {
        exact = true;
        break;
      }
      if (c < 0) {
        hi = mid - 1;
        above = false;
      } else {
        lo = mid + 1;
        above = true;
      }
    }
    answer = (exact || !above) ? mid - 1 : mid;
  }
  icb_->currentIndex = static_cast<int32_t>(answer);
  if (exact) {
    if (answer == count - 1) icb_->positionState |= POS_LAST_IN_NODE;
    return kOk;
  }
  SetGap();
  return DBE_KEY_NOT_FOUND;
}

Rc BTreeManager::FindKey(const uint8_t* key, uint32_t rec) {
  if (header_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : Rc{DBE_INDEX_EMPTY};
  }
  ++icb_->statSearches;
  if (icb_->currentNode != 0) {
    KES_RETURN_IF_ERROR(ReadNode());
    Rc rc = SearchNode(key, rec);
    if (rc != DBE_KEY_NOT_FOUND) return rc;
  }
  if (header_.rootNode == 0) return DBE_NO_ROOT;
  icb_->pathDepth = 0;
  ClearGap();
  icb_->currentNode = header_.rootNode;
  for (;;) {
    KES_RETURN_IF_ERROR(ReadNode());
    Rc rc = SearchNode(key, rec);
    if (rc != DBE_KEY_NOT_FOUND) return rc;
    uint32_t child = node_.child(static_cast<uint32_t>(icb_->currentIndex));
    if (child == 0) {
      SetGap();
      return DBE_KEY_NOT_FOUND;
    }
    KES_RETURN_IF_ERROR(Descend(icb_->currentIndex, child));
  }
}

void BTreeManager::LoadCurrentKey() {
  const uint32_t count = node_.count();
  const int32_t i = icb_->currentIndex;
  // A gap after the last entry loads zeros, as the zeroed node tail reads.
  if (i >= 0 && static_cast<uint32_t>(i) < count && count <= max_keys_) {
    std::memcpy(icb_->currentKey, node_.key(static_cast<uint32_t>(i)), key_length_);
    icb_->currentRecord = node_.record(static_cast<uint32_t>(i));
  } else {
    std::memset(icb_->currentKey, 0, key_length_);
    icb_->currentRecord = 0;
  }
  if (key_length_ < sizeof icb_->currentKey) {
    icb_->currentKey[key_length_] = 0;
  } else {
    icb_->currentKeyEnd = 0;
  }
  if (icb_->keyTransformHook != nullptr) {
    (void)icb_->keyTransformHook(KEYTRANSFORM_DECODE, icb_, icb_->currentKey, icb_->currentRecord);
  }
}

Rc BTreeManager::StepNext() {
  if (header_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : Rc{DBE_INDEX_EMPTY};
  }
  bool from_root = icb_->currentNode == 0;
  if (from_root) {
    icb_->pathDepth = 0;
    icb_->currentNode = header_.rootNode;
    icb_->currentIndex = 0;
  }
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  for (;;) {
    if (!from_root) {
      // From a gap, the entry at currentIndex comes next; a gap after the
      // last entry finishes the node, and the parent's gap the path records
      // is where the walk continues.
      while (Gap()) {
        const int32_t count = static_cast<int32_t>(node_.count());
        if (icb_->currentIndex < 0 || icb_->currentIndex > count) return Corrupt(DBE_BAD_POSITION);
        if (icb_->currentIndex < count) {
          ClearGap();
          return kOk;
        }
        if (!PopPath()) {
          ClearGap();
          (void)StepPrev();
          return DBE_END_OF_INDEX;
        }
        KES_RETURN_IF_ERROR(ReadNode());
        KES_RETURN_IF_ERROR(CheckCount());
      }
      // On an entry, the next one is the leftmost of the subtree after it.
      if (icb_->currentIndex < 0 || icb_->currentIndex >= static_cast<int32_t>(node_.count())) {
        return Corrupt(DBE_BAD_POSITION);
      }
      ++icb_->currentIndex;
    }
    from_root = false;
    SetGap();
    for (;;) {
      uint32_t child = node_.child(static_cast<uint32_t>(icb_->currentIndex));
      if (child == 0) break;
      KES_RETURN_IF_ERROR(Descend(icb_->currentIndex, child));
      icb_->currentIndex = 0;
      SetGap();
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    }
  }
}

Rc BTreeManager::StepPrev() {
  if (header_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : Rc{DBE_INDEX_EMPTY};
  }
  auto beginning = [this]() -> Rc {
    (void)Reset();
    (void)StepNext();
    return DBE_TOP_OF_INDEX;
  };
  if (icb_->currentNode == 0) return beginning();
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  for (;;) {
    // From a gap, the entry at currentIndex comes before; -1 means the node
    // is finished and the parent's entry before the recorded gap is next.
    while (Gap()) {
      if (icb_->currentIndex >= 0) {
        if (icb_->currentIndex >= static_cast<int32_t>(node_.count()))
          return Corrupt(DBE_BAD_POSITION);
        ClearGap();
        return kOk;
      }
      if (icb_->currentIndex != -1) return Corrupt(DBE_BAD_POSITION);
      if (!PopPath()) return beginning();
      --icb_->currentIndex;
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    }
    // On an entry (or just after the last one), the one before is the
    // rightmost of the subtree before it.
    if (icb_->currentIndex < 0 || icb_->currentIndex > static_cast<int32_t>(node_.count())) {
      return Corrupt(DBE_BAD_POSITION);
    }
    --icb_->currentIndex;
    SetGap();
    uint32_t child = ChildBeforeStep(icb_->currentIndex);
    while (child != 0) {
      KES_RETURN_IF_ERROR(Descend(icb_->currentIndex + 1, child));
      SetGap();
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
      icb_->currentIndex = static_cast<int32_t>(node_.count()) - 1;
      child = ChildBeforeStep(icb_->currentIndex);
    }
  }
}

Rc BTreeManager::CanMerge(const NodeView& parent, int32_t separator, bool* yes) {
  *yes = false;
  const uint32_t left = parent.child(static_cast<uint32_t>(separator));
  const uint32_t right = parent.child(static_cast<uint32_t>(separator) + 1);
  if (left == 0 || right == 0) return kOk;
  icb_->currentNode = right;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  const uint32_t right_count = node_.count();
  icb_->currentNode = left;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  *yes = node_.count() + right_count + 1 <= max_keys_;
  return kOk;
}

void BTreeManager::RemoveEntry(bool or_children) {
  node_.RemoveEntry(static_cast<uint32_t>(icb_->currentIndex), or_children,
                    (icb_->positionState & POS_LAST_IN_NODE) != 0);
  icb_->positionState &= ~POS_LAST_IN_NODE;
}

// --- Operations ----------------------------------------------------------------

Rc BTreeManager::Reset() {
  icb_->currentNode = 0;
  icb_->currentIndex = 0;
  icb_->pathDepth = 0;
  icb_->currentRecord = 0;
  std::memset(icb_->currentKey, 0, std::min<uint32_t>(key_length_, sizeof icb_->currentKey));
  icb_->bufferedNode = kNoBufferedNode;
  icb_->positionState &= kPosKeep;
  return (header_.keyCount != 0 && header_.rootNode == 0) ? Rc{DBE_NO_ROOT} : kOk;
}

Rc BTreeManager::Find(const uint8_t* key, uint32_t rec) {
  Rc rc = FindKey(key, rec);
  if (rc == kOk) LoadCurrentKey();
  return rc;
}

// With INDEX_RESEEK the caller's last key is found again first (a missing
// key leaves the gap where it was); otherwise the step counts as a search.
Rc BTreeManager::Reseek(const uint8_t* key, uint32_t rec) {
  if ((icb_->flags & INDEX_RESEEK) == 0) {
    ++icb_->statSearches;
    return kOk;
  }
  Rc rc = FindKey(key, rec);
  return rc == DBE_KEY_NOT_FOUND ? kOk : rc;
}

Rc BTreeManager::Next(const uint8_t* key, uint32_t rec) {
  KES_RETURN_IF_ERROR(Reseek(key, rec));
  uint8_t bound[kScratchKey];
  uint32_t bound_rec = 0;
  const bool bounded = StepBound(true, bound, &bound_rec);
  Rc rc = StepNext();
  if (rc == kOk) LoadCurrentKey();
  if (rc == kOk && bounded) rc = CheckStepDirection(true, bound, bound_rec);
  return rc;
}

Rc BTreeManager::Prev(const uint8_t* key, uint32_t rec) {
  KES_RETURN_IF_ERROR(Reseek(key, rec));
  uint8_t bound[kScratchKey];
  uint32_t bound_rec = 0;
  const bool bounded = StepBound(false, bound, &bound_rec);
  if (Gap()) --icb_->currentIndex;
  Rc rc = StepPrev();
  if (rc == kOk) LoadCurrentKey();
  if (rc == kOk && bounded) rc = CheckStepDirection(false, bound, bound_rec);
  return rc;
}

Rc BTreeManager::FindOrPrev(const uint8_t* key, uint32_t rec) {
  Rc rc = FindKey(key, rec);
  if (rc == kOk) {
    LoadCurrentKey();
    return kOk;
  }
  if (rc != DBE_KEY_NOT_FOUND) return rc;
  return Prev(key, rec);
}

Rc BTreeManager::EnsureWorkNode() {
  if (icb_->workNode != nullptr) return kOk;
  Rc rc = kOk;
  void* w = MemAlloc(icb_->memoryClass, WorkNodeSize(node_size_, key_length_), &rc, 0);
  if (w == nullptr) return rc != kOk ? rc : Rc{KES_ERROR_NOT_ENOUGH_MEMORY};
  icb_->workNode = w;
  return kOk;
}

Rc BTreeManager::Insert(const uint8_t* key, uint32_t rec) {
  if (rec == 0 && icb_->dataFile != KES_STANDALONE_INDEX) return DBE_BAD_RECORD_NUMBER;
  KES_RETURN_IF_ERROR(EnsureWorkNode());
  NodeView work = Work();

  // The first key makes a root. Its allocation is undone if the key
  // transform refuses the key, so that a refused key changes nothing.
  const bool first = header_.keyCount == 0;
  const uint32_t saved_free = header_.freeList;
  const uint32_t saved_next = header_.nextNode;
  const uint32_t saved_root = header_.rootNode;
  if (first) {
    if (header_.freeList == 0) KES_RETURN_IF_ERROR(CheckNextNode());
    KES_RETURN_IF_ERROR(AllocNode());
    header_.rootNode = icb_->currentNode;
  } else {
    Rc rc = FindKey(key, rec);
    if (rc == kOk) return DBE_KEY_EXISTS;
    if (rc != DBE_KEY_NOT_FOUND) return rc;
  }

  // The piece that goes into the gap: the new entry with no subtrees; after
  // a split, the separator between the two halves.
  uint8_t piece[kPieceSize];
  const Piece layout(key_length_);
  StoreLE32(piece + Piece::kLeftAt, 0);
  std::memcpy(piece + Piece::kEntryAt, key, key_length_);
  StoreLE32(piece + layout.RecordAt(), rec);
  StoreLE32(piece + layout.RightAt(), 0);
  if (icb_->keyTransformHook != nullptr) {
    Rc rc = icb_->keyTransformHook(KEYTRANSFORM_ENCODE, icb_, piece + Piece::kEntryAt, rec);
    if (rc != kOk) {
      if (first) {
        header_.freeList = saved_free;
        header_.nextNode = saved_next;
        header_.rootNode = saved_root;
        icb_->currentNode = 0;
        icb_->pathDepth = 0;
      }
      return rc;
    }
  }

  bool split = false;
  for (;;) {
    const uint32_t count = node_.count();
    if (count > max_keys_) return Corrupt(DBE_BAD_NODE_COUNT);
    if (icb_->currentIndex < 0 || icb_->currentIndex > static_cast<int32_t>(count)) {
      return Corrupt(DBE_BAD_POSITION);
    }
    const uint32_t i = static_cast<uint32_t>(icb_->currentIndex);
    // The work node has room for one entry more than a node holds.
    std::memcpy(work.bytes(), node_.bytes(), node_size_);
    work.InsertPiece(i, piece);
    if (count + 1 <= max_keys_) {
      work.set_count(count + 1);
      std::memcpy(node_.bytes(), work.bytes(), node_size_);
      KES_RETURN_IF_ERROR(WriteNode());
      break;
    }
    // Split: entry m goes up as the separator, entries above it move to a
    // new right sibling.
    const uint32_t n = count + 1;
    const uint32_t m = n / 2;
    const uint32_t right_count = (n - 1) / 2;
    if (!split) KES_RETURN_IF_ERROR(CheckNextNode());
    ++icb_->statSplits;
    split = true;
    std::memcpy(piece + Piece::kEntryAt, work.entry(m), item_size_);
    StoreLE32(piece + Piece::kLeftAt, icb_->currentNode);
    work.set_count(m);
    std::memcpy(node_.bytes(), work.bytes(), node_size_);
    KES_RETURN_IF_ERROR(WriteNode());
    KES_RETURN_IF_ERROR(AllocNode());
    StoreLE32(piece + layout.RightAt(), icb_->currentNode);
    node_.set_count(right_count);
    node_.CopySlots(0, work, m + 1, right_count);
    KES_RETURN_IF_ERROR(WriteNode());
    if (PopPath()) {
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    } else {
      KES_RETURN_IF_ERROR(AllocNode());
      header_.rootNode = icb_->currentNode;
    }
  }

  ++header_.keyCount;
  Rc rc = kOk;
  if (split) {
    rc = FindKey(key, rec);
  } else {
    ClearGap();
  }
  ++icb_->statInserts;
  if (rc == kOk) LoadCurrentKey();
  return rc;
}

Rc BTreeManager::Delete(const uint8_t* key, uint32_t rec) {
  if (rec == 0) return DBE_RECORD_NUMBER_ZERO;
  KES_RETURN_IF_ERROR(FindKey(key, rec));
  KES_RETURN_IF_ERROR(EnsureWorkNode());
  KES_RETURN_IF_ERROR(TakeSuccessorsPlace());
  // The entry goes, its two children (one of them empty) fold into one.
  RemoveEntry(true);
  bool current_freed = false;
  KES_RETURN_IF_ERROR(RebalanceAfterRemove(&current_freed));
  return PositionAfterDelete(key, rec, current_freed);
}

// An entry with subtrees on both sides takes its in-order successor's
// place; the successor, first in a node without a left subtree, is the
// one removed.
Rc BTreeManager::TakeSuccessorsPlace() {
  NodeView work = Work();
  for (;;) {
    const uint32_t i = static_cast<uint32_t>(icb_->currentIndex);
    if (node_.child(i) == 0 || node_.child(i + 1) == 0) return kOk;
    std::memcpy(work.bytes(), node_.bytes(), node_size_);
    const uint32_t remembered = icb_->currentNode;
    icb_->positionState &= ~POS_LAST_IN_NODE;
    KES_RETURN_IF_ERROR(StepNext());
    std::memcpy(work.entry(i), node_.entry(static_cast<uint32_t>(icb_->currentIndex)), item_size_);
    KES_RETURN_IF_ERROR(WriteImage(work, remembered));
  }
}

// A node left empty is freed and its one child takes its place in the
// parent; a node left at most half full merges with a sibling when the
// two and their separator fit one node, and the parent is looked at next.
Rc BTreeManager::RebalanceAfterRemove(bool* current_freed) {
  for (;;) {
    const uint32_t count = node_.count();
    if (count == 0) return FreeEmptiedNode(current_freed);
    KES_RETURN_IF_ERROR(WriteNode());
    if ((icb_->flags & INDEX_NO_MERGE) != 0 || count > max_keys_ / 2 || !PopPath()) return kOk;

    const uint32_t parent = icb_->currentNode;
    KES_RETURN_IF_ERROR(ReadNode());
    KES_RETURN_IF_ERROR(CheckCount());
    NodeView work = Work();
    std::memcpy(work.bytes(), node_.bytes(), node_size_);
    int32_t separator = -1;
    KES_RETURN_IF_ERROR(ChooseMergeSeparator(work, &separator));
    if (separator < 0) return kOk;
    KES_RETURN_IF_ERROR(MergeWithSibling(parent, static_cast<uint32_t>(separator)));
  }
}

// The emptied node's one child takes its place in the parent, or becomes
// the root.
Rc BTreeManager::FreeEmptiedNode(bool* current_freed) {
  const uint32_t child = node_.child(0);
  KES_RETURN_IF_ERROR(FreeNode());
  if (header_.keyCount <= 1 || !PopPath()) {
    header_.rootNode = child;
    *current_freed = true;
    return kOk;
  }
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  if (icb_->currentIndex > static_cast<int32_t>(node_.count())) return Corrupt(DBE_BAD_POSITION);
  node_.set_child(static_cast<uint32_t>(icb_->currentIndex), child);
  return WriteNode();
}

// The separator in `parent` between the small node (child currentIndex)
// and a sibling it fits with, the left sibling first; -1 when neither fits.
Rc BTreeManager::ChooseMergeSeparator(const NodeView& parent, int32_t* separator) {
  *separator = -1;
  const int32_t p = icb_->currentIndex;
  const int32_t parent_count = static_cast<int32_t>(parent.count());
  if (p > parent_count) return Corrupt(DBE_BAD_POSITION);
  bool yes = false;
  if (p > 0) {
    KES_RETURN_IF_ERROR(CanMerge(parent, p - 1, &yes));
    if (yes) {
      *separator = p - 1;
      return kOk;
    }
  }
  if (p < parent_count) {
    KES_RETURN_IF_ERROR(CanMerge(parent, p, &yes));
    if (yes) *separator = p;
  }
  return kOk;
}

// Merge: left entries, the separator, then the right child's child 0 and
// entries, all under the left child's number; the right child is freed and
// the separator leaves the parent (the work node holds the parent's image),
// which becomes the current node.
Rc BTreeManager::MergeWithSibling(uint32_t parent, uint32_t separator) {
  NodeView work = Work();
  const uint32_t left = work.child(separator);
  const uint32_t right = work.child(separator + 1);
  uint8_t separator_entry[kScratchKey];
  std::memcpy(separator_entry, work.entry(separator), item_size_);
  icb_->currentNode = left;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  std::memcpy(work.bytes(), node_.bytes(), node_size_);
  const uint32_t left_count = work.count();
  icb_->currentNode = right;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  const uint32_t right_count = node_.count();
  const uint32_t merged = left_count + 1 + right_count;
  if (merged > max_keys_) return Corrupt(DBE_BAD_NODE_COUNT);
  std::memcpy(work.entry(left_count), separator_entry, item_size_);
  work.CopySlots(left_count + 1, node_, 0, right_count);
  work.set_count(merged);
  KES_RETURN_IF_ERROR(FreeNode());
  icb_->currentNode = left;
  std::memcpy(node_.bytes(), work.bytes(), node_size_);
  KES_RETURN_IF_ERROR(WriteNode());
  icb_->currentNode = parent;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  icb_->currentIndex = static_cast<int32_t>(separator);
  RemoveEntry(false);
  return kOk;
}

// The position ends where the deleted key was: in the gap it left, or on
// an equal key that remains (8502).
Rc BTreeManager::PositionAfterDelete(const uint8_t* key, uint32_t rec, bool current_freed) {
  --header_.keyCount;
  ++icb_->statDeletes;
  if (header_.keyCount == 0) return Reset();
  if (current_freed) {
    // The position is on the node just freed; search from the root.
    icb_->currentNode = 0;
    icb_->pathDepth = 0;
  }
  Rc rc = FindKey(key, rec);
  if (rc == DBE_KEY_NOT_FOUND) {
    rc = kOk;
  } else if (rc == kOk) {
    rc = DBE_KEY_EXISTS;
  }
  LoadCurrentKey();
  return rc;
}

}  // namespace

Rc CheckIndexGeometry(const Ix4Header& header) {
  if (!IsValidNodeSize(header.nodeSize)) return Corrupt(DBE_BAD_NODE_SIZE);
  if (header.keyLength == 0 || header.keyLength > IX4_MAX_KEY_LENGTH)
    return Corrupt(DBE_BAD_KEY_LENGTH);
  if (header.maxKeysPerNode < 2 ||
      header.maxKeysPerNode > MaxKeysPerNode(header.nodeSize, header.keyLength)) {
    return Corrupt(DBE_BAD_NODE_COUNT);
  }
  return kOk;
}

Rc BtreeOperation(uint32_t op, IndexControlBlock* icb, const void* key, uint32_t record_number) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  icb->currentKeyEnd = 0;
  icb->positionState &= ~POS_BEFORE_FIRST;
  const uint32_t code = op & 0xFF;
  if (code > BTM_FIND_OR_PREV) return DBE_BAD_BTREE_OPERATION;
  Rc rc = kOk;
  // A block that found a dead writer's mark changes nothing, not even its
  // image of the tree.
  if (code == BTM_INSERT || code == BTM_DELETE) KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  if (code != BTM_RESET) {
    // Stepping uses the key only to re-find its place.
    const bool needs_key =
        (code != BTM_NEXT && code != BTM_PREV) || (icb->flags & INDEX_RESEEK) != 0;
    if (needs_key && key == nullptr) {
      rc = DBE_NULL_POINTER;
    } else {
      rc = CheckIndexGeometry(icb->header);
    }
  }
  if (rc == kOk) {
    BTreeManager manager(icb);
    rc = manager.Run(code, static_cast<const uint8_t*>(key), record_number);
  }
  if (rc != kOk) {
    icb->bufferedNode = kNoBufferedNode;
    // The answers of a search or step leave the file and the cache as they
    // were; any other failure may have cut a transfer short.
    if (rc != DBE_END_OF_INDEX && rc != DBE_TOP_OF_INDEX && rc != DBE_INDEX_EMPTY &&
        rc != DBE_KEY_NOT_FOUND && rc != DBE_KEY_EXISTS) {
      DropCleanNodes(icb);
    }
  }
  return rc;
}

}  // namespace kes

extern "C" uint32_t KesFuncIx4BTM(uint32_t op, IndexControlBlock* icb, const void* key,
                                  uint32_t recordNumber) noexcept {
  return kes::Guarded<kes::BtreeOperation>(op, icb, key, recordNumber);
}
