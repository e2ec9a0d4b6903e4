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

#include "frame/vars.h"
#include "keys/compare.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kPosKeep = ~(POS_GAP | POS_BEFORE_FIRST | POS_LAST_IN_NODE);
// Longest key plus its record number, and the piece that insertion moves
// up the tree: left child, key, record number, right child.
constexpr uint32_t kScratchKey = IX4_MAX_KEY_LENGTH + 4;
constexpr uint32_t kPieceSize = IX4_MAX_KEY_LENGTH + 12;

class BTreeManager {
 public:
  explicit BTreeManager(IndexControlBlock* b)
      : b_(b),
        h_(b->header),
        k_(b->header.keyLength),
        e_(b->header.keyLength + 8),
        max_(b->header.maxKeysPerNode),
        node_size_(b->header.nodeSize),
        node_(b->nodeBuffer) {}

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
  uint32_t EntryOffset();
  Rc ReadNode();
  Rc WriteNode();
  Rc AllocNode();
  Rc FreeNode();
  Rc PushPath(int32_t recorded_index);
  bool PopPath();
  Rc SearchNode(const uint8_t* key, uint32_t rec);
  Rc FindKey(const uint8_t* key, uint32_t rec);
  void LoadCurrentKey();
  Rc StepNext();
  Rc StepPrev();
  Rc CanMerge(const uint8_t* parent, int32_t separator, bool* yes);

  // --- Helpers -------------------------------------------------------------
  // Writes a node image other than nodeBuffer (the workNode) as `node`.
  Rc WriteImage(uint8_t* image, uint32_t node);
  // Offset of `node` checked against the 32-bit file and the lock bound.
  Rc NodeFileOffset(uint32_t node, Rc beyond_file, uint32_t* offset) const;
  // nodeBuffer's count must be 1..maxKeysPerNode.
  Rc CheckCount() const {
    uint32_t c = node_[0];
    return (c == 0 || c > max_) ? DBE_BAD_NODE_COUNT : kOk;
  }
  // Removes entry currentIndex from nodeBuffer; `or_children` folds its two
  // child pointers into the one before it (a merge keeps the left child).
  void RemoveEntry(bool or_children);
  int32_t Compare(const uint8_t* search, uint32_t search_rec, const uint8_t* stored,
                  uint32_t stored_rec);
  uint32_t ChildBefore(const uint8_t* n, uint32_t i) const { return LoadLE32(n + 1 + i * e_); }
  uint8_t* Entry(uint8_t* n, uint32_t i) const { return n + 5 + i * e_; }
  bool Gap() const { return (b_->positionState & POS_GAP) != 0; }
  void SetGap() { b_->positionState |= POS_GAP; }
  void ClearGap() { b_->positionState &= ~POS_GAP; }
  bool RecnoOrder() const { return (h_.keyFlags & KEYFLAG_RECNO_ORDER) != 0; }
  uint8_t* Work() const { return static_cast<uint8_t*>(b_->workNode); }

  IndexControlBlock* b_;
  Ix4Header& h_;
  const uint32_t k_;
  const uint32_t e_;
  const uint32_t max_;
  const uint32_t node_size_;
  uint8_t* const node_;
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

uint32_t BTreeManager::EntryOffset() {
  if (b_->currentIndex < 0) {
    b_->positionState |= POS_BEFORE_FIRST;
    return 5;
  }
  return 5 + static_cast<uint32_t>(b_->currentIndex) * e_;
}

Rc BTreeManager::NodeFileOffset(uint32_t node, Rc beyond_file, uint32_t* offset) const {
  uint64_t off = NodeOffset(node, node_size_);
  if (off > 0xFFFFFFFFu) return beyond_file;
  if (b_->lockOffset != 0) {
    uint32_t bound = b_->lockOffset;
    if ((b_->flags & INDEX_HALF_LOCK_OFFSET) != 0) bound /= 2;
    bound -= Var(VAR_SIZE_RESERVE);  // unsigned, as the lock layout computes it
    if (off >= bound) return DBE_SIZE_LIMIT;
  }
  *offset = static_cast<uint32_t>(off);
  return kOk;
}

Rc BTreeManager::ReadNode() {
  if (b_->currentNode == 0) return DBE_READ_NODE_ZERO;
  ++b_->statNodeReads;
  if (b_->currentNode == b_->bufferedNode) {
    ++b_->statNodeHits;
    return kOk;
  }
  b_->bufferedNode = b_->currentNode;
  uint32_t offset = 0;
  // A node number whose offset does not fit the file lies past its end.
  KES_RETURN_IF_ERROR(NodeFileOffset(b_->currentNode, KES_ERROR_HANDLE_EOF, &offset));
  return ReadAt(b_->handle, offset, node_, node_size_, b_->fileOptions);
}

Rc BTreeManager::WriteNode() {
  if (b_->currentNode == 0) return DBE_WRITE_NODE_ZERO;
  uint32_t from;
  if ((b_->positionState & POS_FREEING) != 0) {
    from = 8;
  } else if (node_[0] == 0) {
    from = 0;
  } else {
    from = std::min(node_size_, 5 + node_[0] * e_);
  }
  std::memset(node_ + from, 0, node_size_ - from);
  b_->bufferedNode = b_->currentNode;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(NodeFileOffset(b_->currentNode, DBE_SIZE_LIMIT, &offset));
  return WriteAt(b_->handle, offset, node_, node_size_, b_->fileOptions);
}

Rc BTreeManager::WriteImage(uint8_t* image, uint32_t node) {
  if (node == 0) return DBE_WRITE_NODE_ZERO;
  uint32_t from = image[0] == 0 ? 0 : std::min(node_size_, 5 + image[0] * e_);
  std::memset(image + from, 0, node_size_ - from);
  // nodeBuffer keeps the node it holds; only a copy of this node goes stale.
  if (b_->bufferedNode == node) b_->bufferedNode = kNoBufferedNode;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(NodeFileOffset(node, DBE_SIZE_LIMIT, &offset));
  return WriteAt(b_->handle, offset, image, node_size_, b_->fileOptions);
}

Rc BTreeManager::AllocNode() {
  if (h_.freeList != 0) {
    b_->currentNode = h_.freeList;
    KES_RETURN_IF_ERROR(ReadNode());
    if (std::memcmp(node_ + 5, kFreeNodeMark, 3) != 0) return DBE_BAD_FREE_NODE;
    h_.freeList = LoadLE32(node_ + 1);
  } else {
    b_->currentNode = h_.nextNode;
    ++h_.nextNode;
  }
  // nodeBuffer now holds the new node being built, not what the file has.
  std::memset(node_, 0, node_size_);
  b_->bufferedNode = kNoBufferedNode;
  b_->currentIndex = 0;
  SetGap();
  return kOk;
}

Rc BTreeManager::FreeNode() {
  node_[0] = 0;
  StoreLE32(node_ + 1, h_.freeList);
  std::memcpy(node_ + 5, kFreeNodeMark, 3);
  b_->positionState |= POS_FREEING;
  Rc rc = WriteNode();
  b_->positionState &= ~POS_FREEING;
  if (rc != kOk) return rc;
  h_.freeList = b_->currentNode;
  ++b_->statFreedNodes;
  return kOk;
}

Rc BTreeManager::PushPath(int32_t recorded_index) {
  if (b_->pathDepth >= IX4_MAX_PATH_DEPTH) return DBE_PATH_TOO_DEEP;
  Ix4PathEntry& p = b_->path[b_->pathDepth];
  p.gapFlag = Gap() ? 1 : 0;
  p.entryIndex = static_cast<uint8_t>(recorded_index & 0xFF);
  p.reserved[0] = p.reserved[1] = 0;
  p.node = b_->currentNode;
  ++b_->pathDepth;
  return kOk;
}

bool BTreeManager::PopPath() {
  if (b_->pathDepth == 0 || b_->pathDepth > IX4_MAX_PATH_DEPTH) {
    b_->pathDepth = 0;
    return false;
  }
  --b_->pathDepth;
  const Ix4PathEntry& p = b_->path[b_->pathDepth];
  b_->currentNode = p.node;
  b_->currentIndex = p.entryIndex;
  if (p.gapFlag != 0) {
    SetGap();
  } else {
    ClearGap();
  }
  return true;
}

int32_t BTreeManager::Compare(const uint8_t* search, uint32_t search_rec, const uint8_t* stored,
                              uint32_t stored_rec) {
  int32_t c = SortCompare(b_, search, stored, nullptr, 0);
  if (c == 0 && search_rec != 0 && RecnoOrder()) {
    if (search_rec < stored_rec) return -1;
    if (search_rec > stored_rec) return 1;
  }
  return c;
}

Rc BTreeManager::SearchNode(const uint8_t* key, uint32_t rec) {
  const uint32_t count = node_[0];
  if (count == 0 || count > max_) return DBE_BAD_NODE_COUNT;
  b_->positionState &= ~(POS_GAP | POS_LAST_IN_NODE);

  uint8_t scratch[kScratchKey];
  auto probe = [&](uint32_t i, int32_t* result) -> Rc {
    const uint8_t* stored = Entry(node_, i);
    const uint32_t stored_rec = LoadLE32(stored + k_);
    if (b_->keyTransformHook != nullptr) {
      std::memcpy(scratch, stored, k_);
      scratch[k_] = 0;
      Rc rc = b_->keyTransformHook(KEYTRANSFORM_DECODE, b_, scratch, stored_rec);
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
  b_->currentIndex = static_cast<int32_t>(answer);
  if (exact) {
    if (answer == count - 1) b_->positionState |= POS_LAST_IN_NODE;
    return kOk;
  }
  SetGap();
  return DBE_KEY_NOT_FOUND;
}

Rc BTreeManager::FindKey(const uint8_t* key, uint32_t rec) {
  if (h_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : DBE_INDEX_EMPTY;
  }
  ++b_->statSearches;
  if (b_->currentNode != 0) {
    KES_RETURN_IF_ERROR(ReadNode());
    Rc rc = SearchNode(key, rec);
    if (rc != DBE_KEY_NOT_FOUND) return rc;
  }
  if (h_.rootNode == 0) return DBE_NO_ROOT;
  b_->pathDepth = 0;
  ClearGap();
  b_->currentNode = h_.rootNode;
  for (;;) {
    KES_RETURN_IF_ERROR(ReadNode());
    Rc rc = SearchNode(key, rec);
    if (rc != DBE_KEY_NOT_FOUND) return rc;
    uint32_t child = ChildBefore(node_, static_cast<uint32_t>(b_->currentIndex));
    if (child == 0) {
      SetGap();
      return DBE_KEY_NOT_FOUND;
    }
    KES_RETURN_IF_ERROR(PushPath(b_->currentIndex));
    b_->currentNode = child;
  }
}

void BTreeManager::LoadCurrentKey() {
  const uint32_t count = node_[0];
  const int32_t i = b_->currentIndex;
  // A gap after the last entry loads zeros, as the zeroed node tail reads.
  if (i >= 0 && static_cast<uint32_t>(i) < count && count <= max_) {
    const uint8_t* e = Entry(node_, static_cast<uint32_t>(i));
    std::memcpy(b_->currentKey, e, k_);
    b_->currentRecord = LoadLE32(e + k_);
  } else {
    std::memset(b_->currentKey, 0, k_);
    b_->currentRecord = 0;
  }
  if (k_ < sizeof b_->currentKey) {
    b_->currentKey[k_] = 0;
  } else {
    b_->currentKeyEnd = 0;
  }
  if (b_->keyTransformHook != nullptr) {
    (void)b_->keyTransformHook(KEYTRANSFORM_DECODE, b_, b_->currentKey, b_->currentRecord);
  }
}

Rc BTreeManager::StepNext() {
  if (h_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : DBE_INDEX_EMPTY;
  }
  bool from_root = b_->currentNode == 0;
  if (from_root) {
    b_->pathDepth = 0;
    b_->currentNode = h_.rootNode;
    b_->currentIndex = 0;
  }
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  for (;;) {
    if (!from_root) {
      // Step 3: from a gap, the entry at currentIndex comes next; a gap
      // after the last entry finishes the node and goes up.
      while (Gap()) {
        const int32_t count = node_[0];
        if (b_->currentIndex < 0 || b_->currentIndex > count) return DBE_BAD_POSITION;
        if (b_->currentIndex < count) {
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
      // Step 4: on an entry; the next one is the leftmost of the subtree
      // after it.
      if (b_->currentIndex < 0 || b_->currentIndex >= static_cast<int32_t>(node_[0])) {
        return DBE_BAD_POSITION;
      }
      ++b_->currentIndex;
    }
    from_root = false;
    SetGap();
    for (;;) {
      uint32_t child = ChildBefore(node_, static_cast<uint32_t>(b_->currentIndex));
      if (child == 0) break;
      KES_RETURN_IF_ERROR(PushPath(b_->currentIndex));
      b_->currentNode = child;
      b_->currentIndex = 0;
      SetGap();
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    }
  }
}

Rc BTreeManager::StepPrev() {
  if (h_.keyCount == 0) {
    Rc rc = Reset();
    return rc != kOk ? rc : DBE_INDEX_EMPTY;
  }
  auto beginning = [this]() -> Rc {
    (void)Reset();
    (void)StepNext();
    return DBE_TOP_OF_INDEX;
  };
  if (b_->currentNode == 0) return beginning();
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  for (;;) {
    // Step 3: from a gap, the entry at currentIndex comes before; -1 means
    // the node is finished and the parent's entry before it is next.
    while (Gap()) {
      if (b_->currentIndex >= 0) {
        if (b_->currentIndex >= static_cast<int32_t>(node_[0])) return DBE_BAD_POSITION;
        ClearGap();
        return kOk;
      }
      if (b_->currentIndex != -1) return DBE_BAD_POSITION;
      if (!PopPath()) return beginning();
      --b_->currentIndex;
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    }
    // Step 4: on an entry (or just after the last one); the one before is
    // the rightmost of the subtree before it.
    if (b_->currentIndex < 0 || b_->currentIndex > static_cast<int32_t>(node_[0])) {
      return DBE_BAD_POSITION;
    }
    --b_->currentIndex;
    SetGap();
    uint32_t offset = EntryOffset();
    uint32_t child;
    if ((b_->positionState & POS_BEFORE_FIRST) != 0) {
      child = LoadLE32(node_ + 1);
      b_->positionState &= ~POS_BEFORE_FIRST;
    } else {
      child = LoadLE32(node_ + offset + k_ + 4);
    }
    while (child != 0) {
      KES_RETURN_IF_ERROR(PushPath(b_->currentIndex + 1));
      b_->currentNode = child;
      SetGap();
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
      b_->currentIndex = node_[0] - 1;
      child = LoadLE32(node_ + EntryOffset() + k_ + 4);
    }
  }
}

Rc BTreeManager::CanMerge(const uint8_t* parent, int32_t separator, bool* yes) {
  *yes = false;
  const uint32_t left = ChildBefore(parent, static_cast<uint32_t>(separator));
  const uint32_t right = ChildBefore(parent, static_cast<uint32_t>(separator) + 1);
  if (left == 0 || right == 0) return kOk;
  b_->currentNode = right;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  const uint32_t right_count = node_[0];
  b_->currentNode = left;
  KES_RETURN_IF_ERROR(ReadNode());
  KES_RETURN_IF_ERROR(CheckCount());
  *yes = node_[0] + right_count + 1 <= max_;
  return kOk;
}

void BTreeManager::RemoveEntry(bool or_children) {
  const uint32_t count = node_[0];
  const uint32_t i = static_cast<uint32_t>(b_->currentIndex);
  uint8_t* before = node_ + 1 + i * e_;
  if (or_children) StoreLE32(before, LoadLE32(before) | LoadLE32(before + e_));
  if ((b_->positionState & POS_LAST_IN_NODE) == 0) {
    std::memmove(Entry(node_, i), Entry(node_, i + 1), (count - i - 1) * e_);
  }
  b_->positionState &= ~POS_LAST_IN_NODE;
  node_[0] = static_cast<uint8_t>(count - 1);
}

// --- Operations ----------------------------------------------------------------

Rc BTreeManager::Reset() {
  b_->currentNode = 0;
  b_->currentIndex = 0;
  b_->pathDepth = 0;
  b_->currentRecord = 0;
  std::memset(b_->currentKey, 0, std::min<uint32_t>(k_, sizeof b_->currentKey));
  b_->bufferedNode = kNoBufferedNode;
  b_->positionState &= kPosKeep;
  return (h_.keyCount != 0 && h_.rootNode == 0) ? DBE_NO_ROOT : kOk;
}

Rc BTreeManager::Find(const uint8_t* key, uint32_t rec) {
  Rc rc = FindKey(key, rec);
  if (rc == kOk) LoadCurrentKey();
  return rc;
}

// With INDEX_RESEEK the caller's last key is found again first (a missing
// key leaves the gap where it was); otherwise the step counts as a search.
Rc BTreeManager::Reseek(const uint8_t* key, uint32_t rec) {
  if ((b_->flags & INDEX_RESEEK) == 0) {
    ++b_->statSearches;
    return kOk;
  }
  Rc rc = FindKey(key, rec);
  return rc == DBE_KEY_NOT_FOUND ? kOk : rc;
}

Rc BTreeManager::Next(const uint8_t* key, uint32_t rec) {
  KES_RETURN_IF_ERROR(Reseek(key, rec));
  Rc rc = StepNext();
  if (rc == kOk) LoadCurrentKey();
  return rc;
}

Rc BTreeManager::Prev(const uint8_t* key, uint32_t rec) {
  KES_RETURN_IF_ERROR(Reseek(key, rec));
  if (Gap()) --b_->currentIndex;
  Rc rc = StepPrev();
  if (rc == kOk) LoadCurrentKey();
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

Rc BTreeManager::Insert(const uint8_t* key, uint32_t rec) {
  if (rec == 0 && b_->dataFile != KES_STANDALONE_INDEX) return DBE_BAD_RECORD_NUMBER;
  if (b_->workNode == nullptr) {
    Rc rc = kOk;
    void* w = MemAlloc(b_->memoryClass, node_size_ + k_ + 12, &rc, 0);
    if (w == nullptr) return rc != kOk ? rc : KES_ERROR_NOT_ENOUGH_MEMORY;
    b_->workNode = w;
  }
  uint8_t* const work = Work();

  // The first key makes a root. Its allocation is undone if the key
  // transform refuses the key, so that a refused key changes nothing.
  const bool first = h_.keyCount == 0;
  const uint32_t saved_free = h_.freeList;
  const uint32_t saved_next = h_.nextNode;
  const uint32_t saved_root = h_.rootNode;
  if (first) {
    KES_RETURN_IF_ERROR(AllocNode());
    h_.rootNode = b_->currentNode;
  } else {
    Rc rc = FindKey(key, rec);
    if (rc == kOk) return DBE_KEY_EXISTS;
    if (rc != DBE_KEY_NOT_FOUND) return rc;
  }

  uint8_t piece[kPieceSize];
  const uint32_t piece_size = k_ + 12;
  StoreLE32(piece, 0);
  std::memcpy(piece + 4, key, k_);
  StoreLE32(piece + 4 + k_, rec);
  StoreLE32(piece + 8 + k_, 0);
  if (b_->keyTransformHook != nullptr) {
    Rc rc = b_->keyTransformHook(KEYTRANSFORM_ENCODE, b_, piece + 4, rec);
    if (rc != kOk) {
      if (first) {
        h_.freeList = saved_free;
        h_.nextNode = saved_next;
        h_.rootNode = saved_root;
        b_->currentNode = 0;
        b_->pathDepth = 0;
      }
      return rc;
    }
  }

  bool split = false;
  for (;;) {
    const uint32_t count = node_[0];
    if (count > max_) return DBE_BAD_NODE_COUNT;
    if (b_->currentIndex < 0 || b_->currentIndex > static_cast<int32_t>(count)) {
      return DBE_BAD_POSITION;
    }
    const uint32_t i = static_cast<uint32_t>(b_->currentIndex);
    std::memcpy(work, node_, node_size_);
    const uint32_t at = 1 + i * e_;
    const uint32_t end = 5 + count * e_;
    std::memmove(work + at + e_, work + at, end - at);
    std::memcpy(work + at, piece, piece_size);
    if (count + 1 <= max_) {
      work[0] = static_cast<uint8_t>(count + 1);
      std::memcpy(node_, work, node_size_);
      KES_RETURN_IF_ERROR(WriteNode());
      break;
    }
    // Split: entry m goes up as the separator, entries above it move to a
    // new right sibling.
    const uint32_t n = count + 1;
    const uint32_t m = n / 2;
    const uint32_t right_count = (n - 1) / 2;
    ++b_->statSplits;
    split = true;
    std::memcpy(piece + 4, Entry(work, m), k_ + 4);
    StoreLE32(piece, b_->currentNode);
    work[0] = static_cast<uint8_t>(m);
    std::memcpy(node_, work, node_size_);
    KES_RETURN_IF_ERROR(WriteNode());
    KES_RETURN_IF_ERROR(AllocNode());
    StoreLE32(piece + 8 + k_, b_->currentNode);
    node_[0] = static_cast<uint8_t>(right_count);
    std::memcpy(node_ + 1, work + 1 + (m + 1) * e_, 4 + right_count * e_);
    KES_RETURN_IF_ERROR(WriteNode());
    if (PopPath()) {
      KES_RETURN_IF_ERROR(ReadNode());
      KES_RETURN_IF_ERROR(CheckCount());
    } else {
      KES_RETURN_IF_ERROR(AllocNode());
      h_.rootNode = b_->currentNode;
    }
  }

  ++h_.keyCount;
  Rc rc = kOk;
  if (split) {
    rc = FindKey(key, rec);
  } else {
    ClearGap();
  }
  ++b_->statInserts;
  if (rc == kOk) LoadCurrentKey();
  return rc;
}

Rc BTreeManager::Delete(const uint8_t* key, uint32_t rec) {
  if (rec == 0) return DBE_RECORD_NUMBER_ZERO;
  KES_RETURN_IF_ERROR(FindKey(key, rec));
  if (b_->workNode == nullptr) {
    Rc rc = kOk;
    void* w = MemAlloc(b_->memoryClass, node_size_ + k_ + 12, &rc, 0);
    if (w == nullptr) return rc != kOk ? rc : KES_ERROR_NOT_ENOUGH_MEMORY;
    b_->workNode = w;
  }
  uint8_t* const work = Work();

  // Step 3: an entry inside the tree takes its in-order successor's place;
  // the successor, first in a node without a left subtree, is removed.
  for (;;) {
    const uint32_t i = static_cast<uint32_t>(b_->currentIndex);
    if (ChildBefore(node_, i) == 0 || ChildBefore(node_, i + 1) == 0) break;
    std::memcpy(work, node_, node_size_);
    const uint32_t remembered = b_->currentNode;
    b_->positionState &= ~POS_LAST_IN_NODE;
    KES_RETURN_IF_ERROR(StepNext());
    std::memcpy(Entry(work, i), Entry(node_, static_cast<uint32_t>(b_->currentIndex)), k_ + 4);
    KES_RETURN_IF_ERROR(WriteImage(work, remembered));
  }

  // Step 4.
  RemoveEntry(true);

  // Steps 5 and 6: free an emptied node, or write it and merge upwards.
  bool current_freed = false;
  for (;;) {
    const uint32_t count = node_[0];
    if (count == 0) {
      const uint32_t child = LoadLE32(node_ + 1);
      KES_RETURN_IF_ERROR(FreeNode());
      if (h_.keyCount <= 1 || !PopPath()) {
        h_.rootNode = child;
        current_freed = true;
      } else {
        KES_RETURN_IF_ERROR(ReadNode());
        KES_RETURN_IF_ERROR(CheckCount());
        if (b_->currentIndex > static_cast<int32_t>(node_[0])) return DBE_BAD_POSITION;
        StoreLE32(node_ + 1 + static_cast<uint32_t>(b_->currentIndex) * e_, child);
        KES_RETURN_IF_ERROR(WriteNode());
      }
      break;
    }
    KES_RETURN_IF_ERROR(WriteNode());
    if ((b_->flags & INDEX_NO_MERGE) != 0 || count > max_ / 2 || !PopPath()) break;

    const uint32_t parent = b_->currentNode;
    KES_RETURN_IF_ERROR(ReadNode());
    KES_RETURN_IF_ERROR(CheckCount());
    std::memcpy(work, node_, node_size_);
    const int32_t p = b_->currentIndex;
    const int32_t parent_count = work[0];
    if (p > parent_count) return DBE_BAD_POSITION;
    int32_t separator = -1;
    bool yes = false;
    if (p > 0) {
      KES_RETURN_IF_ERROR(CanMerge(work, p - 1, &yes));
      if (yes) separator = p - 1;
    }
    if (separator < 0 && p < parent_count) {
      KES_RETURN_IF_ERROR(CanMerge(work, p, &yes));
      if (yes) separator = p;
    }
    if (separator < 0) break;

    // Merge: left entries, the separator, then the right child's child 0
    // and entries, all under the left child's number.
    const uint32_t s = static_cast<uint32_t>(separator);
    const uint32_t left = ChildBefore(work, s);
    const uint32_t right = ChildBefore(work, s + 1);
    uint8_t separator_entry[kScratchKey];
    std::memcpy(separator_entry, Entry(work, s), k_ + 4);
    b_->currentNode = left;
    KES_RETURN_IF_ERROR(ReadNode());
    KES_RETURN_IF_ERROR(CheckCount());
    std::memcpy(work, node_, node_size_);
    const uint32_t left_count = work[0];
    b_->currentNode = right;
    KES_RETURN_IF_ERROR(ReadNode());
    KES_RETURN_IF_ERROR(CheckCount());
    const uint32_t right_count = node_[0];
    const uint32_t merged = left_count + 1 + right_count;
    if (merged > max_) return DBE_BAD_NODE_COUNT;
    std::memcpy(Entry(work, left_count), separator_entry, k_ + 4);
    std::memcpy(Entry(work, left_count) + k_ + 4, node_ + 1, 4 + right_count * e_);
    work[0] = static_cast<uint8_t>(merged);
    KES_RETURN_IF_ERROR(FreeNode());
    b_->currentNode = left;
    std::memcpy(node_, work, node_size_);
    KES_RETURN_IF_ERROR(WriteNode());
    b_->currentNode = parent;
    KES_RETURN_IF_ERROR(ReadNode());
    KES_RETURN_IF_ERROR(CheckCount());
    b_->currentIndex = separator;
    RemoveEntry(false);
  }

  // Step 7.
  --h_.keyCount;
  ++b_->statDeletes;
  if (h_.keyCount == 0) return Reset();
  if (current_freed) {
    // The position is on the node just freed; search from the root.
    b_->currentNode = 0;
    b_->pathDepth = 0;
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
  if (!IsValidNodeSize(header.nodeSize)) return DBE_BAD_NODE_SIZE;
  if (header.keyLength == 0 || header.keyLength > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  if (header.maxKeysPerNode < 2 ||
      header.maxKeysPerNode > MaxKeysPerNode(header.nodeSize, header.keyLength)) {
    return DBE_BAD_NODE_COUNT;
  }
  return kOk;
}

uint64_t NodeOffset(uint32_t node, uint32_t node_size) {
  return IX4_HEADER_SIZE + (static_cast<uint64_t>(node) - 1) * node_size;
}

Rc BtreeOperation(uint32_t op, IndexControlBlock* icb, const void* key, uint32_t record_number) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  icb->currentKeyEnd = 0;
  icb->positionState &= ~POS_BEFORE_FIRST;
  const uint32_t code = op & 0xFF;
  if (code > BTM_FIND_OR_PREV) return DBE_BAD_BTREE_OPERATION;
  Rc rc = kOk;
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
  if (rc != kOk) icb->bufferedNode = kNoBufferedNode;
  return rc;
}

}  // namespace kes

extern "C" uint32_t KesFuncIx4BTM(uint32_t op, IndexControlBlock* icb, const void* key,
                                  uint32_t recordNumber) noexcept {
  return kes::BtreeOperation(op, icb, key, recordNumber);
}
