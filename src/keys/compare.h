// Key comparison: the order of keys in an index, and its high key.
//
// KesFuncIx4SortCmp is the exported default of an index's sortCompareHook;
// the B-tree manager and the rebuild reach it through SortCompare(), which
// takes the caller's hook when one is installed. CompareKeys() and
// WriteHighKey() are the two modes of the default for key types 0 to 31;
// CompareKeys() also serves key types 32 to 255 through userCompareHook.
//
// The default comparison sits on the B-tree search and rebuild hot paths: it
// reads the header image of the control block and nothing else, allocates
// nothing and never reads or writes outside the key (keyLength bytes, plus
// the 4-byte record number after it when the record-number switch asks for
// one). An index without compiled components (a standalone key index)
// compares its whole key as one ascending component under its key type.
#ifndef KESDB_SRC_KEYS_COMPARE_H_
#define KESDB_SRC_KEYS_COMPARE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// How the bytes of one component are ordered.
enum class CompareKind : uint8_t {
  kBytes,     // unsigned bytes, first difference decides
  kCollated,  // bytes through the header's collating table
  kS16,
  kU16,
  kS32,
  kU32,
  kS64,
  kU64,
  kSignMagnitude,  // 8-byte binary64 order: sign bit first, then magnitude
};

// The rule a component is compared by under a key type (1 to 9).
CompareKind ComponentKind(uint32_t key_type, const KeyComponent& c);

// Compare mode of the default comparison: -1, 0 or +1 as key1 sorts before,
// with or after key2. With recno_switch nonzero and KEYFLAG_RECNO_ORDER set,
// equal keys are ordered by the little-endian record numbers that follow
// them. Key types 0 and 10 to 31 define no order (every pair is equal);
// key types 32 to 255 go to userCompareHook (0 when none is installed).
int32_t CompareKeys(IndexControlBlock* icb, const void* key1, const void* key2,
                    uint32_t recno_switch);

// High-key mode of the default comparison for key types 1 to 9: writes to
// `out` a key that sorts at or after every key of the index (keyLength
// bytes), followed by the record number 0xFFFFFFFF when recno_switch is
// nonzero. Key types 0 and 10 to 31 give 8538 and write nothing.
Rc WriteHighKey(const IndexControlBlock* icb, void* out, uint32_t recno_switch);

// The whole default comparison, both modes, as KesFuncIx4SortCmp.
int32_t DefaultSortCompare(IndexControlBlock* icb, const void* key1, const void* key2,
                           void* high_key, uint32_t recno_switch);

// The index's comparison: its sortCompareHook, or the default. The other
// hook-or-default choices are in index/index_ops.h; this one lives with the
// comparison, which the key layer below the index calls too.
inline SortCompareHook SortCompareOf(const IndexControlBlock* icb) {
  return icb->sortCompareHook != nullptr ? icb->sortCompareHook : &DefaultSortCompare;
}

// Calls the index's comparison.
inline int32_t SortCompare(IndexControlBlock* icb, const void* key1, const void* key2,
                           void* high_key, uint32_t recno_switch) {
  return SortCompareOf(icb)(icb, key1, key2, high_key, recno_switch);
}

// The byte that a collated component of the high key repeats: 0xFF when the
// weight of byte 255 is 0xFF (or the table is blank), else the byte value of
// highest weight (the lowest such value when several share it).
uint8_t CollatingHighByte(const uint8_t table[256]);

// The byte that a descending collated component of the high key repeats:
// the byte value of lowest weight, the lowest such value when several share
// it (0x00 under every table that gives 0x00 the lowest weight).
uint8_t CollatingLowByte(const uint8_t table[256]);

}  // namespace kes

#endif  // KESDB_SRC_KEYS_COMPARE_H_
