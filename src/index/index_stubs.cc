// Placeholder exports of the index layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesIx4CreateFile(uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, char*,
                          DataControlBlock*, const char*, ParseExpHook, uint32_t,
                          FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4OpenFile(IndexControlBlock*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4ReadHeader(IndexControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesIx4FlushHeader(IndexControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesIx4CloseFile(IndexControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesIx4CopyHeader(IndexControlBlock*, const char*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4ZapHeader(IndexControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesIx4StoreKey(IndexControlBlock*, const void*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4DeleteKey(IndexControlBlock*, const void*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4KeyForRecord(IndexControlBlock*, void*, uint32_t, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4EqualKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4EqualOrGreaterKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4EqualOrLesserKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4FirstKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4LastKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4NextKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesIx4PrevKey(IndexControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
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
uint32_t KesFuncIx4BTM(uint32_t, IndexControlBlock*, const void*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}

}  // extern "C"
