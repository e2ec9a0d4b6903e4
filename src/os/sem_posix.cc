// Mutex semaphores for the POSIX platform. Provisional: not yet available.
#include "kesdb32.h"
#include "os/posix_internal.h"

namespace kes {

Rc MutexSemCreate(const char*, uint32_t*, uint32_t, uint32_t) {
  return KES_ERROR_INVALID_FUNCTION;
}
Rc MutexSemClose(uint32_t) { return KES_ERROR_INVALID_HANDLE; }
Rc MutexSemRequest(uint32_t, uint32_t) { return KES_ERROR_INVALID_HANDLE; }
Rc MutexSemRelease(uint32_t) { return KES_ERROR_INVALID_HANDLE; }

}  // namespace kes
