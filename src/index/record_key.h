// Record-and-key reads (record_key.cc) for engine code above the index layer
// that walks an index and the records behind it, such as the data sort.
// Arguments and return codes are those of KesIx4GetFirst and KesIx4GetNext.
#ifndef KESDB_SRC_INDEX_RECORD_KEY_H_
#define KESDB_SRC_INDEX_RECORD_KEY_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Positions on the first key and reads its record (passing over deleted
// records when the data file skips them).
Rc Ix4GetFirst(IndexControlBlock* icb, void* key, uint32_t* record_number, void* record);
// Steps to the next key and reads its record, likewise.
Rc Ix4GetNext(IndexControlBlock* icb, void* key, uint32_t* record_number, void* record);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_RECORD_KEY_H_
