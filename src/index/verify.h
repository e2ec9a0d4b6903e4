// The index verifier: walks a whole IX4 index and reports, with node
// numbers, every breach of the rules the B-tree manager (btree.h) keeps.
//
// It reads the file on its own, through its own buffers, and leaves the
// control block's position, node cache and header image alone; it compares
// keys the way the manager does (sortCompareHook, the record-number
// tie-break under KEYFLAG_RECNO_ORDER, keyTransformHook code 0x10 on stored
// keys). Used by the tests and by the command-line check.
//
// What it checks:
//  - the header: signature, node size, key length, maxKeysPerNode as the
//    node size and key length give it, a root exactly when there are keys;
//  - every node reached from the root: a node number inside the file, below
//    nextNode and reached only once; a count of 1..maxKeysPerNode; entries
//    in strictly ascending order within the node and between the bounds its
//    ancestors set; zeros after the last entry; depth of at most 16 nodes;
//  - keyCount equal to the number of entries found;
//  - the free chain: inside the file and below nextNode, no node twice and
//    none also in the tree, each with count 0, "AVL" in bytes 5..7 and zeros
//    from byte 8;
//  - every node below nextNode either in the tree, on the free chain, or
//    dead space a rebuild leaves behind (count 0 and zeros from byte 5: a
//    node dissolved when its level was promoted), counted apart; nodes at
//    or beyond nextNode are not looked at unless reached.
// Every walk is bounded by the number of nodes the file holds.
#ifndef KESDB_SRC_INDEX_VERIFY_H_
#define KESDB_SRC_INDEX_VERIFY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

struct IndexBreach {
  uint32_t node;  // 0 for the header or the file as a whole
  std::string text;
};

struct IndexCheckResult {
  uint32_t keys_found = 0;
  uint32_t tree_nodes = 0;
  uint32_t free_nodes = 0;
  uint32_t dead_nodes = 0;            // dissolved by a rebuild: unreferenced, not free
  uint32_t depth = 0;                 // levels of the deepest path walked
  uint32_t breach_count = 0;          // all breaches, also those beyond the list's cap
  std::vector<IndexBreach> breaches;  // the first kMaxListedBreaches
  bool ok() const { return breach_count == 0; }
  // One line per listed breach: "node N: text".
  std::string Describe() const;
};

inline constexpr uint32_t kMaxListedBreaches = 1000;

// Verifies the index open in `icb`, whose header image is taken as it is
// (re-read it first to check the file's own header). Returns 0 when the walk
// ran to the end, breaches or not; a read failure other than a node past the
// end of the file, or no memory for the walk, stops it with that code.
Rc VerifyIndex(IndexControlBlock* icb, IndexCheckResult* result);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_VERIFY_H_
