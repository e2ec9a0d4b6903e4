// Memo values (memo_value.cc): the C++ bodies of the KesMemo* value exports,
// for engine code above the memo layer that stores and reads values itself
// (the data pack copies every value a record references). Arguments and
// return codes are those of the exports of the same names; memo_file.h
// holds the file-level operations and the block arithmetic.
#ifndef KESDB_SRC_MEMO_MEMO_VALUE_H_
#define KESDB_SRC_MEMO_MEMO_VALUE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Reserves room for a value of `size` bytes, writes its first `length`
// bytes (unless `mode` is MEMO_ADD_RESERVE_ONLY) and returns its first block.
Rc MemoAdd(DataControlBlock* dcb, uint32_t size, uint32_t length, const void* data, uint32_t* block,
           uint32_t mode);
// Reads at most *count bytes from byte `offset` of the value at `block`.
Rc MemoGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count, void* buffer);
// The block's first word and the value's size (DBE_NOT_MEMO_BLOCK for a
// block that does not start with the expected signature).
Rc MemoGetSize(DataControlBlock* dcb, uint32_t block, uint32_t* signature, uint32_t* size);
// Writes `length` bytes at byte `offset` of the value at *block, moving it
// when it outgrows its blocks; with `data` null, shortens it to `length`.
Rc MemoUpdate(DataControlBlock* dcb, uint32_t* block, uint32_t offset, uint32_t length,
              const void* data);
Rc MemoDelete(DataControlBlock* dcb, uint32_t block);

// An add at the end of the file writes its value before the link that
// moves the chain's end past it; interrupted in between, it leaves the
// chain naming that value. When the 8 bytes `header8` read at `block` (of a
// file with `file_blocks` blocks) are a value reaching the file's last
// block, the chain is taken to end just past it (the value's blocks are
// lost to the chain, never handed out): true, and that block in *end.
bool ChainEndsAfterValue(const DataControlBlock* dcb, uint32_t block, const uint8_t* header8,
                         uint64_t file_blocks, uint64_t* end);
// Blocks with at least one byte in a memo file of `file_length` bytes; the
// free chain ends at the block after them at the latest.
uint64_t MemoBlocksInFile(const DataControlBlock* dcb, uint32_t file_length);

}  // namespace kes

#endif  // KESDB_SRC_MEMO_MEMO_VALUE_H_
