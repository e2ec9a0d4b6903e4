// Placeholder exports of the memo layer: each answers "invalid function"
// until the layer is built. The file goes away with the layer's first real
// implementation.
#include "kesdb32.h"

extern "C" {

uint32_t KesMemoAdd(DataControlBlock*, uint32_t, uint32_t, const void*, uint32_t*,
                    uint32_t) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesMemoGet(DataControlBlock*, uint32_t, uint32_t, uint32_t*, void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesMemoGetSize(DataControlBlock*, uint32_t, uint32_t*, uint32_t*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesMemoUpdate(DataControlBlock*, uint32_t*, uint32_t, uint32_t, const void*) noexcept {
  return KES_ERROR_INVALID_FUNCTION;
}
uint32_t KesMemoDelete(DataControlBlock*, uint32_t) noexcept { return KES_ERROR_INVALID_FUNCTION; }

}  // extern "C"
