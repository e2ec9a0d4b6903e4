// Translation of POSIX errno values into the OS/2-numbered codes the engine
// reports, and their classification for KesGetExtendedError. Both tables live
// in errno_map.cc and nowhere else.
#ifndef KESDB_SRC_OS_ERRNO_MAP_H_
#define KESDB_SRC_OS_ERRNO_MAP_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// The OS/2 code of the same meaning as `err` (an errno value).
Rc ErrnoToRc(int err);

// Class, action and locus of an OS/2 code, as the error-classification
// service defines them.
struct ErrorClassInfo {
  uint32_t error_class;
  uint32_t action;
  uint32_t locus;
};
ErrorClassInfo ClassifyError(uint32_t code);

}  // namespace kes

#endif  // KESDB_SRC_OS_ERRNO_MAP_H_
