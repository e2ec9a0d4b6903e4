// Placeholder exports of the lock layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesLockIx4File(IndexControlBlock*, uint32_t, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesUnlockIx4File(IndexControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesLockDataHeader(DataControlBlock*, uint32_t, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesUnlockDataHeader(DataControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesLockDataRecord(DataControlBlock*, uint32_t, uint32_t, uint32_t, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesUnlockDataRecord(DataControlBlock*, uint32_t, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesLockEx(AccessPack*, uint32_t*, uint32_t) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesUnlockEx(AccessPack*, uint32_t*) noexcept { return KES_ERROR_INVALID_FUNCTION; }

}  // extern "C"
