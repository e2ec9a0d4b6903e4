// The IX4 index file format: header arithmetic and KesIx4InfoFile.
//
// The header layout itself is the public Ix4Header (include/kesdb32.h),
// whose offsets the build checks. The file is the 1024-byte header at
// offset 0 followed by nodes of nodeSize bytes, numbered from 1: node n
// lies at 1024 + (n - 1) * nodeSize. The B-tree inside the nodes is the
// B-tree manager's business; the index file operations create, open and
// write back the header.
#ifndef KESDB_SRC_INDEX_IX4_FORMAT_H_
#define KESDB_SRC_INDEX_IX4_FORMAT_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Upper bound on the entries of one node (the entry count is one byte).
inline constexpr uint32_t kMaxKeysPerNodeCap = 255;

// Node sizes an IX4 file may have: 512, 1024, 1536, 2048 or 2560.
constexpr bool IsValidNodeSize(uint32_t node_size) {
  return node_size >= 512 && node_size <= 2560 && node_size % 512 == 0;
}

// (nodeSize - 5) / (keyLength + 8), capped at 255: each entry is a key, its
// record number and a child node number, and a node has a 5-byte prefix.
// 0 when the node cannot hold even its prefix.
constexpr uint32_t MaxKeysPerNode(uint32_t node_size, uint32_t key_length) {
  if (node_size < 5) return 0;
  const uint64_t n = (uint64_t{node_size} - 5) / (uint64_t{key_length} + 8);
  return n > kMaxKeysPerNodeCap ? kMaxKeysPerNodeCap : static_cast<uint32_t>(n);
}

static_assert(MaxKeysPerNode(512, 196) == 2);
static_assert(MaxKeysPerNode(2560, 1) == 255);

// As KesIx4InfoFile: the first IX4_INFO_SIZE header bytes of a file, which
// is opened with `open_mode` and closed again. The signature is not tested.
Rc Ix4InfoFile(const char* file_name, uint32_t open_mode, void* info, FileOptions* options);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_IX4_FORMAT_H_
