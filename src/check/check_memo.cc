// The memo file check: walks the free chain, then every memo reference of
// every record, and claims each block for at most one owner, so that a
// block two values share, or a value and a free area, is found.
//
// Blocks are numbered as the memo layer numbers them (block 1 starts at the
// first block offset). The walk of the chain stops at the first block whose
// 8-byte header lies past the end of the file, as an add does; every value
// must end before that block, or the next new value would overwrite it.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "check/check.h"
#include "memo/memo_file.h"
#include "memo/memo_value.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kFreeOwner = UINT32_MAX;
constexpr uint32_t kReferenceDigits = 10;

bool IsMemoType(uint8_t type) { return type == 'M' || type == 'B' || type == 'G'; }

class MemoCheck {
 public:
  MemoCheck(DataControlBlock* dcb, Reporter* r, const char* data_name)
      : dcb_(dcb), r_(r), data_name_(data_name) {}

  Rc Run();

 private:
  uint64_t BlockStart(uint32_t block) const { return first_ + uint64_t{block - 1} * block_size_; }
  bool Readable(uint32_t block) const { return block != 0 && BlockStart(block) + 8 <= length_; }
  Rc ReadPair(uint32_t block, uint32_t* a, uint32_t* b);
  Rc WalkChain();
  Rc CheckRecords();
  // Parses the reference in `text` (field `field` of record `record`): 0
  // for none, else the block; false (reported) when it is not a number.
  bool ParseReference(const uint8_t* text, uint32_t width, uint32_t record, uint32_t field,
                      uint32_t* block);
  Rc CheckValue(uint32_t record, uint32_t field, uint32_t block);
  // Blocks right after a record's value that nothing owns and that do not
  // look like a lost value or free area: the value's length was cut.
  Rc FindLostTails();
  // Whether block `block` holds a byte other than 0 from `from` to its end
  // (or the file's).
  Rc NonZeroAfter(uint32_t block, uint32_t from, bool* found);

  DataControlBlock* dcb_;
  Reporter* r_;
  const char* data_name_;
  std::vector<char> memo_name_;
  uint32_t block_size_ = 0;
  uint32_t first_ = 0;
  uint32_t length_ = 0;
  uint32_t blocks_ = 0;          // blocks with at least one byte in the file
  uint32_t chain_end_ = 0;       // the block where the free chain ends
  std::vector<uint32_t> owner_;  // per block: 0 none, a record, or kFreeOwner
  // The last block of each value a record names, and where in it the value
  // ends (its bytes from there to the block's end are the clearing zeros).
  std::unordered_map<uint32_t, uint32_t> value_end_;
};

Rc MemoCheck::ReadPair(uint32_t block, uint32_t* a, uint32_t* b) {
  uint8_t pair[8];
  KES_RETURN_IF_ERROR(ReadAt(dcb_->memoHandle, static_cast<uint32_t>(BlockStart(block)), pair,
                             sizeof pair, dcb_->fileOptions));
  *a = LoadLE32(pair);
  *b = LoadLE32(pair + 4);
  return kOk;
}

Rc MemoCheck::WalkChain() {
  const char* name = memo_name_.data();
  uint32_t current = dcb_->memoHeader.memoNextBlock;
  uint32_t previous = 0;
  // A chain without a loop visits each block at most once.
  for (uint32_t steps = 0; steps <= blocks_ + 1; ++steps) {
    if (current == 0) {
      r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, 0,
                 "the free chain reaches block 0");
      return kOk;
    }
    // The chain ends at the block just past the file at the latest; an add
    // would otherwise grow the file to wherever it points.
    if (uint64_t{current} > uint64_t{blocks_} + 1) {
      if (previous == 0) {
        r_->Report(KES_CHECK_MEMO_HEADER, DBE_FREE_CHAIN_BROKEN, name, KES_AT_OFFSET, 0,
                   "the free chain starts at block %u, past the end of the file (%u blocks)",
                   current, blocks_);
      } else {
        r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, previous,
                   "the free area at block %u links to block %u, past the end of the file (%u "
                   "blocks)",
                   previous, current, blocks_);
      }
      return kOk;
    }
    if (!Readable(current)) {
      chain_end_ = current;
      return kOk;
    }
    if (owner_[current] == kFreeOwner) {
      r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, current,
                 "the free chain loops back to block %u", current);
      return kOk;
    }
    uint32_t next = 0, size = 0;
    KES_RETURN_IF_ERROR(ReadPair(current, &next, &size));
    // A value an interrupted add left at the end of the file: the chain
    // ends after it, as an add takes it to.
    uint8_t pair[8];
    StoreLE32(pair, next);
    StoreLE32(pair + 4, size);
    if (uint64_t end = 0; ChainEndsAfterValue(dcb_, current, pair, blocks_, &end)) {
      chain_end_ = static_cast<uint32_t>(end);
      return kOk;
    }
    const uint32_t area = size == 0 ? 1 : size;
    if (uint64_t{current} + area - 1 > blocks_) {
      r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, current,
                 "the free area at block %u claims %u blocks, past the end of the file (%u "
                 "blocks)",
                 current, area, blocks_);
    }
    for (uint32_t b = current; b <= blocks_ && b - current < area; ++b) {
      if (owner_[b] == kFreeOwner) {
        r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, b,
                   "block %u lies in two free areas (the one at block %u and an earlier one)", b,
                   current);
        return kOk;
      }
      owner_[b] = kFreeOwner;
    }
    previous = current;
    current = next;
  }
  r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, current,
             "the free chain does not end within the file's %u blocks", blocks_);
  return kOk;
}

bool MemoCheck::ParseReference(const uint8_t* text, uint32_t width, uint32_t record, uint32_t field,
                               uint32_t* block) {
  uint64_t value = 0;
  bool digits = false, after = false, bad = false;
  const uint32_t n = width < kReferenceDigits ? width : kReferenceDigits;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = text[i];
    if (c == ' ' || c == 0) {
      if (digits) after = true;
    } else if (c >= '0' && c <= '9' && !after) {
      digits = true;
      value = value * 10 + (c - '0');
    } else {
      bad = true;
    }
  }
  if (bad || value > UINT32_MAX) {
    char shown[kReferenceDigits + 1] = {};
    for (uint32_t i = 0; i < n; ++i) shown[i] = text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
    r_->Report(KES_CHECK_MEMO_VALUE, 0, data_name_, KES_AT_RECORD, record,
               "record %u, field %s: memo reference \"%s\" is not a block number", record,
               dcb_->fields[field].name, shown);
    return false;
  }
  *block = static_cast<uint32_t>(value);
  return true;
}

Rc MemoCheck::CheckValue(uint32_t record, uint32_t field, uint32_t block) {
  const char* name = memo_name_.data();
  const char* field_name = dcb_->fields[field].name;
  if (!Readable(block)) {
    r_->Report(KES_CHECK_MEMO_VALUE, KES_ERROR_HANDLE_EOF, name, KES_AT_BLOCK, block,
               "record %u, field %s refers to block %u, past the end of the memo file", record,
               field_name, block);
    return kOk;
  }
  uint32_t signature = 0, stored = 0;
  KES_RETURN_IF_ERROR(ReadPair(block, &signature, &stored));
  const uint32_t expected =
      dcb_->memoBlockSignature != 0 ? dcb_->memoBlockSignature : MEMO_DEFAULT_SIGNATURE;
  if (signature != expected) {
    r_->Report(KES_CHECK_MEMO_VALUE, DBE_NOT_MEMO_BLOCK, name, KES_AT_BLOCK, block,
               "record %u, field %s: block %u starts with 0x%08X, not a value's signature", record,
               field_name, block, signature);
    return kOk;
  }
  if (stored < 8) {
    r_->Report(KES_CHECK_MEMO_VALUE, DBE_BAD_MEMO_SIZE, name, KES_AT_BLOCK, block,
               "record %u, field %s: the value at block %u has length field %u, below 8", record,
               field_name, block, stored);
    return kOk;
  }
  if (BlockStart(block) + stored > length_) {
    r_->Report(KES_CHECK_MEMO_VALUE, KES_ERROR_HANDLE_EOF, name, KES_AT_BLOCK, block,
               "record %u, field %s: the value at block %u (%u bytes) runs past the end of the "
               "file",
               record, field_name, block, stored - 8);
  }
  const uint32_t span = static_cast<uint32_t>((uint64_t{stored} + block_size_ - 1) / block_size_);
  const uint64_t last = uint64_t{block} + span - 1;
  if (chain_end_ != 0 && last >= chain_end_) {
    r_->Report(KES_CHECK_MEMO_CHAIN, DBE_FREE_CHAIN_BROKEN, name, KES_AT_BLOCK, block,
               "record %u, field %s: the value at block %u reaches block %llu, but the free "
               "chain ends at block %u: a new value would overwrite it",
               record, field_name, block, static_cast<unsigned long long>(last), chain_end_);
  }
  if (last <= blocks_) {
    try {
      value_end_[static_cast<uint32_t>(last)] =
          static_cast<uint32_t>((uint64_t{stored} - 1) % block_size_ + 1);
    } catch (const std::bad_alloc&) {
      return KES_ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  for (uint64_t b = block; b <= last && b <= blocks_; ++b) {
    const uint32_t owner = owner_[b];
    if (owner == kFreeOwner) {
      r_->Report(KES_CHECK_MEMO_SHARED, 0, name, KES_AT_BLOCK, static_cast<uint32_t>(b),
                 "block %llu of the value of record %u (field %s) is also on the free chain",
                 static_cast<unsigned long long>(b), record, field_name);
      return kOk;
    }
    if (owner != 0) {
      r_->Report(KES_CHECK_MEMO_SHARED, 0, name, KES_AT_BLOCK, static_cast<uint32_t>(b),
                 "block %llu belongs to the value of record %u and to that of record %u (field "
                 "%s)",
                 static_cast<unsigned long long>(b), owner, record, field_name);
      return kOk;
    }
    owner_[b] = record;
  }
  return kOk;
}

Rc MemoCheck::CheckRecords() {
  uint32_t records = 0;
  KES_RETURN_IF_ERROR(CountedRecordsPresent(dcb_, &records));
  return ScanRecords(dcb_, records, [&](uint32_t number, const uint8_t* record, bool* stop) -> Rc {
    for (uint32_t f = 0; f < dcb_->fieldCount; ++f) {
      const FieldDescriptor& field = dcb_->fields[f];
      if (!IsMemoType(field.type)) continue;
      uint32_t block = 0;
      if (!ParseReference(record + field.offset, field.length, number, f, &block)) continue;
      if (block != 0) KES_RETURN_IF_ERROR(CheckValue(number, f, block));
      if (r_->stopped() != kOk) {
        *stop = true;
        return kOk;
      }
    }
    return kOk;
  });
}

Rc MemoCheck::Run() {
  uint32_t name_size = 0;
  KES_RETURN_IF_ERROR(MemoFileNameSize(dcb_, &name_size));
  try {
    memo_name_.resize(name_size);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  MemoHeader saved = dcb_->memoHeader;
  KES_RETURN_IF_ERROR(BuildMemoFileName(dcb_, memo_name_.data()));
  dcb_->memoHeader = saved;
  const char* name = memo_name_.data();
  if (dcb_->memoHandle == 0) {
    r_->Report(KES_CHECK_MEMO_HEADER, DBE_MEMO_OPEN_FAILED, name, KES_AT_FILE, 0,
               "the data file has memo fields but its memo file cannot be opened");
    return kOk;
  }
  block_size_ = dcb_->memoHeader.memoBlockSize;
  if (block_size_ < kMemoMinBlockSize || block_size_ > kMemoMaxBlockSize) {
    r_->Report(KES_CHECK_MEMO_HEADER, DBE_BAD_BLOCK_SIZE, name, KES_AT_OFFSET, 20,
               "block size %u outside 24..65535", block_size_);
    return kOk;
  }
  first_ = MemoFirstBlockOffset(dcb_);
  KES_RETURN_IF_ERROR(LengthFile(dcb_->memoHandle, &length_, dcb_->fileOptions));
  if (length_ < kMemoHeaderBytes) {
    r_->Report(KES_CHECK_MEMO_HEADER, KES_ERROR_HANDLE_EOF, name, KES_AT_FILE, 0,
               "the memo file has %u bytes, fewer than its header", length_);
    return kOk;
  }
  blocks_ = static_cast<uint32_t>(MemoBlocksInFile(dcb_, length_));
  try {
    owner_.assign(static_cast<size_t>(blocks_) + 1, 0);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  KES_RETURN_IF_ERROR(WalkChain());
  if (r_->stopped() != kOk) return kOk;
  KES_RETURN_IF_ERROR(CheckRecords());
  if (r_->stopped() != kOk) return kOk;
  return FindLostTails();
}

Rc MemoCheck::NonZeroAfter(uint32_t block, uint32_t from, bool* found) {
  *found = false;
  const uint64_t start = BlockStart(block) + from;
  if (start >= length_) return kOk;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(block_size_ - from, length_ - start));
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(count);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  KES_RETURN_IF_ERROR(ReadAt(dcb_->memoHandle, static_cast<uint32_t>(start), bytes.data(), count,
                             dcb_->fileOptions));
  for (uint8_t b : bytes) *found |= b != 0;
  return kOk;
}

Rc MemoCheck::FindLostTails() {
  if (chain_end_ == 0) return kOk;  // the chain was broken: nothing to measure against
  const uint32_t expected =
      dcb_->memoBlockSignature != 0 ? dcb_->memoBlockSignature : MEMO_DEFAULT_SIGNATURE;
  const uint32_t limit = chain_end_ - 1 < blocks_ ? chain_end_ - 1 : blocks_;
  for (uint32_t b = 2; b <= limit; ++b) {
    const uint32_t before = owner_[b - 1];
    if (owner_[b] != 0 || before == 0 || before == kFreeOwner) continue;
    uint32_t last = b;
    while (last < limit && owner_[last + 1] == 0) ++last;
    const uint32_t run = last - b + 1;
    const uint32_t at = b;
    b = last;
    if (!Readable(at)) continue;
    uint32_t first = 0, second = 0;
    KES_RETURN_IF_ERROR(ReadPair(at, &first, &second));
    // A value no record names (a failed or interrupted operation's), or a
    // free area the chain lost, is space lost, not a value cut short.
    if (first == expected) continue;
    if (second <= run || (second % block_size_ == 0 && second / block_size_ <= run)) continue;
    // A value cut short leaves its own bytes after its new end; one that
    // ends where it always did is followed by the zeros that clear it.
    const auto end = value_end_.find(at - 1);
    if (end == value_end_.end() || end->second >= block_size_) continue;
    bool data_after_end = false;
    KES_RETURN_IF_ERROR(NonZeroAfter(at - 1, end->second, &data_after_end));
    if (!data_after_end) continue;
    r_->Report(KES_CHECK_MEMO_VALUE, DBE_NOT_MEMO_BLOCK, memo_name_.data(), KES_AT_BLOCK, at,
               "blocks %u..%u follow the value of record %u but belong to no value and no free "
               "area: its length field is shorter than its blocks",
               at, last, before);
    if (r_->stopped() != kOk) return kOk;
  }
  return kOk;
}

// A version byte without the memo bits while the file has memo fields and
// its memo file is there: open leaves the memo file closed, so its values
// are out of reach and a pack would drop them.
Rc CheckMemoBits(DataControlBlock* dcb, Reporter* r, const char* name) {
  bool memo_fields = false;
  for (uint32_t f = 0; f < dcb->fieldCount; ++f) memo_fields |= IsMemoType(dcb->fields[f].type);
  if (!memo_fields) return kOk;
  uint32_t name_size = 0;
  KES_RETURN_IF_ERROR(MemoFileNameSize(dcb, &name_size));
  std::vector<char> memo_name;
  try {
    memo_name.resize(name_size);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  const MemoHeader saved = dcb->memoHeader;
  const Rc name_rc = BuildMemoFileName(dcb, memo_name.data());
  dcb->memoHeader = saved;
  KES_RETURN_IF_ERROR(name_rc);
  uint32_t handle = 0;
  if (OpenFile(memo_name.data(), kCheckOpenMode, &handle, dcb->fileOptions) != kOk) return kOk;
  (void)CloseFile(&handle, dcb->fileOptions);
  r->Report(KES_CHECK_DATA_HEADER, DBE_MEMO_OPEN_FAILED, name, KES_AT_OFFSET, 0,
            "version byte 0x%02X lacks the memo bits 0x88, but the file has memo fields and its "
            "memo file %s is there: the memo file is never opened",
            dcb->header.version, memo_name.data());
  return kOk;
}

}  // namespace

Rc CheckMemoFile(const char* name, Reporter* r, FileOptions* options) {
  OpenData data;
  Rc rc = data.Open(name, kCheckOpenMode, DATA_READ_ONLY, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE && rc != DBE_MEMO_OPEN_FAILED) return rc;
  DataControlBlock* dcb = data.get();
  // A dBASE III or FoxPro file's memo file is that writer's own (read,
  // never written here): its marks are no damage.
  if (dcb->header.version == kDbase3WithMemo || IsFoxProVersion(dcb->header.version)) return kOk;
  if ((dcb->header.version & DATA_HAS_MEMO) != DATA_HAS_MEMO) return CheckMemoBits(dcb, r, name);
  MemoCheck check(dcb, r, name);
  return check.Run();
}

}  // namespace kes
