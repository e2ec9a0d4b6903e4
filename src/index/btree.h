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
// Node layout (nodeSize bytes at file offset 1024 + (n - 1) * nodeSize, node
// numbers from 1; k = keyLength, E = k + 8):
//   OFFSET          SIZE DESCRIPTION
//   0                  1 entry count, 1..maxKeysPerNode (0 on a free node)
//   1                  4 child 0: subtree below entry 0; 0 = none
//   5 + i*E            k key of entry i, as stored
//   5 + i*E + k        4 record number of entry i
//   5 + i*E + k + 4    4 child i + 1: subtree above entry i; 0 = none
//   5 + count*E     rest zero
// A free node: count 0, bytes 1..4 the next free node (0 ends the chain),
// bytes 5..7 "AVL", every other byte 0. All integers little-endian.
//
// Invariants of a sound tree: every node in the tree holds 1..maxKeysPerNode
// entries in ascending order; every key of child i's subtree sorts between
// entries i - 1 and i; any child pointer may be 0 (an empty subtree); each
// node below nextNode is either in the tree or on the free chain.
#ifndef KESDB_SRC_INDEX_BTREE_H_
#define KESDB_SRC_INDEX_BTREE_H_

#include <cstdint>

#include "frame/rc.h"
#include "index/ix4_format.h"
#include "kesdb32.h"

namespace kes {

// bufferedNode when nodeBuffer holds nothing valid.
inline constexpr uint32_t kNoBufferedNode = 0xFFFFFFFFu;
// Bytes 5..7 of a free node.
inline constexpr uint8_t kFreeNodeMark[3] = {0x41, 0x56, 0x4C};

// Performs B-tree operation `op` (BTM_RESET .. BTM_FIND_OR_PREV in the low 8
// bits) on an open index; the body of KesFuncIx4BTM.
Rc BtreeOperation(uint32_t op, IndexControlBlock* icb, const void* key, uint32_t record_number);

// Checks the node geometry of a header image before any node is touched:
// node size (8534), key length 1..196 (8523), and maxKeysPerNode between 2
// and what a node of that size holds (8512). A header that passes cannot
// make the manager index outside nodeBuffer or workNode.
Rc CheckIndexGeometry(const Ix4Header& header);

// File offset of node `node`, or a value above 0xFFFFFFFF when the node
// cannot lie in a 32-bit file.
uint64_t NodeOffset(uint32_t node, uint32_t node_size);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_BTREE_H_
