// Stand-in for the index layer's header write-back while that layer is not
// built: writes the first 512 bytes of the header image and clears the
// dirty bit. Removed when KesIx4FlushHeader exists.
#include "kesdb32.h"
#include "os/services.h"

extern "C" uint32_t KesIx4FlushHeader(IndexControlBlock* icb) noexcept {
  kes::Rc rc = kes::WriteAt(icb->handle, 0, &icb->header, 512, icb->fileOptions);
  if (rc == 0) icb->flags &= ~INDEX_HEADER_DIRTY;
  return rc;
}
