// The B-tree manager of an IX4 index: the engine behind KesFuncIx4BTM.
//
// It keeps the keys of one open index file in order and moves one position
// (currentNode, currentIndex, positionState, path) through them. Nodes are
// read and written here, through the platform's file services; the header
// fields the tree owns (rootNode, keyCount, freeList, nextNode) change in
// the control block's header image only, and reach the file when the index
// file operations (index_file.cc) write the header back. Keys are compared
// only through the control block's sortCompareHook.
//
// The node format (layout, geometry, free and dead nodes) is ix4_node.h's.
//
// Invariants of a sound tree: every node in the tree holds 1..maxKeysPerNode
// entries in ascending order; every key of child i's subtree sorts between
// entries i - 1 and i; any child pointer may be 0 (an empty subtree); each
// node below nextNode is in the tree, on the free chain, or dead (dissolved
// by a rebuild).
//
// The position model. A position is (currentNode, currentIndex, the gap
// flag POS_GAP, the path):
//  - On an entry (gap flag clear): currentIndex is the entry's index in
//    currentNode, 0..count - 1.
//  - In a gap (gap flag set): the place between entries currentIndex - 1
//    and currentIndex, where child currentIndex hangs; currentIndex runs
//    0..count. A search that misses ends in the gap where the key would go,
//    in a node whose child there is 0. Stepping forward from a gap lands
//    on entry currentIndex; stepping back lands on entry currentIndex - 1.
//  - currentIndex -1 (gap flag set) arises only while stepping back: the
//    node's first gap has been passed, so its entries are finished and the
//    walk continues in the parent, before the gap the path recorded.
//  - currentNode 0: no position; the next step starts at the root.
//  - A path entry records an ancestor of currentNode on the way down from
//    the root: the ancestor's node number and the gap (child index) the walk
//    went down through, with the gap flag as it was. Popping it puts the
//    position back into that gap. The path holds at most 15 entries.
//  - A rebuild dissolves one-key nodes when it promotes a level and leaves
//    them dead (count 0, zeros from byte 5). No child pointer and no free
//    chain leads to a dead node, and the rebuild clears every position and
//    path (currentNode 0, pathDepth 0) and the node cache, so no position
//    or path entry ever names one.
#ifndef KESDB_SRC_INDEX_BTREE_H_
#define KESDB_SRC_INDEX_BTREE_H_

#include <cstdint>

#include "frame/rc.h"
#include "index/ix4_node.h"
#include "kesdb32.h"

namespace kes {

// Performs B-tree operation `op` (BTM_RESET .. BTM_FIND_OR_PREV in the low 8
// bits) on an open index; the body of KesFuncIx4BTM.
Rc BtreeOperation(uint32_t op, IndexControlBlock* icb, const void* key, uint32_t record_number);

// Checks the node geometry of a header image before any node is touched:
// node size (8534), key length 1..196 (8523), and maxKeysPerNode between 2
// and what a node of that size holds (8512). A header that passes cannot
// make the manager index outside nodeBuffer or workNode.
Rc CheckIndexGeometry(const Ix4Header& header);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_BTREE_H_
