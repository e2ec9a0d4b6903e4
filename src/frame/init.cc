// Module start-up and termination.
//
// The loader-facing entry stores the module handle when a process attaches
// and clears it when it detaches; it does nothing else (no allocation, no
// file). On Linux the shared library's ELF constructor and destructor call
// it; the static library has no loader, so a program linking it statically
// sees handle 0 unless it calls the entry itself.
#include "frame/guard.h"
#include "frame/vars.h"

extern "C" {

uint32_t KesModuleInitTerm(uint32_t moduleHandle, uint32_t flag) noexcept {
  return kes::Guard([&]() -> uint32_t {
    kes::SetModuleHandle(flag == KES_MODULE_ATTACH ? moduleHandle : 0);
    return 1;
  });
}

}  // extern "C"
