// FileMap: mapping and unmapping through the platform in use.
#include "os/file_map.h"

#include "os/env.h"

namespace kes {

void FileMap::Map(uint32_t handle, uint32_t length) {
  Release();
  if (length == 0) return;
  const void* base = nullptr;
  if (CurrentEnv()->MapFile(handle, length, &base) != 0 || base == nullptr) return;
  base_ = static_cast<const uint8_t*>(base);
  length_ = length;
}

void FileMap::Release() {
  if (base_ == nullptr) return;
  (void)CurrentEnv()->UnmapFile(base_, length_);
  base_ = nullptr;
  length_ = 0;
}

}  // namespace kes
