// The one place that names a code for an exception; guard.h runs each
// export inside it.
#include "frame/guard.h"

#include <new>

#include "kesdb32.h"

namespace kes {

uint32_t CodeOfCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return KES_ERROR_INVALID_FUNCTION;
  }
}

}  // namespace kes
