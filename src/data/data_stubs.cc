// Placeholder exports of the data layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesDataInfoFile(const char*, uint32_t, void*, uint32_t*, FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataCreateFile(uint32_t, uint32_t, FieldDescriptor*, const char*, uint32_t,
                           FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataOpenFile(DataControlBlock*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataCloseFile(DataControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesDataFlushHeader(DataControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesDataReadHeader(DataControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesDataCopyHeader(DataControlBlock*, const char*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataZapHeader(DataControlBlock*) noexcept { return KES_ERROR_INVALID_FUNCTION; }
uint32_t KesDataAddRecord(DataControlBlock*, void*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataGetRecord(DataControlBlock*, uint32_t, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataUpdateRecord(DataControlBlock*, uint32_t, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataMarkRecord(DataControlBlock*, uint32_t, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataDebumpRecord(DataControlBlock*, uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataSort(const char*, const char*, const char*, ProgressHook, FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataPack(const char*, const char*, ProgressHook, FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}

}  // extern "C"
