// Data sort and pack (sort_pack.cc): the C++ bodies of KesDataSort and
// KesDataPack, and the writer of memo references the pack uses.
//
// Both write a new data file from an existing one and leave the existing
// one untouched: sort in the order of an index, pack without the records
// marked deleted and with every memo value a kept record references copied
// into a fresh memo file. Arguments and return codes are those of the
// exports.
#ifndef KESDB_SRC_REINDEX_SORT_PACK_H_
#define KESDB_SRC_REINDEX_SORT_PACK_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

Rc DataSort(const char* index_file_name, const char* data_file_name, const char* new_data_file_name,
            ProgressHook progress, FileOptions* options);
Rc DataPack(const char* data_file_name, const char* new_data_file_name, ProgressHook progress,
            FileOptions* options);

// Writes `value` into the `width` characters at `text`: spaces, then the
// decimal digits right-aligned; 0 leaves the field all spaces. Digits that
// do not fit are lost from the left; the result says whether all of them
// fit.
bool WriteNumberText(uint32_t value, char* text, uint32_t width);

}  // namespace kes

#endif  // KESDB_SRC_REINDEX_SORT_PACK_H_
