// Record access by record number (record.cc): the C++ bodies of the
// KesData*Record exports, for the layers above that add, read and rewrite
// records together with their keys.
#ifndef KESDB_SRC_DATA_RECORD_H_
#define KESDB_SRC_DATA_RECORD_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Appends `record` as record recordCount + 1.
Rc AddRecord(DataControlBlock* dcb, void* record, uint32_t* record_number);
Rc GetRecord(DataControlBlock* dcb, uint32_t record_number, void* record);
Rc UpdateRecord(DataControlBlock* dcb, uint32_t record_number, void* record);
// Reads records first .. first + count - 1 (from 1, all within
// recordCount) into `buffer` in one transfer, without the record hook: the
// rebuild's batch read.
Rc ReadRecords(const DataControlBlock* dcb, uint32_t first, uint32_t count, void* buffer);
// Writes the low byte of `mark` as the record's deletion mark.
Rc MarkRecord(DataControlBlock* dcb, uint32_t record_number, uint32_t mark);
// Withdraws the last record; the header is flushed on the way.
Rc DebumpRecord(DataControlBlock* dcb, uint32_t record_number);

}  // namespace kes

#endif  // KESDB_SRC_DATA_RECORD_H_
