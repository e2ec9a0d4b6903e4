// The IX4 index file format: header arithmetic and KesIx4InfoFile.
//
// The header layout itself is the public Ix4Header (include/kesdb32.h),
// whose offsets the build checks. The nodes after it, their geometry and
// their layout are ix4_node.h's; the index file operations create, open and
// write back the header.
#ifndef KESDB_SRC_INDEX_IX4_FORMAT_H_
#define KESDB_SRC_INDEX_IX4_FORMAT_H_

#include <cstdint>

#include "frame/rc.h"
#include "index/ix4_node.h"
#include "kesdb32.h"

namespace kes {

// As KesIx4InfoFile: the first IX4_INFO_SIZE header bytes of a file, which
// is opened with `open_mode` and closed again. The signature is not tested.
Rc Ix4InfoFile(const char* file_name, uint32_t open_mode, void* info, FileOptions* options);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_IX4_FORMAT_H_
