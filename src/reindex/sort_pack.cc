// Data sort and pack: the two whole-file operations that write a new data
// file from an existing one. Sort writes every record an index names, in key
// order, deleted-marked ones included, into a file without a memo file (its
// memo fields keep the old block numbers). Pack writes only the records not
// marked deleted and copies every memo value they reference into a fresh
// memo file, so that the new memo file holds those values and no free space.
//
// Both open their files themselves from file names, with control blocks and
// buffers taken from the memory service in memory class VAR_SORT_MEMORY_CLASS,
// and only read the old data file and its memo file. They live beside the
// rebuild because they join the data and memo layers with the index (sort)
// and the key layer's decimal reader (pack); the data layer below knows one
// file at a time.
//
// Whatever happens, every file the operation opened is closed, the progress
// hook hears a last 0, and every buffer is released. A failed sort or pack
// also removes the new data file and its memo file: the old file is whole,
// and a half-written copy would only be taken for a finished one. Only a
// progress hook that stops the copy keeps it, with the records copied so
// far: the caller asked for that. A new file that existed before (80) is
// never touched.
#include "reindex/sort_pack.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "data/data_file.h"
#include "data/data_format.h"
#include "data/record.h"
#include "data/record_cache.h"
#include "frame/guard.h"
#include "frame/vars.h"
#include "index/index_ops.h"
#include "index/ix4_node.h"
#include "index/node_cache.h"
#include "index/record_key.h"
#include "keys/decimal.h"
#include "memo/memo_file.h"
#include "memo/memo_value.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

// Every file is opened read-write, denying writes to others (the old file
// and the index cannot change under the copy), failing on error.
constexpr uint32_t kOpenMode = KES_OPEN_SHARED_READ;
// The old file and the index are only read: read access (so that files the
// caller may only read serve), still denying writes to others.
constexpr uint32_t kReadOpenMode = (kOpenMode & ~(KES_OPEN_ACCESS_MASK | KES_OPEN_SHARE_MASK)) |
                                   KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_WRITE;
// The hook hears the percentage every this many records, with the new
// file's control block and this kind.
constexpr uint32_t kProgressInterval = 256;
constexpr uint32_t kProgressKind = 1;
// A sorted copy carries no memo file, so its version byte loses the memo
// bits.
constexpr uint8_t kWithoutMemo = static_cast<uint8_t>(~DATA_HAS_MEMO & 0xFF);
// A pack handles at most this many memo fields per record.
constexpr uint32_t kMaxMemoFields = 32;
// A memo reference: the first block number as decimal digits, right-aligned
// in the field's first 10 characters.
constexpr uint32_t kMemoReferenceWidth = 10;

bool IsMemoField(uint8_t type) { return type == 'M' || type == 'B' || type == 'G'; }

// done * 100 / total, kept within 1..99: neither a start nor an end.
uint32_t Percent(uint64_t done, uint32_t total) {
  const uint64_t percent = done * 100 / std::max<uint32_t>(total, 1);
  return static_cast<uint32_t>(std::clamp<uint64_t>(percent, 1, 99));
}

bool Held(const std::optional<ScratchBlock>& block) {
  return block.has_value() && block->data() != nullptr;
}

// The files and working storage of one sort or pack. The steps fill it in
// order; Finish() undoes whatever they got to.
class CopyJob {
 public:
  CopyJob(ProgressHook progress, FileOptions* options)
      : progress_(progress), options_(options), memory_class_(Var(VAR_SORT_MEMORY_CLASS)) {}

  // Takes the buffer through which pack copies memo values.
  Rc TakeChunkBuffer();
  // Reads the old file's header, takes both control blocks and the record
  // buffer, and opens the old file.
  Rc OpenOld(const char* data_file_name);
  // Opens the index whose order sort follows, over the old file.
  Rc OpenIndex(const char* index_file_name);
  // Remembers where the memo fields of the old file lie.
  Rc CollectMemoFields();
  // Creates the new file with the old one's fields and its version byte
  // masked by `version_mask`, and opens it.
  Rc CreateNew(const char* new_file_name, uint8_t version_mask);
  // Tells the hook `percent`; its nonzero result stops the operation.
  Rc Report(uint32_t percent);
  Rc CopyInIndexOrder();
  Rc CopyLiveRecords();
  // Closes, reports 0, removes the new files when `rc` or a close failed,
  // releases; the first failure is the result.
  Rc Finish(Rc rc);

 private:
  struct MemoField {
    uint32_t offset;
    uint32_t width;
  };

  DataControlBlock* old_dcb() const { return old_dcb_->as<DataControlBlock>(); }
  DataControlBlock* new_dcb() const { return new_dcb_->as<DataControlBlock>(); }
  IndexControlBlock* icb() const { return icb_->as<IndexControlBlock>(); }

  Rc CopyMemoReference(char* text, uint32_t width);
  Rc CopyMemoValue(uint32_t old_block, uint32_t size, uint32_t* new_block);
  Rc CloseData(DataControlBlock* dcb);
  Rc CloseIndex();

  ProgressHook progress_;
  bool stopped_by_hook_ = false;  // the last progress call asked to stop
  FileOptions* options_;
  uint32_t memory_class_;
  std::optional<ScratchBlock> chunk_;
  uint32_t chunk_size_ = 0;
  std::optional<ScratchBlock> old_dcb_;
  std::optional<ScratchBlock> new_dcb_;
  std::optional<ScratchBlock> record_;
  std::optional<ScratchBlock> icb_;
  // The new memo file's name, built before the file is made so that
  // removing it never needs memory.
  std::optional<ScratchBlock> memo_name_;
  const char* new_file_name_ = nullptr;
  bool created_ = false;
  MemoField memo_fields_[kMaxMemoFields] = {};
  uint32_t memo_field_count_ = 0;
  uint32_t old_memo_length_ = 0;
};

Rc CopyJob::TakeChunkBuffer() {
  chunk_size_ = Var(VAR_PACK_CHUNK);
  chunk_.emplace(memory_class_, chunk_size_, 0);
  return chunk_->rc();
}

Rc CopyJob::OpenOld(const char* data_file_name) {
  DataHeader header{};
  uint32_t field_count = 0;
  KES_RETURN_IF_ERROR(DataInfoFile(data_file_name, kReadOpenMode, &header, &field_count, options_));
  if (header.recordCount == 0) return DBE_NO_RECORDS;
  if (header.recordLength == 0) return DBE_BAD_RECORD_LENGTH;
  const auto dcb_size = static_cast<uint32_t>(KES_DCB_SIZE(field_count));
  old_dcb_.emplace(memory_class_, dcb_size);
  KES_RETURN_IF_ERROR(old_dcb_->rc());
  new_dcb_.emplace(memory_class_, dcb_size);
  KES_RETURN_IF_ERROR(new_dcb_->rc());
  record_.emplace(memory_class_, header.recordLength);
  KES_RETURN_IF_ERROR(record_->rc());

  DataControlBlock* from = old_dcb();
  // Field names are kept as stored, so that the copy's descriptors are the
  // old ones byte for byte.
  from->openMode = kReadOpenMode | DATA_KEEP_FIELD_NAMES;
  from->fileName = data_file_name;
  from->fieldCount = field_count;
  from->fileOptions = options_;
  from->memoryClass = memory_class_;
  return DataOpenFile(from, DATA_READ_ONLY);
}

Rc CopyJob::OpenIndex(const char* index_file_name) {
  uint8_t info[IX4_INFO_SIZE];
  KES_RETURN_IF_ERROR(Ix4InfoFile(index_file_name, kReadOpenMode, info, options_));
  const uint32_t node_size = LoadLE32(info + offsetof(Ix4Header, nodeSize));
  if (!IsValidNodeSize(node_size)) return DBE_BAD_NODE_SIZE;
  icb_.emplace(memory_class_, static_cast<uint32_t>(KES_ICB_SIZE(node_size)));
  KES_RETURN_IF_ERROR(icb_->rc());
  IndexControlBlock* index = icb();
  index->openMode = kReadOpenMode;
  index->dataFile = old_dcb();
  index->fileOptions = options_;
  index->fileName = index_file_name;
  index->memoryClass = memory_class_;
  index->header.nodeSize = node_size;
  // The copy only reads the index, so an index it may only read serves.
  return Ix4OpenFile(index, INDEX_READ_ONLY);
}

Rc CopyJob::CollectMemoFields() {
  const DataControlBlock* from = old_dcb();
  if (from->memoHandle == 0) return 0;
  for (uint32_t i = 0; i < from->fieldCount; ++i) {
    const FieldDescriptor& field = from->fields[i];
    if (!IsMemoField(field.type)) continue;
    if (memo_field_count_ == kMaxMemoFields) return DBE_TOO_MANY_MEMO_FIELDS;
    // A field narrower than a memo reference is read and written over its
    // own width: nothing beyond it belongs to the field.
    memo_fields_[memo_field_count_++] = {field.offset,
                                         std::min(DataFieldLength(field), kMemoReferenceWidth)};
  }
  if (memo_field_count_ == 0) return 0;
  // Nobody can write the old memo file while it is open here, so its length
  // bounds every value for the whole pack.
  return LengthFile(from->memoHandle, &old_memo_length_, options_);
}

Rc CopyJob::CreateNew(const char* new_file_name, uint8_t version_mask) {
  DataControlBlock* from = old_dcb();
  DataControlBlock* to = new_dcb();
  to->openMode = kOpenMode;
  to->fileName = new_file_name;
  to->fieldCount = from->fieldCount;
  to->fileOptions = options_;
  to->memoryClass = memory_class_;

  const uint8_t version = from->header.version;
  from->header.version = static_cast<uint8_t>(version & version_mask);
  Rc rc = 0;
  if ((from->header.version & DATA_HAS_MEMO) == DATA_HAS_MEMO) {
    // The name the creation below gives the new memo file: the same data
    // file name, the default extension and limits.
    uint32_t size = 0;
    rc = MemoFileNameSize(to, &size);
    if (rc == 0) {
      memo_name_.emplace(memory_class_, size);
      rc = memo_name_->rc();
    }
    if (rc == 0) rc = BuildMemoFileName(to, reinterpret_cast<char*>(memo_name_->data()));
  }
  if (rc == 0) rc = DataCopyHeader(from, new_file_name);
  from->header.version = version;
  KES_RETURN_IF_ERROR(rc);
  created_ = true;
  new_file_name_ = new_file_name;
  return DataOpenFile(to, 0);
}

Rc CopyJob::Report(uint32_t percent) {
  if (progress_ == nullptr) return 0;
  new_dcb()->progress = percent;
  const Rc rc = progress_(new_dcb(), kProgressKind);
  stopped_by_hook_ = rc != 0;
  return rc;
}

Rc CopyJob::CopyInIndexOrder() {
  IndexControlBlock* index = icb();
  DataControlBlock* to = new_dcb();
  uint8_t* record = record_->data();
  uint8_t key[IX4_MAX_KEY_LENGTH];
  uint32_t record_number = 0;
  Rc rc = Ix4GetFirst(index, key, &record_number, record);
  // An index without keys answers "empty" to the first step and "end" to
  // later ones; either way there is nothing to copy.
  if (rc == DBE_INDEX_EMPTY || rc == DBE_END_OF_INDEX) return 0;
  KES_RETURN_IF_ERROR(rc);
  const uint32_t key_count = index->header.keyCount;
  for (uint64_t added = 0;; ++added) {
    if (added % kProgressInterval == 0) KES_RETURN_IF_ERROR(Report(Percent(added, key_count)));
    uint32_t new_number = 0;
    KES_RETURN_IF_ERROR(AddRecord(to, record, &new_number));
    rc = Ix4GetNext(index, key, &record_number, record);
    if (rc == DBE_END_OF_INDEX) return 0;
    KES_RETURN_IF_ERROR(rc);
  }
}

Rc CopyJob::CopyLiveRecords() {
  DataControlBlock* from = old_dcb();
  DataControlBlock* to = new_dcb();
  uint8_t* record = record_->data();
  const uint32_t count = from->header.recordCount;
  for (uint64_t n = 1; n <= count; ++n) {
    KES_RETURN_IF_ERROR(GetRecord(from, static_cast<uint32_t>(n), record));
    if (record[0] != DATA_MARK_DELETED) {
      for (uint32_t i = 0; i < memo_field_count_; ++i) {
        const MemoField& field = memo_fields_[i];
        KES_RETURN_IF_ERROR(
            CopyMemoReference(reinterpret_cast<char*>(record) + field.offset, field.width));
      }
      uint32_t new_number = 0;
      KES_RETURN_IF_ERROR(AddRecord(to, record, &new_number));
    }
    if (n % kProgressInterval == 0) KES_RETURN_IF_ERROR(Report(Percent(n, count)));
  }
  return 0;
}

// Copies the value the memo field at `text` names and makes the field name
// the copy. Blanks and 0 name no value and stay as they are; a value of size
// 0 is not copied and the field becomes blanks, so that it never names a
// block of the new file that holds something else. A field that names a
// block holding no value (a foreign signature, past the end of the memo
// file) stops the pack with the memo layer's code.
Rc CopyJob::CopyMemoReference(char* text, uint32_t width) {
  const int32_t number = ReadDecimalInt(text, static_cast<int32_t>(width), nullptr);
  if (number == 0) return 0;
  const auto old_block = static_cast<uint32_t>(number);
  uint32_t signature = 0;
  uint32_t size = 0;
  KES_RETURN_IF_ERROR(MemoGetSize(old_dcb(), old_block, &signature, &size));
  uint32_t new_block = 0;
  if (size != 0) KES_RETURN_IF_ERROR(CopyMemoValue(old_block, size, &new_block));
  return WriteNumberText(new_block, text, width) ? 0 : DBE_SIZE_LIMIT;
}

// Copies `size` bytes from the value at `old_block` into a new value, in
// pieces of the chunk buffer's size: the first piece creates the value with
// its whole size, the later ones are written into it.
Rc CopyJob::CopyMemoValue(uint32_t old_block, uint32_t size, uint32_t* new_block) {
  DataControlBlock* from = old_dcb();
  DataControlBlock* to = new_dcb();
  // The length field is checked against the file before anything is
  // reserved: a damaged one would otherwise make the new file grow by up to
  // 4 GB before the first read past the end fails.
  uint32_t end = 0;
  KES_RETURN_IF_ERROR(MemoBlockOffset(from, old_block, size, &end));
  if (end > old_memo_length_) return KES_ERROR_HANDLE_EOF;
  uint8_t* buffer = chunk_->data();
  uint32_t block = 0;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t piece = std::min(chunk_size_, size - offset);
    uint32_t count = piece;
    KES_RETURN_IF_ERROR(MemoGet(from, old_block, offset, &count, buffer));
    if (count != piece) return KES_ERROR_HANDLE_EOF;
    if (offset == 0) {
      KES_RETURN_IF_ERROR(MemoAdd(to, size, piece, buffer, &block, 0));
    } else {
      KES_RETURN_IF_ERROR(MemoUpdate(to, &block, offset, piece, buffer));
    }
    offset += piece;
  }
  *new_block = block;
  return 0;
}

// Closes a data file and its memo file; when the orderly close fails (a
// header that cannot be written), the handles are closed regardless.
Rc CopyJob::CloseData(DataControlBlock* dcb) {
  if (dcb->handle == 0 && dcb->memoHandle == 0) return 0;
  Rc rc = dcb->handle != 0 ? DataCloseFile(dcb) : Rc{0};
  if (dcb->handle != 0) {
    DetachRecordCache(dcb);
    (void)CloseFile(&dcb->handle, dcb->fileOptions);
  }
  if (dcb->memoHandle != 0) {
    Rc memo_rc = CloseFile(&dcb->memoHandle, dcb->fileOptions);
    if (rc == 0) rc = memo_rc;
  }
  return rc;
}

Rc CopyJob::CloseIndex() {
  IndexControlBlock* index = icb();
  if (index->handle == 0) return 0;
  Rc rc = Ix4CloseFile(index);
  if (index->handle != 0) {
    DestroyNodeCache(index);
    (void)CloseFile(&index->handle, index->fileOptions);
  }
  return rc;
}

Rc CopyJob::Finish(Rc rc) {
  auto keep_first = [&rc](Rc step) {
    if (rc == 0) rc = step;
  };
  if (Held(old_dcb_)) keep_first(CloseData(old_dcb()));
  if (Held(icb_)) keep_first(CloseIndex());
  Rc new_close_rc = 0;
  if (Held(new_dcb_)) {
    new_close_rc = CloseData(new_dcb());
    keep_first(new_close_rc);
  }
  // A caller that stopped the copy keeps what was copied so far, closed
  // with its header counting those records.
  const bool keep = stopped_by_hook_ && new_close_rc == 0;
  if (rc != 0 && created_ && !keep) {
    (void)DeleteFile(new_file_name_, options_);
    if (Held(memo_name_)) {
      (void)DeleteFile(reinterpret_cast<const char*>(memo_name_->data()), options_);
    }
  }
  if (progress_ != nullptr && Held(new_dcb_)) {
    new_dcb()->progress = 0;
    (void)progress_(new_dcb(), kProgressKind);
  }
  for (std::optional<ScratchBlock>* block :
       {&memo_name_, &icb_, &record_, &new_dcb_, &old_dcb_, &chunk_}) {
    if (block->has_value()) keep_first((*block)->Release());
  }
  return rc;
}

}  // namespace

bool WriteNumberText(uint32_t value, char* text, uint32_t width) {
  std::fill(text, text + width, ' ');
  uint32_t i = width;
  for (; value != 0 && i > 0; value /= 10) text[--i] = static_cast<char>('0' + value % 10);
  return value == 0;
}

Rc DataSort(const char* index_file_name, const char* data_file_name, const char* new_data_file_name,
            ProgressHook progress, FileOptions* options) {
  if (index_file_name == nullptr || data_file_name == nullptr || new_data_file_name == nullptr) {
    return DBE_NULL_POINTER;
  }
  CopyJob job(progress, options);
  Rc rc = job.OpenOld(data_file_name);
  if (rc == 0) rc = job.OpenIndex(index_file_name);
  if (rc == 0) rc = job.CreateNew(new_data_file_name, kWithoutMemo);
  if (rc == 0) rc = job.Report(1);
  if (rc == 0) rc = job.CopyInIndexOrder();
  return job.Finish(rc);
}

Rc DataPack(const char* data_file_name, const char* new_data_file_name, ProgressHook progress,
            FileOptions* options) {
  if (data_file_name == nullptr || new_data_file_name == nullptr) return DBE_NULL_POINTER;
  CopyJob job(progress, options);
  Rc rc = job.TakeChunkBuffer();
  if (rc == 0) rc = job.OpenOld(data_file_name);
  if (rc == 0) rc = job.CollectMemoFields();
  if (rc == 0) rc = job.CreateNew(new_data_file_name, 0xFF);
  if (rc == 0) rc = job.Report(1);
  if (rc == 0) rc = job.CopyLiveRecords();
  return job.Finish(rc);
}

}  // namespace kes

extern "C" {

uint32_t KesDataSort(const char* indexFileName, const char* dataFileName,
                     const char* newDataFileName, ProgressHook progress,
                     FileOptions* options) noexcept {
  return kes::Guarded<kes::DataSort>(indexFileName, dataFileName, newDataFileName, progress,
                                     options);
}

uint32_t KesDataPack(const char* dataFileName, const char* newDataFileName, ProgressHook progress,
                     FileOptions* options) noexcept {
  return kes::Guard(
      [&] { return kes::DataPack(dataFileName, newDataFileName, progress, options); });
}

}  // extern "C"
