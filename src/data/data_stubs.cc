// Placeholder exports of the data layer still to be built (sort and pack):
// each answers "invalid function". The file goes away when they exist.
#include "kesdb32.h"

extern "C" {

uint32_t KesDataSort(const char*, const char*, const char*, ProgressHook, FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesDataPack(const char*, const char*, ProgressHook, FileOptions*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}

}  // extern "C"
