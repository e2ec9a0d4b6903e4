// The shared library's attach and detach hooks: the ELF constructor and
// destructor play the loader's part and call the start-up entry with a
// module handle of our choosing. Built into the shared library only.
#include "kesdb32.h"

namespace {

// Any nonzero value serves; it only tells a caller that start-up ran.
constexpr uint32_t kModuleHandle = 0x4B455333;

__attribute__((constructor)) void KesLibraryAttach() {
  (void)KesModuleInitTerm(kModuleHandle, KES_MODULE_ATTACH);
}
__attribute__((destructor)) void KesLibraryDetach() {
  (void)KesModuleInitTerm(kModuleHandle, KES_MODULE_DETACH);
}

}  // namespace
