// Placeholder exports of the keys layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesFuncIx4ParseExp(IndexControlBlock*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesFuncIx4BuildKey(IndexControlBlock*, void*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}

}  // extern "C"
