// Placeholder exports of the index layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesIx4Insert(IndexControlBlock*, void*, uint32_t*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4Update(IndexControlBlock*, void*, uint32_t, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetFirst(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetNext(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetPrev(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetLast(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetEqual(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetEqualOrGreater(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4GetEqualOrLesser(IndexControlBlock*, void*, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4InsertEx(AccessPack*, uint32_t*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesIx4UpdateEx(AccessPack*, uint32_t*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}

}  // extern "C"
