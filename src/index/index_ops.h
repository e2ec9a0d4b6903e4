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
#include "keys/compare.h"

namespace kes {

// --- The caller's hook or the engine's default ------------------------------
// Where an index control block carries a hook, the engine calls it in place
// of its own step; these are the one place that makes that choice.

inline BtmHook BtmOf(const IndexControlBlock* icb) {
  return icb->btmHook != nullptr ? icb->btmHook : KesFuncIx4BTM;
}
inline BuildKeyHook BuildKeyOf(const IndexControlBlock* icb) {
  return icb->buildKeyHook != nullptr ? icb->buildKeyHook : KesFuncIx4BuildKey;
}
// SortCompareOf and SortCompare: beside the comparison, in keys/compare.h.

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
// As KesIx4InfoFile: the first IX4_INFO_SIZE header bytes of a file, which
// is opened with `open_mode` and closed again. The signature is not tested.
Rc Ix4InfoFile(const char* file_name, uint32_t open_mode, void* info, FileOptions* options);

// The incomplete-update mark (stateFlags bit IX4_STATE_UNFINISHED): called
// before every node write, and under write-back before the first node is
// held. The first call after a header write-back sets the bit in the image
// and writes the one header byte that holds it, so that a crash before the
// next write-back leaves the file marked and its next open answers
// DBE_UNFINISHED_UPDATE; this block's own write-back clears it. Later calls
// find the bit set and write nothing. Refused on an untrusted block.
Rc MarkIndexUpdating(IndexControlBlock* icb);
// The same before a node is held by write-back, and made durable when it is
// written: nothing else of the scope reaches the disk before its end.
Rc MarkIndexHolding(IndexControlBlock* icb);

// State kept in `kind` (whose bit 0 is clear in an index control block).
//
// kIndexUntrusted: this block found the incomplete-update mark of a writer
// that died (at open or at its first lock) and was answered
// DBE_UNFINISHED_UPDATE. It reads, but every write (key insert and delete,
// node writes, header write-back, zap) answers DBE_UNFINISHED_UPDATE and
// leaves the file as it is, until a rebuild, or a first lock that finds the
// mark gone (repaired by another process).
//
// kIndexOwnMark: the mark on disk was set by this block. Only such a mark is
// cleared by a write-back; one found on disk stays until a rebuild.
inline constexpr uint32_t kIndexUntrusted = 0x100u;
inline constexpr uint32_t kIndexOwnMark = 0x200u;

inline Rc RefuseUntrustedIndex(const IndexControlBlock* icb) {
  return (icb->kind & kIndexUntrusted) != 0 ? Corrupt(DBE_UNFINISHED_UPDATE) : Rc{0};
}

// Judges the mark of a header just read: without it the block is trusted
// again; with it, DBE_UNFINISHED_UPDATE and the block untrusted, unless
// `writer_may_be_live` and another handle holds an exclusive lock on the
// file (a live writer's change in progress: 0, judged again at the first
// lock).
Rc JudgeIndexMark(IndexControlBlock* icb, bool writer_may_be_live);

// A rebuild rewrites the whole file: the mark it finds becomes its own, to
// be cleared by its write-back.
void AdoptIndexMark(IndexControlBlock* icb);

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
