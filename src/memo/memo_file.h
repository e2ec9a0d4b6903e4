// The memo file that belongs to a data file: its name, its header and the
// file-level operations on it.
//
// A memo file has no control block of its own; its state lives in the memo
// members of the data file's DataControlBlock. Layout (integers
// little-endian):
//
// clang-format off
//   OFFSET                       SIZE       DESCRIPTION
//   0                            4          memoNextBlock: head of the free chain (1 when new)
//   4                            4          reserved, written back as read
//   8                            8          memoBaseName: data file name after its last separator
//   16                           4          reserved, written back as read
//   20                           4          memoBlockSize: 24..65535
//   24                           first - 24 zero bytes (unless memoClearMode is 1)
//   first + (n - 1) * blockSize  blockSize  block n, n = 1, 2, ...
// clang-format on
//
// first is memoHeaderSize, or memoBlockSize when that is 0. The block size
// read from a file is kept as read; the value operations (memo_value.cc)
// refuse a size outside 24..65535 before they compute with it.
#ifndef KESDB_SRC_MEMO_MEMO_FILE_H_
#define KESDB_SRC_MEMO_MEMO_FILE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Kind bit of a data control block whose record count disagrees with its
// file's length: what a writer that died between its appends and their
// header flush leaves (data_file.h). Such a block reads but writes nothing,
// memo values included, until a repair.
inline constexpr uint32_t kDataCountMismatch = 0x100u;

// DBE_UNFINISHED_UPDATE while the count disagrees with the file's length.
inline Rc RefuseUntrustedCount(const DataControlBlock* dcb) {
  return (dcb->kind & kDataCountMismatch) != 0 ? Corrupt(DBE_UNFINISHED_UPDATE) : Rc{0};
}

// The version byte of a dBASE III data file with a memo file; that memo
// file has another layout (memo_value.cc reads it, nothing writes it).
inline constexpr uint8_t kDbase3WithMemo = 0x83;
// The version bytes of FoxPro 2 data files with a memo file and of Visual
// FoxPro data files; their memo files (.FPT) have FoxPro's layout, read by
// memo_value.cc and never written.
inline constexpr uint8_t kFoxProWithMemo = 0xF5;
inline constexpr uint8_t kVisualFoxProFirst = 0x30;
inline constexpr uint8_t kVisualFoxProLast = 0x32;
inline bool IsFoxProVersion(uint8_t version) {
  return version == kFoxProWithMemo ||
         (version >= kVisualFoxProFirst && version <= kVisualFoxProLast);
}

inline constexpr uint32_t kMemoMinBlockSize = 24;
inline constexpr uint32_t kMemoMaxBlockSize = 65535;
inline constexpr uint32_t kMemoHeaderBytes = sizeof(MemoHeader);
static_assert(kMemoHeaderBytes == 24);
// Where a value's length field and its data lie, relative to its first
// data byte (data position 0): the block starts 8 bytes before.
inline constexpr int64_t kMemoBlockStartDelta = -8;
inline constexpr int64_t kMemoLengthFieldDelta = -4;
inline constexpr uint32_t kMemoValueHeader = 8;

// The number of bytes the memo file name of `dcb` needs, NUL included, after
// checking the limits (DBE_BAD_MEMO_NAME when the name would be empty or too
// long).
Rc MemoFileNameSize(const DataControlBlock* dcb, uint32_t* size);

// Writes the memo file's path into `buffer` (at least MemoFileNameSize()
// bytes) and the base name into memoBaseName. The extension is
// memoExtension or "DBT"; it replaces the data file name's extension, the
// part after the last '.' of the last path component ('\' and '/' both
// separate components).
Rc BuildMemoFileName(DataControlBlock* dcb, char* buffer);

// Creates and initialises the memo file of `dcb` and closes it again. A
// failure after the file was made removes it again; an existing file is
// never touched (80).
Rc MemoCreateFile(DataControlBlock* dcb);
Rc MemoOpenFile(DataControlBlock* dcb);
Rc MemoCloseFile(DataControlBlock* dcb);
Rc MemoFlushHeader(DataControlBlock* dcb);
Rc MemoReadHeader(DataControlBlock* dcb);

// File offset of memo block 1.
uint32_t MemoFirstBlockOffset(const DataControlBlock* dcb);

// File offset of data position `delta` of block `block` (delta -8 is the
// block start, -4 its length field). DBE_BLOCK_ZERO for block 0,
// DBE_BAD_BLOCK_SIZE for a block size below 24, DBE_SIZE_LIMIT at or beyond
// lockOffset - blockSize or past a 32-bit offset.
Rc MemoBlockOffset(const DataControlBlock* dcb, uint32_t block, int64_t delta, uint32_t* offset);

// Writes `count` zero bytes from data position `delta` of `block` (block 0
// with delta 24 means file offset 24, the header area at creation). Nothing
// is written when memoClearMode is 1 or count is 0; a negative count gives
// DBE_NEGATIVE_LENGTH.
Rc ClearMemoSpace(DataControlBlock* dcb, uint32_t block, int64_t delta, int64_t count);

}  // namespace kes

#endif  // KESDB_SRC_MEMO_MEMO_FILE_H_
