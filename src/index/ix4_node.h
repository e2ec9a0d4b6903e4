// The IX4 node format: the one place that knows where a node lies in the
// file and where its bytes are. The B-tree manager (btree.cc), the rebuild's
// leaf and branch builders (reindex/reindex.cc), the verifier (verify.cc)
// and the index fuzz target all read and write nodes through this header.
//
// The file is the 1024-byte header (Ix4Header, include/kesdb32.h) followed
// by nodes of nodeSize bytes, numbered from 1: node n lies at
// 1024 + (n - 1) * nodeSize. Node layout (k = keyLength, E = k + 8, all
// integers little-endian):
//
// clang-format off
//   OFFSET            SIZE  DESCRIPTION
//   0                    1  entry count, 1..maxKeysPerNode (0 on a free or dead node)
//   1                    4  child 0: subtree below entry 0; 0 = none
//   5 + i*E              k  key of entry i, as stored
//   5 + i*E + k          4  record number of entry i
//   5 + i*E + k + 4      4  child i + 1: subtree above entry i; 0 = none
//   5 + count*E       rest  zero
// clang-format on
//
// Child i lies at 1 + i*E, so that an entry and the child after it form one
// E-byte slot, and entry i with both its children is the (E + 4)-byte piece
// at 1 + i*E that an insertion moves up the tree.
//
// A free node: count 0, bytes 1..4 the next free node (0 ends the chain),
// bytes 5..7 "AVL", every other byte 0. A dead node (left by a rebuild that
// dissolved a one-key node when it promoted a level): count 0, bytes 1..4 as
// they were, zeros from byte 5; nothing refers to it.
//
// Valid node sizes are 512, 1024, 1536, 2048 and 2560; a node holds
// (nodeSize - 5) / E entries, at most 255 (the count is one byte).
#ifndef KESDB_SRC_INDEX_IX4_NODE_H_
#define KESDB_SRC_INDEX_IX4_NODE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kesdb32.h"
#include "os/byte_order.h"

namespace kes {

// --- Geometry -------------------------------------------------------------

inline constexpr uint32_t kNodeCountAt = 0;
inline constexpr uint32_t kNodeFirstChildAt = 1;
inline constexpr uint32_t kNodeFirstEntryAt = 5;
// A free node's link to the next free node, its mark and where its zeros
// begin.
inline constexpr uint32_t kFreeNextAt = 1;
inline constexpr uint32_t kFreeMarkAt = 5;
inline constexpr uint32_t kFreeZerosFrom = 8;
inline constexpr uint8_t kFreeNodeMark[3] = {0x41, 0x56, 0x4C};  // "AVL"
// Upper bound on the entries of one node (the entry count is one byte).
inline constexpr uint32_t kMaxKeysPerNodeCap = 255;
// "No node": bufferedNode when nodeBuffer holds nothing valid.
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr uint32_t kNoBufferedNode = kNoNode;
// Where a file keeps its node size: header bytes 4..7.
inline constexpr uint32_t kNodeSizeAt = offsetof(Ix4Header, nodeSize);

static_assert(kNodeSizeAt == 4);
static_assert(IX4_HEADER_SIZE == 1024);

// Node sizes an IX4 file may have: 512, 1024, 1536, 2048 or 2560.
constexpr bool IsValidNodeSize(uint32_t node_size) {
  return node_size >= 512 && node_size <= 2560 && node_size % 512 == 0;
}

// Bytes of one entry and the child after it.
constexpr uint32_t EntrySize(uint32_t key_length) { return key_length + 8; }

// (nodeSize - 5) / (keyLength + 8), capped at 255; 0 when the node cannot
// hold even its prefix.
constexpr uint32_t MaxKeysPerNode(uint32_t node_size, uint32_t key_length) {
  if (node_size < kNodeFirstEntryAt) return 0;
  const uint64_t n = (uint64_t{node_size} - kNodeFirstEntryAt) / EntrySize(key_length);
  return n > kMaxKeysPerNodeCap ? kMaxKeysPerNodeCap : static_cast<uint32_t>(n);
}

static_assert(MaxKeysPerNode(512, 196) == 2);
static_assert(MaxKeysPerNode(2560, 1) == 255);

// File offset of node `node` (from 1); above 0xFFFFFFFF when the node cannot
// lie in a 32-bit file.
constexpr uint64_t NodeOffset(uint32_t node, uint32_t node_size) {
  return IX4_HEADER_SIZE + (uint64_t{node} - 1) * node_size;
}

// The file length that ends right after node `last`.
constexpr uint64_t FileEndAfterNode(uint32_t last, uint32_t node_size) {
  return IX4_HEADER_SIZE + uint64_t{last} * node_size;
}

// Size of the workNode block: a node image plus the piece an insertion
// carries (left child, key, record number, right child).
constexpr uint32_t WorkNodeSize(uint32_t node_size, uint32_t key_length) {
  return node_size + key_length + 12;
}

// The piece an insertion carries up the tree: an entry with its two
// children, laid out as entry i and children i and i + 1 lie at ChildAt(i)
// in a node (E + 4 bytes).
class Piece {
 public:
  static constexpr uint32_t kLeftAt = 0;
  static constexpr uint32_t kEntryAt = 4;
  explicit constexpr Piece(uint32_t key_length) : key_length_(key_length) {}
  constexpr uint32_t RecordAt() const { return kEntryAt + key_length_; }
  constexpr uint32_t RightAt() const { return kEntryAt + key_length_ + 4; }
  constexpr uint32_t size() const { return key_length_ + 12; }

 private:
  uint32_t key_length_;
};

// --- A view over one node's bytes -------------------------------------------

// Reads and changes a node image in place. It checks nothing: callers check
// the count against maxKeysPerNode (or the node size) before they index with
// it.
class NodeView {
 public:
  NodeView(uint8_t* bytes, uint32_t node_size, uint32_t key_length)
      : bytes_(bytes),
        node_size_(node_size),
        key_length_(key_length),
        entry_size_(EntrySize(key_length)) {}

  uint8_t* bytes() const { return bytes_; }
  uint32_t node_size() const { return node_size_; }
  uint32_t key_length() const { return key_length_; }
  // Bytes of one entry and the child after it (E).
  uint32_t entry_size() const { return entry_size_; }
  // Bytes of an entry's key and record number (k + 4).
  uint32_t item_size() const { return key_length_ + 4; }

  uint32_t count() const { return bytes_[kNodeCountAt]; }
  void set_count(uint32_t count) { bytes_[kNodeCountAt] = static_cast<uint8_t>(count); }

  // Offset of child i (0..count): the subtree between entries i - 1 and i.
  uint32_t ChildAt(uint32_t i) const { return kNodeFirstChildAt + i * entry_size_; }
  // Offset of entry i: its key, then its record number.
  uint32_t EntryAt(uint32_t i) const { return kNodeFirstEntryAt + i * entry_size_; }
  // Bytes in use with `count` entries; everything after them is zero.
  uint32_t UsedBytes(uint32_t count) const { return kNodeFirstEntryAt + count * entry_size_; }

  uint32_t child(uint32_t i) const { return LoadLE32(bytes_ + ChildAt(i)); }
  void set_child(uint32_t i, uint32_t node) { StoreLE32(bytes_ + ChildAt(i), node); }
  // Entry i (key then record number, item_size() bytes).
  uint8_t* entry(uint32_t i) const { return bytes_ + EntryAt(i); }
  uint8_t* key(uint32_t i) const { return entry(i); }
  uint32_t record(uint32_t i) const { return LoadLE32(entry(i) + key_length_); }
  void set_record(uint32_t i, uint32_t record) { StoreLE32(entry(i) + key_length_, record); }
  // Child i and entry i as one E-byte slot (the rebuild's branch builder
  // moves a dissolved node's child 0 and entry 0 in one piece).
  uint8_t* slot(uint32_t i) const { return bytes_ + ChildAt(i); }
  // Copies child `from_child` of `from` and the `count` entries after it,
  // each with the child after it, to child `at` of this node on: the part a
  // split moves to the new sibling and a merge brings over from the right.
  void CopySlots(uint32_t at, const NodeView& from, uint32_t from_child, uint32_t count) {
    std::memcpy(slot(at), from.slot(from_child), UsedBytes(count) - kNodeFirstChildAt);
  }

  // Puts `piece` (left child, key, record number, right child: E + 4 bytes)
  // in the place of child i: entries i.. move up one, the new entry becomes
  // entry i with the piece's two children around it. The count is not
  // changed; the node must have room for one more entry.
  void InsertPiece(uint32_t i, const uint8_t* piece) {
    const uint32_t at = ChildAt(i);
    const uint32_t end = UsedBytes(count());
    std::memmove(bytes_ + at + entry_size_, bytes_ + at, end - at);
    std::memcpy(bytes_ + at, piece, entry_size_ + 4);
  }

  // Removes entry i and the child after it; with `or_children` the two
  // children around it fold into child i (a merge keeps the left one). With
  // `last` the entry is known to be the last one and nothing moves.
  void RemoveEntry(uint32_t i, bool or_children, bool last) {
    const uint32_t before = ChildAt(i);
    if (or_children) {
      StoreLE32(bytes_ + before,
                LoadLE32(bytes_ + before) | LoadLE32(bytes_ + before + entry_size_));
    }
    if (!last) std::memmove(entry(i), entry(i + 1), (count() - i - 1) * entry_size_);
    set_count(count() - 1);
  }

  // Zeroes everything after the entries (the whole node when it has none).
  void ZeroTail() {
    const uint32_t c = count();
    uint32_t from = c == 0 ? 0 : UsedBytes(c);
    if (from > node_size_) from = node_size_;
    std::memset(bytes_ + from, 0, node_size_ - from);
  }
  void ZeroFrom(uint32_t at) { std::memset(bytes_ + at, 0, node_size_ - at); }

  // Makes this a free node that links to `next` (zeros after the mark).
  void MakeFree(uint32_t next) {
    set_count(0);
    StoreLE32(bytes_ + kFreeNextAt, next);
    std::memcpy(bytes_ + kFreeMarkAt, kFreeNodeMark, sizeof kFreeNodeMark);
    ZeroFrom(kFreeZerosFrom);
  }
  bool HasFreeMark() const {
    return std::memcmp(bytes_ + kFreeMarkAt, kFreeNodeMark, sizeof kFreeNodeMark) == 0;
  }
  uint32_t next_free() const { return LoadLE32(bytes_ + kFreeNextAt); }
  // The offset of the first nonzero byte at or after `at`, or node_size().
  uint32_t FirstNonzeroFrom(uint32_t at) const {
    for (; at < node_size_; ++at) {
      if (bytes_[at] != 0) return at;
    }
    return node_size_;
  }
  // A node a rebuild dissolved: count 0 and zeros from the first entry on.
  bool IsDead() const { return count() == 0 && FirstNonzeroFrom(kNodeFirstEntryAt) == node_size_; }

 private:
  uint8_t* bytes_;
  uint32_t node_size_;
  uint32_t key_length_;
  uint32_t entry_size_;
};

}  // namespace kes

#endif  // KESDB_SRC_INDEX_IX4_NODE_H_
