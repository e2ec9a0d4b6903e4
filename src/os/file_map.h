// FileMap: a read-only shared mapping of the first bytes of one open file,
// through which the index and the data layer read nodes and records inside
// a scope instead of copying them with a read call each. The kernel's page
// cache then is the cache, whatever the size of the file.
//
// A mapping covers the length its owner last vouched for (the file's size
// at the start of a scope, or after its own writes grew it) and never more,
// so that no page past the end is ever touched. What it cannot guard
// against is another program, outside the locks and share modes, cutting
// the file short while a scope reads through it: the read then faults, as
// it does in any engine that maps its files. The owner re-measures the file
// at every scope start, so a cut made between scopes is caught there.
//
// The block cache (block_cache.h) keeps what a mapping cannot give: nodes
// written back later, and everything when the platform refuses to map.
#ifndef KESDB_SRC_OS_FILE_MAP_H_
#define KESDB_SRC_OS_FILE_MAP_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

class FileMap {
 public:
  // The bytes [offset, offset + count) when the mapping covers them; null
  // when it does not (the caller reads the file instead).
  const uint8_t* At(uint32_t offset, uint32_t count) const {
    if (base_ == nullptr || offset > length_ || count > length_ - offset) return nullptr;
    return base_ + offset;
  }
  uint32_t length() const { return length_; }
  // The mapping's first byte; null when nothing is mapped.
  const uint8_t* data() const { return base_; }
  bool mapped() const { return base_ != nullptr; }

  // Maps the file's first `length` bytes, replacing the mapping held;
  // `length` 0 or a refusal of the platform leaves none (not an error: the
  // file is read with read calls then).
  void Map(uint32_t handle, uint32_t length);
  // Gives the mapping back.
  void Release();

 private:
  const uint8_t* base_ = nullptr;
  uint32_t length_ = 0;
};

}  // namespace kes

#endif  // KESDB_SRC_OS_FILE_MAP_H_
