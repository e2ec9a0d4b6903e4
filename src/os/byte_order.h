// Little-endian loads and stores over byte buffers.
//
// Every on-disk number the engine parses internally (nodes, memo blocks,
// sort entries) goes through these helpers, never through a cast of a packed
// struct. The public header images (DataHeader, Ix4Header, ...) are plain
// structs whose layout the build checks; this engine is built for
// little-endian hosts only.
#ifndef KESDB_SRC_OS_BYTE_ORDER_H_
#define KESDB_SRC_OS_BYTE_ORDER_H_

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "kesdb32 file images are little-endian structs; build on a little-endian host");

namespace kes {

inline uint16_t LoadLE16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadLE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadLE64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreLE16(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreLE32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreLE64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace kes

#endif  // KESDB_SRC_OS_BYTE_ORDER_H_
