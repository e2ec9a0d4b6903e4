// KesIx4InfoFile: tells a caller the node size and key length of an index
// file before it allocates a control block for it (ix4_format.h).
#include "index/ix4_format.h"

#include "os/services.h"

namespace kes {

Rc Ix4InfoFile(const char* file_name, uint32_t open_mode, void* info, FileOptions* options) {
  if (file_name == nullptr || info == nullptr) return DBE_NULL_POINTER;
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(file_name, open_mode, &handle, options));
  uint32_t count = IX4_INFO_SIZE;
  const Rc rc = ReadAtFile(handle, &count, info, 0, options);
  (void)CloseFile(&handle, options);
  return rc;
}

}  // namespace kes

extern "C" uint32_t KesIx4InfoFile(const char* fileName, uint32_t openMode, void* info,
                                   FileOptions* options) noexcept {
  return kes::Ix4InfoFile(fileName, openMode, info, options);
}
