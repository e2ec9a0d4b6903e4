// The C++ bodies of the exported index file operations (index_file.cc) and
// key access operations (key_access.cc), for engine code above them (the
// record-and-key operations, rebuild, locking) that calls them directly
// rather than through the exports. Arguments and return codes are those of
// the Kes* functions of the same names.
#ifndef KESDB_SRC_INDEX_INDEX_OPS_H_
#define KESDB_SRC_INDEX_INDEX_OPS_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// --- Index files -------------------------------------------------------------
Rc Ix4CreateFile(uint32_t node_size, uint32_t key_flags, uint32_t code_page, uint32_t country_code,
                 const uint8_t* collate_table, char* key_expression, DataControlBlock* data_file,
                 const char* file_name, ParseExpHook parse, uint32_t memory_class,
                 FileOptions* options);
Rc Ix4OpenFile(IndexControlBlock* icb, uint32_t open_flags);
Rc Ix4ReadHeader(IndexControlBlock* icb);
Rc Ix4FlushHeader(IndexControlBlock* icb);
Rc Ix4CloseFile(IndexControlBlock* icb);
Rc Ix4CopyHeader(IndexControlBlock* icb, const char* new_file_name);
Rc Ix4ZapHeader(IndexControlBlock* icb);

// The incomplete-update mark (stateFlags bit IX4_STATE_UNFINISHED): called
// before every node write. The first call after a header write-back sets
// the bit in the image and writes the one header byte that holds it, so
// that a crash before the next write-back leaves the file marked and its
// next open answers DBE_UNFINISHED_UPDATE; the write-back clears it. Later
// calls find the bit set and write nothing.
Rc MarkIndexUpdating(IndexControlBlock* icb);

// --- Key access -----------------------------------------------------------------
Rc Ix4StoreKey(IndexControlBlock* icb, const void* key, uint32_t record_number);
Rc Ix4DeleteKey(IndexControlBlock* icb, const void* key, uint32_t record_number);
Rc Ix4EqualKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4EqualOrGreaterKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4EqualOrLesserKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4FirstKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4LastKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4NextKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4PrevKey(IndexControlBlock* icb, void* key, uint32_t* record_number);
Rc Ix4KeyForRecord(IndexControlBlock* icb, void* key, uint32_t record_number, void* record);

}  // namespace kes

#endif  // KESDB_SRC_INDEX_INDEX_OPS_H_
