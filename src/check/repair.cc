// The repairs: a data file's record count taken from the records present,
// and an index rebuilt from its data file. Both report every change they
// make; neither guesses where the file does not say.
//
// Both run while other programs keep the files open: they open them
// sharing (deny-none) and take the lock protocol's locks themselves, in
// normal placement over every offset below 4 GiB (so that they exclude the
// locks of every placement), waiting up to kRepairLockTimeoutMs for them.
// The others see the mended files at their next lock, whose header re-read
// finds the count agreeing and the mark gone. What a repair cannot do
// online: a file another program opened denying writers (the open answers
// 32 and nothing changes), and locks held past the timeout (33, nothing
// changed).
#include <new>
#include <string>
#include <vector>

#include "check/check.h"
#include "data/data_file.h"
#include "data/data_format.h"
#include "data/record_cache.h"
#include "index/index_ops.h"
#include "memo/memo_file.h"
#include "os/byte_order.h"
#include "os/services.h"
#include "reindex/reindex.h"

namespace kes {
namespace {

// A power cut can leave the memo free chain running into space that is no
// free area: a value appended past the end of the file reached the disk
// (whole, or only its later blocks, zeros before them) but the link that
// moves the chain's end past it did not. The chain is cut at the first
// area that reads as no free area (a value's signature, a link to block 0,
// a size past the file's end, a block seen before): the link to it is
// pointed at the block past the file's end. Free areas after it become
// lost space, and no value is touched.
Rc RepairMemoChain(DataControlBlock* dcb, const char* name, Reporter* r, bool* change) {
  if (dcb->memoHandle == 0) return kOk;
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  if (block_size < kMemoMinBlockSize || block_size > kMemoMaxBlockSize) return kOk;
  const uint64_t first = MemoFirstBlockOffset(dcb);
  uint32_t length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &length, dcb->fileOptions));
  const uint64_t blocks = length > first ? (length - first + block_size - 1) / block_size : 0;
  const bool size_in_bytes = (dcb->memoFlags & MEMO_FREE_SIZE_BYTES) != 0;
  const uint32_t signature =
      dcb->memoBlockSignature != 0 ? dcb->memoBlockSignature : MEMO_DEFAULT_SIGNATURE;
  std::vector<bool> seen;
  try {
    seen.assign(static_cast<size_t>(blocks) + 1, false);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  uint32_t previous = 0;
  uint32_t current = dcb->memoHeader.memoNextBlock;
  const char* why = nullptr;
  while (why == nullptr) {
    if (current == 0) {
      why = "a link to block 0";
      break;
    }
    // The chain ends at the block just past the file at the latest (an add
    // would grow the file to wherever a later end points).
    if (uint64_t{current} > blocks + 1) {
      why = "a block past the end of the file";
      break;
    }
    const uint64_t start = first + uint64_t{current - 1} * block_size;
    if (start + kMemoValueHeader > length) return kOk;  // the chain's end
    if (seen[current]) {
      why = "a block the chain passed before";
      break;
    }
    seen[current] = true;
    uint8_t pair[kMemoValueHeader];
    KES_RETURN_IF_ERROR(
        ReadAt(dcb->memoHandle, static_cast<uint32_t>(start), pair, sizeof pair, dcb->fileOptions));
    const uint32_t size = LoadLE32(pair + 4);
    const uint64_t area =
        size_in_bytes ? (uint64_t{size} + block_size - 1) / block_size : (size == 0 ? 1 : size);
    if (LoadLE32(pair) == signature) {
      why = "a value";
    } else if (uint64_t{current} + (area == 0 ? 1 : area) - 1 > blocks) {
      why = "an area past the end of the file";
    } else {
      previous = current;
      current = LoadLE32(pair);
    }
  }
  const uint32_t past_end = static_cast<uint32_t>(blocks + 1);
  r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_BLOCK, current,
            "the memo free chain ran into %s at block %u; it now ends at block %u, past the end "
            "of the file",
            why, current, past_end);
  *change = true;
  if (previous == 0) {
    dcb->memoHeader.memoNextBlock = past_end;
    dcb->memoFlags |= MEMO_HEADER_DIRTY;
    return kOk;
  }
  uint8_t link[4];
  StoreLE32(link, past_end);
  const uint64_t at = first + uint64_t{previous - 1} * block_size;
  return WriteAt(dcb->memoHandle, static_cast<uint32_t>(at), link, sizeof link, dcb->fileOptions);
}

// Whether a memo field of `record` names a block that holds no value (past
// the end of the memo file, without a value's signature, or with a length
// that runs past the end). A reference
// that is no number is left to the check.
Rc NamesMissingValue(DataControlBlock* dcb, const uint8_t* record, bool* missing) {
  *missing = false;
  if (dcb->memoHandle == 0) return kOk;
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  if (block_size < kMemoMinBlockSize || block_size > kMemoMaxBlockSize) return kOk;
  uint32_t length = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->memoHandle, &length, dcb->fileOptions));
  const uint32_t signature =
      dcb->memoBlockSignature != 0 ? dcb->memoBlockSignature : MEMO_DEFAULT_SIGNATURE;
  for (uint32_t f = 0; f < dcb->fieldCount; ++f) {
    const FieldDescriptor& field = dcb->fields[f];
    if (field.type != 'M' && field.type != 'B' && field.type != 'G') continue;
    uint64_t block = 0;
    for (uint32_t i = 0; i < field.length && i < 10; ++i) {
      const uint8_t c = record[field.offset + i];
      if (c >= '0' && c <= '9') {
        block = block * 10 + (c - '0');
      } else if (c != ' ' && c != 0) {
        return kOk;
      }
    }
    if (block == 0 || block > UINT32_MAX) continue;
    const uint64_t start = MemoFirstBlockOffset(dcb) + (block - 1) * block_size;
    uint8_t head[kMemoValueHeader] = {};
    if (start + kMemoValueHeader <= length) {
      KES_RETURN_IF_ERROR(ReadAt(dcb->memoHandle, static_cast<uint32_t>(start), head, sizeof head,
                                 dcb->fileOptions));
    }
    // The value's signature, and its length field within the file.
    if (start + kMemoValueHeader > length || LoadLE32(head) != signature ||
        start + LoadLE32(head + 4) > length) {
      *missing = true;
      return kOk;
    }
  }
  return kOk;
}

}  // namespace

namespace {

// The range the repairs lock: every lock range of every placement lies in
// it.
constexpr uint32_t kAllRanges = UINT32_MAX;

// An exclusive or shared lock on every range of a file, released (and the
// file's other state left alone) when it goes out of scope.
class RangeLock {
 public:
  RangeLock(uint32_t handle, bool shared, FileOptions* options)
      : handle_(handle), shared_(shared), options_(options) {
    rc_ = LockFile(handle, shared ? KES_LOCKF_SHARED : 0, 0, kAllRanges, kRepairLockTimeoutMs,
                   options);
  }
  ~RangeLock() {
    if (rc_ == kOk) {
      (void)LockFile(handle_, KES_LOCKF_UNLOCK | (shared_ ? KES_LOCKF_SHARED : 0), 0, kAllRanges, 0,
                     options_);
    }
  }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;
  Rc rc() const { return rc_; }

 private:
  uint32_t handle_;
  bool shared_;
  FileOptions* options_;
  Rc rc_ = kOk;
};

// The header as the file has it now that this process holds the lock.
Rc Reread(DataControlBlock* dcb) {
  const Rc rc = DataReadHeader(dcb);
  return rc == DBE_UNFINISHED_UPDATE || rc == DBE_MEMO_OPEN_FAILED ? Rc{kOk} : rc;
}

}  // namespace

Rc RepairDataFile(const char* name, Reporter* r, FileOptions* options) {
  OpenData data;
  Rc rc = data.Open(name, kRepairOpenMode, 0, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE && rc != DBE_MEMO_OPEN_FAILED) return rc;
  DataControlBlock* dcb = data.get();
  DataHeader& header = dcb->header;
  // The count is worked out from the record length: a layout that
  // contradicts it leaves nothing sure to work from.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < dcb->fieldCount; ++i) {
    const uint32_t length = DataFieldLength(dcb->fields[i]);
    if (length == 0) return DBE_BAD_FIELD_LENGTH;
    sum += length;
  }
  if (sum + 1 != header.recordLength) return DBE_BAD_RECORD_LENGTH;
  {
    RangeLock lock(dcb->handle, false, options);
    KES_RETURN_IF_ERROR(lock.rc());
    KES_RETURN_IF_ERROR(Reread(dcb));
    RecordsPresent present{};
    KES_RETURN_IF_ERROR(MeasureRecords(dcb, &present));
    const uint32_t header_length = header.headerLength;
    const uint32_t record_length = header.recordLength;
    bool change = false;
    // Records the header does not count yet were appended since its last
    // write. After a power cut some of them may be on disk without those
    // before them (a hole of zeros) or without their memo values: they are
    // taken up to the first that is no record or names no value.
    std::vector<uint8_t> record;
    try {
      record.resize(record_length);
    } catch (const std::bad_alloc&) {
      return KES_ERROR_NOT_ENOUGH_MEMORY;
    }
    for (uint32_t n = header.recordCount; n < present.whole; ++n) {
      KES_RETURN_IF_ERROR(ReadAt(dcb->handle, header_length + n * record_length, record.data(),
                                 record_length, options));
      bool named = false;
      KES_RETURN_IF_ERROR(NamesMissingValue(dcb, record.data(), &named));
      if ((record[0] == ' ' || record[0] == '*') && !named) continue;
      r->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_RECORD, n + 1,
                "cut off %u records the header did not count, from record %u on, which %s",
                present.whole - n, n + 1,
                named ? "names a memo value the memo file does not hold"
                      : "is no record (a hole an interrupted append left)");
      present.whole = n;
      change = true;
      KES_RETURN_IF_ERROR(SetDataSize(dcb, header_length + n * record_length));
      break;
    }
    const uint32_t end = header_length + present.whole * record_length;
    // Records cut off take the bytes after them along.
    const bool cut = change;
    if (!cut && present.partial > 0) {
      r->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_OFFSET, end,
                "cut off a partial record of %u bytes at offset %u after the last whole record",
                present.partial, end);
      change = true;
    } else if (!cut && present.rest == 0) {
      r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, end,
                "wrote the end-of-file byte after the last record");
      change = true;
    }
    if (header.recordCount != present.whole) {
      r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, 4,
                "record count %u set to the %u whole records in the file", header.recordCount,
                present.whole);
      change = true;
    }
    if (header.updateFlags & DATA_UPDATE_UNFINISHED) {
      r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, 14,
                "cleared the unfinished-update mark of the data file");
      change = true;
    }
    if (header.updateFlags & DATA_MEMO_UPDATE_UNFINISHED) {
      r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, 14,
                "cleared the unfinished-update mark of the memo file");
      header.updateFlags &= static_cast<uint8_t>(~DATA_MEMO_UPDATE_UNFINISHED);
      change = true;
    }
    KES_RETURN_IF_ERROR(RepairMemoChain(dcb, name, r, &change));
    // The header reaches the file before the lock goes back.
    if (change) KES_RETURN_IF_ERROR(MendRecordCount(dcb));
  }
  return data.Close();
}

Rc RepairIx4File(const char* data_name, const char* index_name, uint32_t record_filter,
                 uint32_t fill_percent, ProgressHook progress, Reporter* r, FileOptions* options) {
  OpenData data;
  Rc rc = data.Open(data_name, kRepairReadMode, DATA_READ_ONLY, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE && rc != DBE_MEMO_OPEN_FAILED) return rc;
  OpenIndex index;
  rc = index.Open(index_name, data.get(), kRepairOpenMode, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE) return rc;
  IndexControlBlock* icb = index.get();
  // Writers of the data file wait while its records are read; writers of
  // the index wait while it is rebuilt. Both as the files are once locked.
  RangeLock data_lock(data.get()->handle, true, options);
  KES_RETURN_IF_ERROR(data_lock.rc());
  RangeLock index_lock(icb->handle, false, options);
  KES_RETURN_IF_ERROR(index_lock.rc());
  KES_RETURN_IF_ERROR(Reread(data.get()));
  KES_RETURN_IF_ERROR(Ix4ReadHeader(icb));
  const bool was_unfinished = (icb->header.stateFlags & IX4_STATE_UNFINISHED) != 0;
  icb->recordFilter = record_filter;
  icb->progressHook = progress;
  std::string work;
  try {
    work = std::string(index_name) + ".tmp";
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  char key[IX4_MAX_KEY_LENGTH + 1] = {};
  uint32_t record = 0;
  rc = Reindex(icb, work.c_str(), fill_percent, key, &record);
  if (rc == DBE_KEY_EXISTS) {
    r->Report(KES_CHECK_INDEX_EXTRA, rc, data_name, KES_AT_RECORD, record,
              "record %u has the same key as an earlier record; the index takes each key once",
              record);
  }
  if (rc != kOk) return rc;
  r->Report(KES_CHECK_REPAIRED, 0, index_name, KES_AT_FILE, 0,
            "rebuilt from the data file: %u keys in %u nodes%s", icb->header.keyCount,
            icb->header.nextNode - 1,
            was_unfinished ? "; the incomplete-update mark is cleared" : "");
  return index.Close();
}

}  // namespace kes
