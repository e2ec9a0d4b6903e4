// The index verifier (see verify.h): a bounded depth-first walk of the tree
// from the root, then of the free chain, then a sweep for nodes that belong
// to neither.
#include "index/verify.h"

#include <cstring>
#include <new>

#include "index/btree.h"
#include "index/index_ops.h"
#include "keys/compare.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

// Sizes the per-level buffers and bounds the recursion: levels run from 0 at the root to
// kMaxLevels - 1, and Walk refuses a deeper one before touching a buffer.
constexpr uint32_t kMaxLevels = IX4_MAX_PATH_DEPTH + 1;

// State of each node number in marks_. The tree walk sets kInTree before the chain walk sets
// kFree, and what is still kUnseen afterwards goes to the sweep in Run.
enum Mark : uint8_t { kUnseen = 0, kInTree = 1, kFree = 2 };

class Verifier {
 public:
  Verifier(IndexControlBlock* icb, IndexCheckResult* out)
      : icb_(icb),
        h_(icb->header),
        out_(out),
        key_length_(icb->header.keyLength),
        node_size_(icb->header.nodeSize) {}

  Rc Run();

 private:
  // Counts every breach but lists only the first kMaxListedBreaches, so a badly damaged file
  // cannot grow the list without end. Node 0 stands for the header or file.
  void Breach(uint32_t node, std::string text) {
    ++out_->breach_count;
    if (out_->breaches.size() < kMaxListedBreaches) {
      out_->breaches.push_back({node, std::move(text)});
    }
  }
  // Reads node `n` into `buffer`; false (with a breach) when it lies past
  // the end of the file.
  Rc Read(uint32_t n, uint8_t* buffer, bool* readable);
  // Strict order of two decoded entries (key then record number).
  bool Before(const uint8_t* a, const uint8_t* b) const;
  // `low` and `high` point at decoded entries of ancestors, or are null where no bound applies.
  // They stay valid during the recursion because a deeper level writes only its own slice of the
  // buffers.
  Rc Walk(uint32_t n, uint32_t level, const uint8_t* low, const uint8_t* high);
  Rc WalkFreeChain();
  NodeView View(uint8_t* bytes) const { return NodeView(bytes, node_size_, key_length_); }

  IndexControlBlock* icb_;
  const Ix4Header& h_;
  IndexCheckResult* out_;
  const uint32_t key_length_;
  const uint32_t node_size_;
  uint32_t file_nodes_ = 0;
  // Indexed by node number; element 0 is unused because nodes count from 1.
  std::vector<uint8_t> marks_;
  // Per level: the node image and its entries decoded (key + record number,
  // k + 4 bytes each).
  std::vector<uint8_t> images_;
  std::vector<uint8_t> decoded_;
};

std::string Num(uint64_t v) { return std::to_string(v); }

Rc Verifier::Read(uint32_t n, uint8_t* buffer, bool* readable) {
  *readable = false;
  // An out-of-range number leaves the buffer untouched and still returns kOk; a failed read
  // returns its own code.
  if (n == 0 || n > file_nodes_) return kOk;
  *readable = true;
  return ReadAt(icb_->handle, static_cast<uint32_t>(NodeOffset(n, node_size_)), buffer, node_size_,
                icb_->fileOptions);
}

bool Verifier::Before(const uint8_t* a, const uint8_t* b) const {
  // The zero switch asks for the key order alone; the record-number tie-break follows here.
  int32_t c = SortCompare(icb_, a, b, nullptr, 0);
  if (c != 0) return c < 0;
  // Without the flag, equal keys are not in strict order, so a duplicate is reported. With it, the
  // same key under record 5 and then record 9 passes.
  if ((h_.keyFlags & KEYFLAG_RECNO_ORDER) == 0) return false;
  return LoadLE32(a + key_length_) < LoadLE32(b + key_length_);
}

Rc Verifier::Walk(uint32_t n, uint32_t level, const uint8_t* low, const uint8_t* high) {
  // Must come first: `level` selects the slice of images_ and decoded_ used below.
  if (level >= kMaxLevels) {
    Breach(n, "deeper than " + Num(kMaxLevels) + " levels below the root");
    return kOk;
  }
  // Must precede the marks_ lookup, which has no element past file_nodes_.
  if (n > file_nodes_) {
    Breach(n, "child pointer past the end of the file");
    return kOk;
  }
  // Noted without stopping, since the node lies inside the file and can still be read.
  if (n >= h_.nextNode) Breach(n, "node in the tree at or beyond nextNode " + Num(h_.nextNode));
  // Ends cycles and shared subtrees: a node is walked once, however many pointers lead to it.
  if (marks_[n] != kUnseen) {
    Breach(n, "node reached twice");
    return kOk;
  }
  marks_[n] = kInTree;
  ++out_->tree_nodes;
  if (level + 1 > out_->depth) out_->depth = level + 1;

  // Each level has its own image because the child loop still reads this node after a recursive
  // call returns.
  NodeView node = View(images_.data() + static_cast<size_t>(level) * node_size_);
  uint8_t* keys = decoded_.data() + static_cast<size_t>(level) * node_size_;
  bool readable = false;
  KES_RETURN_IF_ERROR(Read(n, node.bytes(), &readable));
  const uint32_t count = node.count();
  // Checked before the entries are copied, as the count drives each loop below. The subtrees of a
  // rejected node are not walked, so their nodes can turn up again in Run's sweep.
  if (count == 0 || count > h_.maxKeysPerNode) {
    Breach(n, "entry count " + Num(count) + " outside 1.." + Num(h_.maxKeysPerNode));
    return kOk;
  }
  out_->keys_found += count;
  const uint32_t d = node.item_size();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = keys + i * d;
    // Decoding works on a copy; the stored image keeps its bytes for the child pointers and the
    // check of the tail.
    std::memcpy(entry, node.entry(i), d);
    if (icb_->keyTransformHook != nullptr) {
      Rc rc = icb_->keyTransformHook(KEYTRANSFORM_DECODE, icb_, entry, node.record(i));
      if (rc != kOk) Breach(n, "key transform refuses entry " + Num(i) + " (" + Num(rc) + ")");
    }
  }
  for (uint32_t i = 0; i + 1 < count; ++i) {
    if (!Before(keys + i * d, keys + (i + 1) * d)) {
      Breach(n, "entries " + Num(i) + " and " + Num(i + 1) + " out of order");
    }
  }
  // With the entries inside the node in order, testing the first against `low` and the last
  // against `high` covers those between.
  if (low != nullptr && !Before(low, keys)) {
    Breach(n, "entry 0 not above the parent's entry before this subtree");
  }
  if (high != nullptr && !Before(keys + (count - 1) * d, high)) {
    Breach(n, "entry " + Num(count - 1) + " not below the parent's entry after this subtree");
  }
  if (const uint32_t at = node.FirstNonzeroFrom(node.UsedBytes(count)); at < node_size_) {
    Breach(n, "nonzero byte at offset " + Num(at) + " after the last entry");
  }
  // A node of `count` entries has count + 1 child pointers; 0 means no subtree there.
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t child = node.child(i);
    if (child == 0) continue;
    // With 3 entries, child 1 must lie between entries 0 and 1, child 0 inherits `low`, and child
    // 3 inherits `high`.
    const uint8_t* child_low = i == 0 ? low : keys + (i - 1) * d;
    const uint8_t* child_high = i == count ? high : keys + i * d;
    KES_RETURN_IF_ERROR(Walk(child, level + 1, child_low, child_high));
  }
  return kOk;
}

// Runs after the tree walk, because it relies on the kInTree marks and reuses the level 0 image.
Rc Verifier::WalkFreeChain() {
  NodeView node = View(images_.data());
  uint32_t n = h_.freeList;
  while (n != 0) {
    if (n > file_nodes_) {
      Breach(n, "free chain leads past the end of the file");
      return kOk;
    }
    if (marks_[n] == kInTree) {
      Breach(n, "node both in the tree and on the free chain");
      return kOk;
    }
    // Without this stop a chain that loops would never end.
    if (marks_[n] == kFree) {
      Breach(n, "free chain returns to a node already on it");
      return kOk;
    }
    if (n >= h_.nextNode) Breach(n, "free node at or beyond nextNode " + Num(h_.nextNode));
    marks_[n] = kFree;
    ++out_->free_nodes;
    bool readable = false;
    KES_RETURN_IF_ERROR(Read(n, node.bytes(), &readable));
    if (node.count() != 0 || !node.HasFreeMark()) {
      Breach(n, "free node without its mark (count 0, \"AVL\" in bytes 5..7)");
    }
    if (const uint32_t at = node.FirstNonzeroFrom(kFreeZerosFrom); at < node_size_) {
      Breach(n, "free node has a nonzero byte at offset " + Num(at));
    }
    n = node.next_free();
  }
  return kOk;
}

Rc Verifier::Run() {
  if (h_.signature != IX4_SIGNATURE) Breach(0, "wrong signature");
  // Buffer sizes and the node count below depend on this geometry, so a misfit ends the check
  // here, as a breach and not as an error code.
  Rc geometry = CheckIndexGeometry(h_);
  if (geometry != kOk) {
    Breach(0, "node size " + Num(h_.nodeSize) + ", key length " + Num(h_.keyLength) +
                  " and maxKeysPerNode " + Num(h_.maxKeysPerNode) + " do not fit (" +
                  Num(geometry) + ")");
    return kOk;
  }
  const uint32_t capacity = MaxKeysPerNode(node_size_, key_length_);
  if (h_.maxKeysPerNode != capacity) {
    Breach(0, "maxKeysPerNode " + Num(h_.maxKeysPerNode) + " instead of " + Num(capacity));
  }
  if (h_.rootNode == 0 && h_.keyCount != 0) Breach(0, "keys counted but no root");
  if (h_.rootNode != 0 && h_.keyCount == 0) Breach(0, "a root but no keys counted");
  if (h_.nextNode == 0) Breach(0, "nextNode 0");

  uint32_t length = 0;
  KES_RETURN_IF_ERROR(LengthFile(icb_->handle, &length, icb_->fileOptions));
  if (length < IX4_HEADER_SIZE) {
    Breach(0, "file shorter than its header");
  } else {
    // Only whole nodes count. In a file shorter than its header this stays 0, and a nonzero root
    // is then reported as past the end.
    file_nodes_ = (length - IX4_HEADER_SIZE) / node_size_;
    if ((length - IX4_HEADER_SIZE) % node_size_ != 0) {
      Breach(0, "file length " + Num(length) + " is not a whole number of nodes");
    }
  }
  // Nodes below nextNode must exist: nextNode 5 needs 4 nodes in the file.
  if (h_.nextNode > 1 && h_.nextNode - 1 > file_nodes_) {
    Breach(0,
           "nextNode " + Num(h_.nextNode) + " but the file holds " + Num(file_nodes_) + " nodes");
  }
  try {
    marks_.assign(static_cast<size_t>(file_nodes_) + 1, kUnseen);
    images_.assign(static_cast<size_t>(kMaxLevels) * node_size_, 0);
    decoded_.assign(static_cast<size_t>(kMaxLevels) * node_size_, 0);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }

  if (h_.rootNode != 0) KES_RETURN_IF_ERROR(Walk(h_.rootNode, 0, nullptr, nullptr));
  // Subtrees skipped after a breach are missing from keys_found, so one damaged node can cause
  // this breach too.
  if (out_->keys_found != h_.keyCount) {
    Breach(0, "keyCount " + Num(h_.keyCount) + " but " + Num(out_->keys_found) +
                  " entries in the tree");
  }
  KES_RETURN_IF_ERROR(WalkFreeChain());
  // Keeps a nextNode of 0 from wrapping round to the largest number.
  const uint32_t below_next = h_.nextNode == 0 ? 0 : h_.nextNode - 1;
  NodeView scratch = View(images_.data());
  for (uint32_t n = 1; n <= below_next && n <= file_nodes_; ++n) {
    if (marks_[n] != kUnseen) continue;
    bool readable = false;
    KES_RETURN_IF_ERROR(Read(n, scratch.bytes(), &readable));
    // Dead space a rebuild leaves behind, not damage.
    if (readable && scratch.IsDead()) {
      ++out_->dead_nodes;
    } else {
      Breach(n, "node neither in the tree nor on the free chain");
    }
  }
  return kOk;
}

}  // namespace

std::string IndexCheckResult::Describe() const {
  std::string text;
  for (const IndexBreach& b : breaches) {
    text += "node " + std::to_string(b.node) + ": " + b.text + "\n";
  }
  if (breach_count > breaches.size()) {
    text += "... and " + std::to_string(breach_count - breaches.size()) + " more\n";
  }
  return text;
}

Rc VerifyIndex(IndexControlBlock* icb, IndexCheckResult* result) {
  if (icb == nullptr || result == nullptr) return DBE_NULL_POINTER;
  *result = IndexCheckResult{};
  // Run handles a failed allocation of its buffers itself; this catch covers the breach texts and
  // their list. Breaches found before a failure stay in the result.
  try {
    Verifier verifier(icb, result);
    return verifier.Run();
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace kes
