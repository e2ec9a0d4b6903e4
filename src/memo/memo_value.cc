// Memo values: add, read, measure, update (in place, grown in place, moved,
// truncated) and delete, and the free chain that recycles released blocks.
//
// A value starts at the first byte of its first block (integers
// little-endian):
//
// clang-format off
//   OFFSET  SIZE        DESCRIPTION
//   0       4           signature: memoBlockSignature, or FF FF 08 00
//   4       4           length field: the value's reserved size + 8
//   8       size        the value's bytes
//   8+size  to the end  zero bytes, unless memoClearMode is 1
// clang-format on
//
// A free area (a run of blocks no value uses) starts with {next, size}:
// the block number of the next free area and its size in blocks (in bytes
// with MEMO_FREE_SIZE_BYTES; 0 reads as one block). memoNextBlock heads the
// chain; it ends at the block just past the file's end, whose header cannot
// be read. Deleted values go to the front; adds take the first area that
// fits and return any surplus blocks to the chain as an area of their own.
//
// dBASE III memo files (beside a data file whose version byte is 0x83) have
// neither a block size nor value headers: blocks are 512 bytes from offset 0
// (block 0 is the header, which holds only the next free block), and a value
// is its bytes from the start of its first block up to the first 0x1A (or
// the file's end), running on over the blocks that follow. The engine reads
// them, to take in files of other writers, and never writes one: a change
// would need the dBASE III layout throughout. Only a header whose block size
// field is no valid one is read this way, so no file the engine writes is.
//
// FoxPro and Visual FoxPro memo files (.FPT, beside data files whose
// version byte is 0xF5 or 0x30..0x32) are read too, and never written. Their
// numbers are big-endian: the header's bytes 6-7 give the block size, block
// n starts at n times that size (the 512-byte header takes the first
// blocks), and a value starts with its type (4 bytes; 1 is text) and its
// length (4 bytes), the bytes following. As with dBASE III files, only a
// header without a valid block size of the engine's own layout is read so.
//
// Numbers read from the file are checked before use: a chain walk is
// bounded by the number of blocks the file holds (a loop gives
// DBE_FREE_CHAIN_BROKEN), every offset is computed in 64 bits and refused
// past 32 bits, and no length read from a block sizes an allocation.
#include "memo/memo_value.h"

#include <algorithm>
#include <cstring>

#include "frame/guard.h"
#include "frame/usable_limit.h"
#include "memo/memo_file.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kWorkBufferSize = 512;
constexpr uint32_t kMoveBufferSize = 2048;
constexpr uint32_t kValueHeader = kMemoValueHeader;

uint32_t ExpectedSignature(const DataControlBlock* dcb) {
  return dcb->memoBlockSignature != 0 ? dcb->memoBlockSignature : MEMO_DEFAULT_SIGNATURE;
}

bool FreeSizeInBytes(const DataControlBlock* dcb) {
  return (dcb->memoFlags & MEMO_FREE_SIZE_BYTES) != 0;
}

Rc CheckBlockSize(const DataControlBlock* dcb) {
  const uint32_t size = dcb->memoHeader.memoBlockSize;
  return size < kMemoMinBlockSize || size > kMemoMaxBlockSize ? DBE_BAD_BLOCK_SIZE : 0;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

constexpr uint32_t kDbase3BlockSize = 512;
constexpr uint8_t kDbase3ValueEnd = 0x1A;

bool IsDbase3Memo(const DataControlBlock* dcb) {
  return dcb->header.version == kDbase3WithMemo && CheckBlockSize(dcb) != 0;
}

bool IsFoxMemo(const DataControlBlock* dcb) {
  return IsFoxProVersion(dcb->header.version) && CheckBlockSize(dcb) != 0;
}

// Memo files of other writers' layouts, which the engine reads only.
bool IsForeignMemo(const DataControlBlock* dcb) { return IsDbase3Memo(dcb) || IsFoxMemo(dcb); }

constexpr uint32_t kFoxHeaderBytes = 512;
constexpr uint32_t kFoxValueHeader = 8;

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Where the FoxPro value at `block` lies: its type, its length and the file
// offset of its first byte. A block inside the header, or a value that would
// run past the file's end, is no value (DBE_NOT_MEMO_BLOCK); a block size of
// 0 is DBE_BAD_BLOCK_SIZE.
struct FoxValue {
  uint32_t type;
  uint32_t length;
  uint32_t at;
};

Rc FoxLocate(DataControlBlock* dcb, uint32_t block, FoxValue* value) {
  uint32_t file_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &file_length, dcb->fileOptions));
  uint8_t head[kFoxValueHeader];
  uint32_t count = sizeof head;
  KES_RETURN_IF_ERROR(ReadAtFile(dcb->memoHandle, &count, head, 0, dcb->fileOptions));
  if (count < sizeof head) return DBE_BAD_BLOCK_SIZE;
  const uint32_t block_size = uint32_t{head[6]} << 8 | head[7];
  if (block_size == 0) return DBE_BAD_BLOCK_SIZE;
  const uint64_t start = uint64_t{block} * block_size;
  if (start < kFoxHeaderBytes || start + kFoxValueHeader > file_length) return DBE_NOT_MEMO_BLOCK;
  count = sizeof head;
  KES_RETURN_IF_ERROR(
      ReadAtFile(dcb->memoHandle, &count, head, static_cast<uint32_t>(start), dcb->fileOptions));
  if (count < sizeof head) return DBE_NOT_MEMO_BLOCK;
  value->type = LoadBE32(head);
  value->length = LoadBE32(head + 4);
  value->at = static_cast<uint32_t>(start + kFoxValueHeader);
  if (uint64_t{value->at} + value->length > file_length) return DBE_NOT_MEMO_BLOCK;
  return 0;
}

Rc FoxGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count, void* buffer) {
  FoxValue value{};
  const Rc rc = FoxLocate(dcb, block, &value);
  if (rc != 0) {
    *count = 0;
    return rc;
  }
  if (offset >= value.length) {
    *count = 0;
    return DBE_OFFSET_BEYOND_VALUE;
  }
  uint32_t n = std::min(*count, value.length - offset);
  const Rc read_rc = ReadAtFile(dcb->memoHandle, &n, buffer, value.at + offset, dcb->fileOptions);
  *count = read_rc == 0 ? n : 0;
  return read_rc;
}

// The length of the dBASE III value at `block`: its bytes before the first
// 0x1A, or before the file's end when no 0x1A follows. A block at or past
// the file's end holds no value.
Rc Dbase3ValueLength(DataControlBlock* dcb, uint32_t block, uint32_t* length) {
  const uint64_t start = uint64_t{block} * kDbase3BlockSize;
  uint32_t file_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &file_length, dcb->fileOptions));
  if (start >= file_length) return DBE_NOT_MEMO_BLOCK;
  ScratchBlock work(dcb->memoryClass, kDbase3BlockSize);
  KES_RETURN_IF_ERROR(work.rc());
  uint64_t at = start;
  Rc rc = 0;
  while (at < file_length) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kDbase3BlockSize, file_length - at));
    rc = ReadAtFile(dcb->memoHandle, &count, work.data(), static_cast<uint32_t>(at),
                    dcb->fileOptions);
    if (rc != 0) break;
    const void* end = std::memchr(work.data(), kDbase3ValueEnd, count);
    if (end != nullptr) {
      at += static_cast<uint64_t>(static_cast<const uint8_t*>(end) - work.data());
      break;
    }
    at += count;
  }
  *length = static_cast<uint32_t>(at - start);
  const Rc free_rc = work.Release();
  return rc != 0 ? rc : free_rc;
}

Rc Dbase3Get(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count,
             void* buffer) {
  uint32_t length = 0;
  KES_RETURN_IF_ERROR(Dbase3ValueLength(dcb, block, &length));
  if (offset >= length) {
    *count = 0;
    return DBE_OFFSET_BEYOND_VALUE;
  }
  uint32_t n = std::min(*count, length - offset);
  // The value lies inside the file, so its offsets fit 32 bits.
  const uint32_t position = block * kDbase3BlockSize + offset;
  const Rc rc = ReadAtFile(dcb->memoHandle, &n, buffer, position, dcb->fileOptions);
  *count = rc == 0 ? n : 0;
  return rc;
}

// Blocks taken by a free area whose size field reads `size`.
uint64_t FreeAreaBlocks(const DataControlBlock* dcb, uint32_t size) {
  uint64_t blocks = FreeSizeInBytes(dcb) ? CeilDiv(size, dcb->memoHeader.memoBlockSize) : size;
  return blocks == 0 ? 1 : blocks;
}

// The size field of a free area of `blocks` blocks.
uint32_t FreeAreaSizeField(const DataControlBlock* dcb, uint64_t blocks) {
  uint64_t v = FreeSizeInBytes(dcb) ? blocks * dcb->memoHeader.memoBlockSize : blocks;
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// The block number `blocks` after `block`, or DBE_SIZE_LIMIT when that block
// would not start at a 32-bit file offset.
Rc BlockAfter(const DataControlBlock* dcb, uint32_t block, uint64_t blocks, uint32_t* out) {
  const uint64_t n = uint64_t{block} + blocks;
  const uint64_t start =
      uint64_t{MemoFirstBlockOffset(dcb)} + (n - 1) * dcb->memoHeader.memoBlockSize;
  if (n > UINT32_MAX || start > UINT32_MAX) return DBE_SIZE_LIMIT;
  *out = static_cast<uint32_t>(n);
  return 0;
}

Rc WritePair(DataControlBlock* dcb, uint32_t block, uint32_t first, uint32_t second) {
  uint8_t bytes[kValueHeader];
  StoreLE32(bytes, first);
  StoreLE32(bytes + 4, second);
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, block, kMemoBlockStartDelta, &offset));
  KES_RETURN_IF_ERROR(WriteAt(dcb->memoHandle, offset, bytes, sizeof bytes, dcb->fileOptions));
  dcb->memoCacheBlock = block;
  std::memcpy(dcb->memoCacheHeader, bytes, sizeof bytes);
  return 0;
}

Rc WriteU32At(DataControlBlock* dcb, uint32_t offset, uint32_t value) {
  uint8_t bytes[4];
  StoreLE32(bytes, value);
  return WriteAt(dcb->memoHandle, offset, bytes, sizeof bytes, dcb->fileOptions);
}

// Refuses with `code` when one of the blocks `block` + `first` ..
// `block` + `last` (first >= 1) starts with a value's signature: a length
// or a free area that claims such a block reaches into a live value, and
// writing over it would destroy that value. Blocks past the file's end hold
// nothing. The block starts are read in runs of up to 4 KiB.
Rc RefuseValueStarts(DataControlBlock* dcb, uint32_t block, uint64_t first, uint64_t last,
                     Rc code) {
  if (first > last) return 0;
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  const uint32_t signature = ExpectedSignature(dcb);
  uint32_t file_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &file_length, dcb->fileOptions));
  uint8_t run[4096];
  const uint64_t per_run = block_size >= sizeof run ? 1 : (sizeof run - 4) / block_size + 1;
  for (uint64_t i = first; i <= last;) {
    const uint64_t start =
        uint64_t{MemoFirstBlockOffset(dcb)} + (uint64_t{block} - 1 + i) * block_size;
    if (start + 4 > file_length) return 0;
    const uint64_t n = std::min(per_run, last - i + 1);
    const uint32_t span =
        static_cast<uint32_t>(std::min<uint64_t>((n - 1) * block_size + 4, file_length - start));
    KES_RETURN_IF_ERROR(
        ReadAt(dcb->memoHandle, static_cast<uint32_t>(start), run, span, dcb->fileOptions));
    for (uint64_t k = 0; k < n && k * block_size + 4 <= span; ++k) {
      if (LoadLE32(run + k * block_size) == signature) return Corrupt(code);
    }
    i += n;
  }
  return 0;
}

// Refuses a value whose length field (`stored`, header included) claims a
// block where another value starts, checking the blocks with index `from`
// (>= 1) onwards: those a write is about to touch.
Rc CheckValueBlocks(DataControlBlock* dcb, uint32_t block, uint64_t stored, uint64_t from) {
  const uint64_t blocks = CeilDiv(stored, dcb->memoHeader.memoBlockSize);
  if (blocks < 2) return 0;
  return RefuseValueStarts(dcb, block, std::max<uint64_t>(from, 1), blocks - 1, DBE_NOT_MEMO_BLOCK);
}

}  // namespace

uint64_t MemoBlocksInFile(const DataControlBlock* dcb, uint32_t file_length) {
  const uint32_t first = MemoFirstBlockOffset(dcb);
  return file_length > first ? CeilDiv(file_length - first, dcb->memoHeader.memoBlockSize) : 0;
}

bool ChainEndsAfterValue(const DataControlBlock* dcb, uint32_t block, const uint8_t* header8,
                         uint64_t file_blocks, uint64_t* end) {
  if (LoadLE32(header8) != ExpectedSignature(dcb)) return false;
  const uint64_t stored = LoadLE32(header8 + 4);
  if (stored < kValueHeader) return false;
  const uint64_t last = uint64_t{block} + CeilDiv(stored, dcb->memoHeader.memoBlockSize) - 1;
  if (last != file_blocks) return false;
  *end = last + 1;
  return true;
}

namespace {

// Reads the first 8 bytes of `block` into `header8`, or, with `buffer`, its
// first min(blockSize, 512) bytes into `buffer` (*got receives how many; a
// file that ends inside that span is fine as long as the 8 header bytes
// are there).
Rc ReadMemoBlockHeader(DataControlBlock* dcb, uint32_t block, uint8_t* header8, uint8_t* buffer,
                       uint32_t* got) {
  KES_RETURN_IF_ERROR(CheckBlockSize(dcb));
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, block, kMemoBlockStartDelta, &offset));
  uint32_t count = kValueHeader;
  uint8_t* target = header8;
  if (buffer != nullptr) {
    count = std::min(dcb->memoHeader.memoBlockSize, kWorkBufferSize);
    target = buffer;
  }
  Rc rc = ReadAtFile(dcb->memoHandle, &count, target, offset, dcb->fileOptions);
  if (rc == KES_ERROR_HANDLE_EOF && buffer != nullptr && count >= kValueHeader) rc = 0;
  if (rc != 0) return rc;
  if (buffer != nullptr) std::memcpy(header8, buffer, kValueHeader);
  if (got != nullptr) *got = count;
  dcb->memoCacheBlock = block;
  std::memcpy(dcb->memoCacheHeader, header8, kValueHeader);
  return 0;
}

// A value's length field (`stored`, header included) is trusted only when
// the value it describes ends within the memo file: a damaged length would
// otherwise free or zero-fill live neighbours, or grow the file without
// bound.
Rc CheckValueEnd(DataControlBlock* dcb, uint32_t block, uint64_t stored) {
  uint32_t start = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, block, kMemoBlockStartDelta, &start));
  uint32_t file_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &file_length, dcb->fileOptions));
  const uint64_t end = uint64_t{start} + stored;
  if (end > kOffsetLimit) return DBE_SIZE_LIMIT;  // not even addressable
  if (end > file_length) return Corrupt(DBE_NOT_MEMO_BLOCK);
  return 0;
}

// Where an add puts its value: the free area it takes (or the block just
// past the file), the area before that one on the chain, and where the
// chain goes on once the value is in.
struct TakenArea {
  uint32_t previous = 0;
  uint32_t current = 0;
  uint32_t new_link = 0;
  bool at_end = false;
  uint8_t area_header[kValueHeader] = {};
  uint64_t surplus = 0;  // blocks of a taken area beyond what the value needs
  uint64_t taken = 0;    // blocks from `current` that the add writes over
};

// Walks the free chain for the first area that holds `need` blocks of
// `size` value bytes, or the chain's end past the file. Every free area the
// walk can read starts inside the file, so a chain that visits more areas
// than the file has blocks is a loop.
Rc FindFreeArea(DataControlBlock* dcb, uint32_t size, uint64_t need, uint64_t file_blocks,
                TakenArea* t) {
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  const uint64_t max_steps = file_blocks + 1;
  t->current = dcb->memoHeader.memoNextBlock;
  t->taken = need;
  for (uint64_t steps = 0;; ++steps) {
    const uint32_t current = t->current;
    if (current == 0 || steps >= max_steps) return Corrupt(DBE_FREE_CHAIN_BROKEN);
    // The chain ends at the block just past the file; a link beyond that is
    // damage, and following it would grow the file to wherever it points.
    if (current > file_blocks + 1) return Corrupt(DBE_FREE_CHAIN_BROKEN);
    Rc rc = ReadMemoBlockHeader(dcb, current, t->area_header, nullptr, nullptr);
    if (rc == KES_ERROR_HANDLE_EOF) {
      t->at_end = true;
      return BlockAfter(dcb, current, need, &t->new_link);
    }
    KES_RETURN_IF_ERROR(rc);
    // The block past such a value lies past the file: the value goes there.
    if (uint64_t end = 0; ChainEndsAfterValue(dcb, current, t->area_header, file_blocks, &end)) {
      t->current = static_cast<uint32_t>(end);  // file_blocks + 1
      t->at_end = true;
      return BlockAfter(dcb, t->current, need, &t->new_link);
    }
    const uint32_t next = LoadLE32(t->area_header);
    // A link that reads as a value's signature (and names no block of the
    // file) is a value's header: the chain runs into live data, or loops
    // back to a block an add already took. An area never links to itself.
    if (next == 0 || next == current ||
        (next == ExpectedSignature(dcb) && next > file_blocks + 1)) {
      return Corrupt(DBE_FREE_CHAIN_BROKEN);
    }
    const uint64_t area = FreeAreaBlocks(dcb, LoadLE32(t->area_header + 4));
    // An area lies inside the file and ends before the next area of the
    // chain when that one follows it.
    if (uint64_t{current} + area - 1 > file_blocks || (next > current && next - current < area)) {
      return Corrupt(DBE_FREE_CHAIN_BROKEN);
    }
    if (area * block_size - kValueHeader >= size) {
      uint32_t last = 0;
      KES_RETURN_IF_ERROR(BlockAfter(dcb, current, area - 1, &last));
      t->new_link = next;
      t->taken = area;
      if (area > need) {
        t->surplus = area - need;
        KES_RETURN_IF_ERROR(BlockAfter(dcb, current, need, &t->new_link));
      }
      return 0;
    }
    t->previous = current;
    t->current = next;
  }
}

// Points the chain past the taken area: the header's head or the link of
// the area before it.
Rc LinkPastArea(DataControlBlock* dcb, const TakenArea& t) {
  dcb->memoFlags |= MEMO_HEADER_DIRTY;
  if (t.previous == 0) {
    dcb->memoHeader.memoNextBlock = t.new_link;
    return WriteU32At(dcb, 0, t.new_link);
  }
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, t.previous, kMemoBlockStartDelta, &offset));
  return WriteU32At(dcb, offset, t.new_link);
}

// A value added at the end owns its blocks from now on, also those not
// written yet (a reservation, or no clearing). The file may end inside the
// value's last block, but not before it: the chain's new end must be the
// block just past the file, as every reader expects it to be. The file is
// extended at once, so that an add interrupted before its link leaves a
// value that reaches the file's last block (see ChainEndsAfterValue).
Rc ExtendToValueEnd(DataControlBlock* dcb, const TakenArea& t) {
  uint32_t last_start = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, t.new_link - 1, kMemoBlockStartDelta, &last_start));
  uint32_t now = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &now, dcb->fileOptions));
  if (now > last_start) return 0;
  return SetFileSize(dcb->memoHandle, last_start + dcb->memoHeader.memoBlockSize, dcb->fileOptions);
}

// The value's bytes after its header, then zeros to the end of its blocks.
Rc WriteValueBytes(DataControlBlock* dcb, uint32_t block, uint32_t length, const void* data,
                   uint64_t need) {
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, block, 0, &offset));
  KES_RETURN_IF_ERROR(WriteAt(dcb->memoHandle, offset, data, length, dcb->fileOptions));
  return ClearMemoSpace(
      dcb, block, length,
      int64_t(need * dcb->memoHeader.memoBlockSize) - int64_t{length} - kValueHeader);
}

}  // namespace

Rc MemoAdd(DataControlBlock* dcb, uint32_t size, uint32_t length, const void* data, uint32_t* block,
           uint32_t mode) {
  if (dcb == nullptr || data == nullptr || block == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  if (IsForeignMemo(dcb)) return DBE_READ_ONLY;
  if (size == 0 || length == 0 || size < length || size > UINT32_MAX - kValueHeader) {
    return DBE_BAD_MEMO_SIZE;
  }
  KES_RETURN_IF_ERROR(CheckBlockSize(dcb));
  const uint64_t need = CeilDiv(uint64_t{size} + kValueHeader, dcb->memoHeader.memoBlockSize);
  uint32_t file_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &file_length, dcb->fileOptions));
  TakenArea t;
  KES_RETURN_IF_ERROR(FindFreeArea(dcb, size, need, MemoBlocksInFile(dcb, file_length), &t));

  // The link to the taken area is rewritten in the area before it on the
  // chain. In a damaged chain that area can lie inside the taken one (two
  // areas overlap); rewriting its link would then write into the new value.
  if (t.previous >= t.current && t.previous - t.current < t.taken) {
    return Corrupt(DBE_FREE_CHAIN_BROKEN);
  }
  // Every block the add writes over (the value's, and the surplus area's
  // header after them) must be free: none may start a live value.
  if (!t.at_end) {
    KES_RETURN_IF_ERROR(RefuseValueStarts(dcb, t.current, 1, t.surplus != 0 ? need : need - 1,
                                          DBE_FREE_CHAIN_BROKEN));
  }
  // The surplus becomes a free area of its own, linked where the taken area
  // was; it is written first so that a failure leaves the chain as it was.
  if (t.surplus != 0) {
    KES_RETURN_IF_ERROR(
        WritePair(dcb, t.new_link, LoadLE32(t.area_header), FreeAreaSizeField(dcb, t.surplus)));
  }
  Rc rc = WritePair(dcb, t.current, ExpectedSignature(dcb), size + kValueHeader);
  const bool header_written = rc == 0;
  if (rc == 0 && t.at_end && need > 1) rc = ExtendToValueEnd(dcb, t);
  if (rc == 0 && mode != MEMO_ADD_RESERVE_ONLY)
    rc = WriteValueBytes(dcb, t.current, length, data, need);
  if (rc != 0) {
    // Put a taken area back as it was, or cut the file back to where it
    // ended; if that fails too, the area is unlinked below and stays unused
    // rather than leave a chain running through value bytes.
    if (!t.at_end) {
      if (WritePair(dcb, t.current, LoadLE32(t.area_header), LoadLE32(t.area_header + 4)) == 0) {
        return rc;
      }
    } else if (!header_written ||
               SetFileSize(dcb->memoHandle, file_length, dcb->fileOptions) == 0) {
      return rc;
    }
  }
  const Rc link_rc = LinkPastArea(dcb, t);
  if (rc == 0) rc = link_rc;
  if (rc == 0) *block = t.current;
  return rc;
}

namespace {

// Puts the value at `block` with length field `stored` on the free chain
// and clears its blocks; the caller has checked the length.
Rc FreeValue(DataControlBlock* dcb, uint32_t block, uint32_t stored) {
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  const uint64_t blocks = std::max<uint64_t>(1, CeilDiv(stored, block_size));
  uint32_t after = 0;
  KES_RETURN_IF_ERROR(BlockAfter(dcb, block, blocks - 1, &after));  // the area is addressable
  KES_RETURN_IF_ERROR(
      WritePair(dcb, block, dcb->memoHeader.memoNextBlock, FreeAreaSizeField(dcb, blocks)));
  (void)ClearMemoSpace(dcb, block, 0, int64_t(blocks * block_size) - kValueHeader);
  dcb->memoHeader.memoNextBlock = block;
  dcb->memoFlags |= MEMO_HEADER_DIRTY;
  return 0;
}

}  // namespace

Rc MemoDelete(DataControlBlock* dcb, uint32_t block) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  if (IsForeignMemo(dcb)) return DBE_READ_ONLY;
  if (block == 0) return DBE_BLOCK_ZERO;
  uint8_t header[kValueHeader];
  KES_RETURN_IF_ERROR(ReadMemoBlockHeader(dcb, block, header, nullptr, nullptr));
  if (LoadLE32(header) != ExpectedSignature(dcb)) return DBE_NOT_MEMO_BLOCK;
  KES_RETURN_IF_ERROR(CheckValueEnd(dcb, block, LoadLE32(header + 4)));
  KES_RETURN_IF_ERROR(CheckValueBlocks(dcb, block, LoadLE32(header + 4), 1));
  return FreeValue(dcb, block, LoadLE32(header + 4));
}

namespace {

// The value's size as its length field gives it, after the signature
// check; a foreign block's length field counts blocks (or bytes).
struct ValueHead {
  uint32_t signature;
  uint64_t length;  // length field, header included
  bool foreign;
};

ValueHead ParseHead(const DataControlBlock* dcb, const uint8_t* header) {
  ValueHead head{LoadLE32(header), LoadLE32(header + 4), false};
  if (head.signature != ExpectedSignature(dcb)) {
    head.foreign = true;
    if (!FreeSizeInBytes(dcb)) head.length *= dcb->memoHeader.memoBlockSize;
  }
  return head;
}

}  // namespace

Rc MemoGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count, void* buffer) {
  if (dcb == nullptr || count == nullptr || buffer == nullptr) return DBE_NULL_POINTER;
  if (block == 0) return DBE_BLOCK_ZERO;
  if (IsDbase3Memo(dcb)) return Dbase3Get(dcb, block, offset, count, buffer);
  if (IsFoxMemo(dcb)) return FoxGet(dcb, block, offset, count, buffer);
  ScratchBlock work(dcb->memoryClass, kWorkBufferSize);
  KES_RETURN_IF_ERROR(work.rc());
  uint8_t header[kValueHeader];
  uint32_t got = 0;
  KES_RETURN_IF_ERROR(ReadMemoBlockHeader(dcb, block, header, work.data(), &got));
  const ValueHead head = ParseHead(dcb, header);
  const uint64_t data_length = head.length > kValueHeader ? head.length - kValueHeader : 0;
  if (offset >= data_length) {
    *count = 0;
    return DBE_OFFSET_BEYOND_VALUE;
  }
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(*count, data_length - offset));
  Rc rc = 0;
  if (uint64_t{offset} + n <= got - kValueHeader) {
    std::memcpy(buffer, work.data() + kValueHeader + offset, n);
  } else {
    uint32_t position = 0;
    rc = MemoBlockOffset(dcb, block, offset, &position);
    if (rc != 0) {
      n = 0;
    } else {
      rc = ReadAtFile(dcb->memoHandle, &n, buffer, position, dcb->fileOptions);
    }
  }
  *count = n;
  Rc free_rc = work.Release();
  if (rc != 0) return rc;
  if (head.foreign) return DBE_NOT_MEMO_BLOCK;
  return free_rc;
}

Rc MemoGetSize(DataControlBlock* dcb, uint32_t block, uint32_t* signature, uint32_t* size) {
  if (dcb == nullptr || signature == nullptr || size == nullptr) return DBE_NULL_POINTER;
  if (block == 0) return DBE_BLOCK_ZERO;
  if (IsDbase3Memo(dcb)) {
    *signature = 0;  // such values carry none
    return Dbase3ValueLength(dcb, block, size);
  }
  if (IsFoxMemo(dcb)) {
    FoxValue value{};
    const Rc rc = FoxLocate(dcb, block, &value);
    *signature = rc == 0 ? value.type : 0;  // 1 for text, 0 for a picture, 2 for an object
    *size = rc == 0 ? value.length : 0;
    return rc;
  }
  uint8_t header[kValueHeader];
  KES_RETURN_IF_ERROR(ReadMemoBlockHeader(dcb, block, header, nullptr, nullptr));
  const ValueHead head = ParseHead(dcb, header);
  *signature = head.signature;
  if (head.foreign) {
    *size = static_cast<uint32_t>(std::min<uint64_t>(head.length, UINT32_MAX));
    return DBE_NOT_MEMO_BLOCK;
  }
  *size =
      static_cast<uint32_t>(head.length >= kValueHeader ? head.length - kValueHeader : head.length);
  return 0;
}

namespace {

// Copies `count` bytes of value data from `from` to `to`, both from data
// position 0, through a 2048-byte buffer.
Rc CopyValueData(DataControlBlock* dcb, uint32_t from, uint32_t to, uint32_t count) {
  if (count == 0) return 0;
  ScratchBlock buffer(dcb->memoryClass, kMoveBufferSize);
  KES_RETURN_IF_ERROR(buffer.rc());
  for (uint32_t done = 0; done < count;) {
    const uint32_t piece = std::min(count - done, kMoveBufferSize);
    uint32_t source = 0, target = 0;
    KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, from, done, &source));
    KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, to, done, &target));
    KES_RETURN_IF_ERROR(ReadAt(dcb->memoHandle, source, buffer.data(), piece, dcb->fileOptions));
    KES_RETURN_IF_ERROR(WriteAt(dcb->memoHandle, target, buffer.data(), piece, dcb->fileOptions));
    done += piece;
  }
  return buffer.Release();
}

Rc UpdateValue(DataControlBlock* dcb, uint32_t* block, uint32_t offset, uint32_t length,
               const void* data, uint64_t stored) {
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  const uint32_t signature = ExpectedSignature(dcb);
  if (data != nullptr) {
    const uint64_t end = uint64_t{offset} + length + kValueHeader;
    if (end > UINT32_MAX) return DBE_SIZE_LIMIT;
    const uint64_t room = CeilDiv(stored, block_size) * block_size;
    if (end <= room) {
      // The blocks the write and the clearing after it touch.
      KES_RETURN_IF_ERROR(
          CheckValueBlocks(dcb, *block, end, (uint64_t{offset} + kValueHeader) / block_size));
      uint32_t position = 0;
      KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, *block, offset, &position));
      KES_RETURN_IF_ERROR(WriteAt(dcb->memoHandle, position, data, length, dcb->fileOptions));
      if (end <= stored) return 0;
      Rc clear_rc = ClearMemoSpace(dcb, *block, int64_t(end) - kValueHeader,
                                   int64_t(CeilDiv(end, block_size) * block_size - end));
      uint32_t length_field = 0;
      KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, *block, kMemoLengthFieldDelta, &length_field));
      KES_RETURN_IF_ERROR(WriteU32At(dcb, length_field, static_cast<uint32_t>(end)));
      return clear_rc;
    }
    // The value outgrows its blocks: reserve a new one, copy what comes
    // before `offset`, write the data, and only then free the old value. A
    // failure before that leaves the old value whole; the reservation is
    // given back.
    const uint32_t new_size = offset + length;
    uint32_t moved = 0;
    KES_RETURN_IF_ERROR(MemoAdd(dcb, new_size, new_size, data, &moved, MEMO_ADD_RESERVE_ONLY));
    const uint32_t old_data = static_cast<uint32_t>(stored - kValueHeader);
    Rc rc = CopyValueData(dcb, *block, moved, std::min(old_data, offset));
    if (rc == 0 && offset > old_data) {
      (void)ClearMemoSpace(dcb, moved, old_data, int64_t{offset} - old_data);
    }
    uint32_t position = 0;
    if (rc == 0) rc = MemoBlockOffset(dcb, moved, offset, &position);
    if (rc == 0) rc = WriteAt(dcb->memoHandle, position, data, length, dcb->fileOptions);
    if (rc != 0) {
      (void)MemoDelete(dcb, moved);
      return rc;
    }
    // The value now lives in its new blocks. Releasing the old ones can
    // only lose space, never the value, so its failure is not reported.
    (void)MemoDelete(dcb, *block);
    *block = moved;
    return 0;
  }

  // Truncation to `length` bytes; whole blocks no longer used go back to the
  // chain as one free area.
  const uint64_t new_end = uint64_t{length} + kValueHeader;
  if (new_end >= stored) return DBE_NOT_SHORTER;
  const uint64_t old_blocks = CeilDiv(stored, block_size);
  const uint64_t new_blocks = CeilDiv(new_end, block_size);
  // The last kept block is cleared after the new end, the rest released.
  KES_RETURN_IF_ERROR(CheckValueBlocks(dcb, *block, stored, new_blocks - 1));
  (void)ClearMemoSpace(dcb, *block, int64_t(new_end) - kValueHeader,
                       int64_t(new_blocks * block_size - new_end));
  if (new_blocks < old_blocks) {
    uint32_t tail = 0;
    KES_RETURN_IF_ERROR(BlockAfter(dcb, *block, new_blocks, &tail));
    // The tail lies inside the value's own blocks, whose length was
    // checked; the file may end inside its last block.
    const uint32_t tail_length = static_cast<uint32_t>((old_blocks - new_blocks) * block_size);
    KES_RETURN_IF_ERROR(WritePair(dcb, tail, signature, tail_length));
    KES_RETURN_IF_ERROR(FreeValue(dcb, tail, tail_length));
  }
  uint32_t length_field = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, *block, kMemoLengthFieldDelta, &length_field));
  return WriteU32At(dcb, length_field, static_cast<uint32_t>(new_end));
}

}  // namespace

Rc MemoUpdate(DataControlBlock* dcb, uint32_t* block, uint32_t offset, uint32_t length,
              const void* data) {
  if (dcb == nullptr || block == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  if (IsForeignMemo(dcb)) return DBE_READ_ONLY;
  if (length == 0) return DBE_BAD_MEMO_SIZE;
  if (*block == 0) return DBE_BLOCK_ZERO;
  uint8_t header[kValueHeader];
  KES_RETURN_IF_ERROR(ReadMemoBlockHeader(dcb, *block, header, nullptr, nullptr));
  const ValueHead head = ParseHead(dcb, header);
  // A length field shorter than the value header is no value of ours.
  if (head.foreign) return DBE_NOT_MEMO_BLOCK;
  if (head.length < kValueHeader) return Corrupt(DBE_NOT_MEMO_BLOCK);
  KES_RETURN_IF_ERROR(CheckValueEnd(dcb, *block, head.length));
  dcb->memoFlags |= MEMO_HEADER_DIRTY;
  uint32_t value_block = *block;
  KES_RETURN_IF_ERROR(UpdateValue(dcb, &value_block, offset, length, data, head.length));
  *block = value_block;
  return 0;
}

namespace {

// A block that was answered 8318 (its count disagrees with its file) writes
// no value: a repair may cut the records that refer to it.
Rc RefuseMemoWrite(const DataControlBlock* dcb) {
  return dcb != nullptr ? RefuseUntrustedCount(dcb) : Rc{0};
}

}  // namespace

}  // namespace kes

extern "C" {

uint32_t KesMemoAdd(DataControlBlock* dcb, uint32_t size, uint32_t length, const void* data,
                    uint32_t* block, uint32_t mode) noexcept {
  return kes::Guard([&]() -> uint32_t {
    KES_RETURN_IF_ERROR(kes::RefuseMemoWrite(dcb));
    return kes::MemoAdd(dcb, size, length, data, block, mode);
  });
}
uint32_t KesMemoGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count,
                    void* buffer) noexcept {
  return kes::Guarded<kes::MemoGet>(dcb, block, offset, count, buffer);
}
uint32_t KesMemoGetSize(DataControlBlock* dcb, uint32_t block, uint32_t* signature,
                        uint32_t* size) noexcept {
  return kes::Guarded<kes::MemoGetSize>(dcb, block, signature, size);
}
uint32_t KesMemoUpdate(DataControlBlock* dcb, uint32_t* block, uint32_t offset, uint32_t length,
                       const void* data) noexcept {
  return kes::Guard([&]() -> uint32_t {
    KES_RETURN_IF_ERROR(kes::RefuseMemoWrite(dcb));
    return kes::MemoUpdate(dcb, block, offset, length, data);
  });
}
uint32_t KesMemoDelete(DataControlBlock* dcb, uint32_t block) noexcept {
  return kes::Guard([&]() -> uint32_t {
    KES_RETURN_IF_ERROR(kes::RefuseMemoWrite(dcb));
    return kes::MemoDelete(dcb, block);
  });
}

}  // extern "C"
