// Data file operations: create a file from field descriptors, open it into
// a DataControlBlock, flush and reread the header image, close, copy the
// structure to a new file and empty the file. The memo file travels along
// through memo/memo_file.h whenever the version byte has the memo bits
// (DATA_HAS_MEMO). Record operations are record.cc's.
#include "data/data_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "data/data_format.h"
#include "data/record_cache.h"
#include "frame/guard.h"
#include "memo/memo_file.h"
#include "os/services.h"

namespace kes {
namespace {

// A file's header can declare at most this many descriptors (headerLength
// is a u16).
constexpr uint32_t kMaxDeclarableFields = DescriptorsBefore(UINT16_MAX);

bool HasMemo(const DataHeader& header) { return (header.version & DATA_HAS_MEMO) == DATA_HAS_MEMO; }

uint8_t* HeaderBytes(DataControlBlock* dcb) { return reinterpret_cast<uint8_t*>(&dcb->header); }

// Counts the fields of a header that `dcb` holds with `room` descriptors
// read. The descriptors end at the 0x0D terminator; headerLength may be
// longer than 32 * n + 33 (padding after the terminator, or the 263-byte
// backlink area of a Visual FoxPro table). A header too short for one field
// and its terminator, no terminator before headerLength, or more fields
// than the block has room for give DBE_BAD_FIELD_COUNT.
Rc CountFields(DataControlBlock* dcb, uint32_t room, uint32_t* fields, uint32_t* file_length) {
  const uint32_t header_length = dcb->header.headerLength;
  if (header_length < kMinHeaderLength) return Corrupt(DBE_BAD_FIELD_COUNT);
  // A header that reaches past the end of the file is no header.
  KES_RETURN_IF_ERROR(LengthFile(dcb->handle, file_length, dcb->fileOptions));
  const uint32_t length = *file_length;
  if (header_length > length) return Corrupt(DBE_BAD_FIELD_COUNT);
  // The most descriptors that fit before the terminator's byte.
  const uint32_t most = DescriptorsBefore(header_length);
  const uint32_t read = std::min(most, room);
  for (uint32_t i = 0; i < read; ++i) {
    if (static_cast<uint8_t>(dcb->fields[i].name[0]) == DATA_END_OF_DESCRIPTORS) {
      if (i == 0) return Corrupt(DBE_BAD_FIELD_COUNT);
      *fields = i;
      return 0;
    }
  }
  // Otherwise the terminator must follow the last descriptor read: more
  // fields than the block has room for, or none, are refused. A header of
  // exactly 32 * n + 33 bytes has it as its last byte; a headerLength that
  // stops one descriptor short ends on the next field's name instead, and
  // its records would start inside that descriptor and run across the
  // records every other reader sees.
  uint8_t terminator = 0;
  KES_RETURN_IF_ERROR(ReadAt(dcb->handle, DescriptorAt(read), &terminator, 1, dcb->fileOptions));
  if (terminator != DATA_END_OF_DESCRIPTORS) return Corrupt(DBE_BAD_FIELD_COUNT);
  *fields = read;
  return 0;
}

// Judges the count against a file of `length` bytes (see data_file.h and
// RecordCountMatchesLength for what counts as a mismatch).
Rc JudgeCount(DataControlBlock* dcb, uint32_t length) {
  dcb->kind &= ~kDataCountMismatch;
  bool matches = false;
  KES_RETURN_IF_ERROR(
      RecordCountMatchesLength(dcb->handle, dcb->header, length, dcb->fileOptions, &matches));
  if (matches) return 0;
  dcb->kind |= kDataCountMismatch;
  return Corrupt(DBE_UNFINISHED_UPDATE);
}

// A count that disagrees with the file, seen by a block that holds no lock
// on a file others may write, may be a live writer's appends in progress:
// the writer holds an exclusive lock until its header flush. It is taken
// for that while another handle holds such a lock, or when the header read
// again agrees (the writer finished meanwhile). Writers come and go between
// the question and the re-read, so the two are asked a few times before
// the verdict: a dead writer's count disagrees every time with no lock held.
Rc JudgeCountBesideWriters(DataControlBlock* dcb) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    bool held = false;
    if (LockHeldElsewhere(dcb->handle, 0, UINT32_MAX, &held) != 0) break;
    if (held) {
      dcb->kind &= ~kDataCountMismatch;
      return 0;
    }
    DataHeader fresh{};
    if (ReadDataDirect(dcb, 0, &fresh, sizeof fresh) != 0 ||
        fresh.headerLength != dcb->header.headerLength ||
        fresh.recordLength != dcb->header.recordLength) {
      break;
    }
    dcb->header = fresh;
    uint32_t length = 0;
    bool matches = false;
    if (LengthFile(dcb->handle, &length, dcb->fileOptions) != 0 ||
        RecordCountMatchesLength(dcb->handle, dcb->header, length, dcb->fileOptions, &matches) !=
            0) {
      break;
    }
    if (matches) {
      dcb->kind &= ~kDataCountMismatch;
      return 0;
    }
  }
  dcb->kind |= kDataCountMismatch;
  return DBE_UNFINISHED_UPDATE;
}

// As KesDataCreateFile, with the language driver byte the new header
// carries.
Rc CreateDataFile(uint32_t version_and_block_size, uint32_t field_count, FieldDescriptor* fields,
                  const char* file_name, uint32_t memory_class, FileOptions* options,
                  uint8_t language) {
  if (fields == nullptr || file_name == nullptr) return DBE_NULL_POINTER;
  if (field_count == 0 || field_count > DATA_MAX_FIELDS) return DBE_BAD_FIELD_COUNT;
  uint32_t sum = 0;
  KES_RETURN_IF_ERROR(LayoutFields(fields, field_count, true, &sum));
  if (sum >= kMaxFieldLengthSum) return DBE_RECORD_TOO_LONG;

  // The scratch block is shaped as the start of a control block, so that the
  // header, the descriptors and the two end bytes lie in one piece and the
  // memo file creation can take it as its control block.
  const uint32_t descriptor_bytes = field_count * kDescriptorSize;
  const uint32_t block_bytes =
      static_cast<uint32_t>(offsetof(DataControlBlock, fields)) + descriptor_bytes + 2;
  ScratchBlock scratch(memory_class, block_bytes);
  KES_RETURN_IF_ERROR(scratch.rc());
  auto* dcb = scratch.as<DataControlBlock>();
  dcb->kind = 1;
  dcb->memoHeader.memoBlockSize = version_and_block_size >> 16;
  dcb->memoryClass = memory_class;
  dcb->fileOptions = options;
  DataHeader& header = dcb->header;
  header.version = static_cast<uint8_t>(version_and_block_size & 0xFF);
  KES_RETURN_IF_ERROR(StampDate(&header));
  header.headerLength = static_cast<uint16_t>(DataHeaderLength(field_count));
  header.recordLength = static_cast<uint16_t>(sum + 1);
  header.recordCount = 0;
  HeaderBytes(dcb)[KES_LANGUAGE_BYTE_OFFSET] = language;
  std::memcpy(dcb->fields, fields, descriptor_bytes);
  uint8_t* tail = reinterpret_cast<uint8_t*>(dcb->fields) + descriptor_bytes;
  tail[0] = DATA_END_OF_DESCRIPTORS;
  tail[1] = DATA_END_OF_FILE;

  KES_RETURN_IF_ERROR(CreateFile(file_name, options));
  // The file is ours from here on: a failure removes it again.
  uint32_t handle = 0;
  Rc rc = OpenFile(file_name, KES_OPEN_CREATED, &handle, options);
  if (rc == 0) {
    rc = WriteAt(handle, 0, HeaderBytes(dcb), header.headerLength + 1u, options);
    (void)CloseFile(&handle, options);
  }
  if (rc == 0 && HasMemo(header)) {
    dcb->fileName = file_name;
    rc = MemoCreateFile(dcb);
  }
  if (rc != 0) {
    (void)DeleteFile(file_name, options);
    return rc;
  }
  return scratch.Release();
}

}  // namespace

Rc DataCreateFile(uint32_t version_and_block_size, uint32_t field_count, FieldDescriptor* fields,
                  const char* file_name, uint32_t memory_class, FileOptions* options) {
  return CreateDataFile(version_and_block_size, field_count, fields, file_name, memory_class,
                        options, 0);
}

Rc DataOpenFile(DataControlBlock* dcb, uint32_t open_flags) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->handle != 0) return DBE_ALREADY_OPEN;
  if (dcb->fieldCount == 0) return DBE_BAD_FIELD_COUNT;
  const uint32_t room = dcb->fieldCount;
  const bool keep_names = (dcb->openMode & DATA_KEEP_FIELD_NAMES) != 0;
  dcb->openMode &= ~DATA_KEEP_FIELD_NAMES;
  FileOptions* options = dcb->fileOptions;
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(dcb->fileName, dcb->openMode, &handle, options));
  dcb->handle = handle;

  // One read fills the header and the descriptors the block has room for.
  // No header can declare more than kMaxDeclarableFields, so a larger room
  // is never read into.
  const uint32_t read_bytes = static_cast<uint32_t>(sizeof(DataHeader)) +
                              std::min(room, kMaxDeclarableFields) * kDescriptorSize;
  Rc rc = ReadAt(handle, 0, HeaderBytes(dcb), read_bytes, options);
  uint32_t count = 0;
  uint32_t file_length = 0;
  if (rc == 0 && dcb->header.recordLength == 0) rc = Corrupt(DBE_BAD_RECORD_LENGTH);
  if (rc == 0) rc = CountFields(dcb, room, &count, &file_length);
  uint32_t sum = 0;
  if (rc == 0) {
    (void)LayoutFields(dcb->fields, count, false, &sum);
    if (sum + 1 > dcb->header.recordLength) rc = Corrupt(DBE_BAD_RECORD_LENGTH);
  }
  if (rc != 0) {
    (void)CloseFile(&dcb->handle, options);
    dcb->handle = 0;
    return rc;
  }

  dcb->kind |= 1;
  dcb->fieldCount = count;
  AttachRecordCache(dcb);
  if (!keep_names) {
    for (uint32_t i = 0; i < count; ++i) (void)UpperCase(dcb->fields[i].name, 10, 1);
  }
  dcb->flags |= open_flags & DATA_OPEN_FLAGS_MASK;
  if (HasMemo(dcb->header) && MemoOpenFile(dcb) != 0) rc = DBE_MEMO_OPEN_FAILED;
  if (dcb->header.updateFlags & (DATA_UPDATE_UNFINISHED | DATA_MEMO_UPDATE_UNFINISHED)) {
    rc = DBE_UNFINISHED_UPDATE;
  }
  // Every open judges the count. A disagreement seen while another handle
  // holds an exclusive lock may be that writer's appends in progress (it
  // flushes the header before it releases its lock): the first lock of this
  // block judges it then. Otherwise a writer died between its appends and
  // their header flush, and this block must not write until a repair.
  if (JudgeCount(dcb, file_length) != 0 &&
      (DeniesOtherWriters(dcb->openMode) || JudgeCountBesideWriters(dcb) != 0)) {
    rc = DBE_UNFINISHED_UPDATE;
  }
  return rc;
}

Rc RecheckRecordCount(DataControlBlock* dcb) {
  uint32_t length = 0;
  const Rc rc = LengthFile(dcb->handle, &length, dcb->fileOptions);
  if (rc != 0) {
    dcb->kind &= ~kDataCountMismatch;
    return rc;
  }
  return JudgeCount(dcb, length);
}

Rc MeasureRecords(const DataControlBlock* dcb, RecordsPresent* out) {
  const DataHeader& header = dcb->header;
  if (header.recordLength == 0) return DBE_BAD_RECORD_LENGTH;
  KES_RETURN_IF_ERROR(LengthFile(dcb->handle, &out->size, dcb->fileOptions));
  const uint32_t header_length = header.headerLength;
  const uint32_t data_bytes = out->size > header_length ? out->size - header_length : 0;
  out->whole = data_bytes / header.recordLength;
  out->rest = data_bytes % header.recordLength;
  out->partial = out->rest;
  if (out->rest > 0) {
    uint8_t last = 0;
    KES_RETURN_IF_ERROR(ReadDataDirect(dcb, out->size - 1, &last, 1));
    if (last == DATA_END_OF_FILE) out->partial -= 1;
  }
  return 0;
}

Rc MendRecordCount(DataControlBlock* dcb) {
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  RecordsPresent present{};
  KES_RETURN_IF_ERROR(MeasureRecords(dcb, &present));
  dcb->header.recordCount = present.whole;
  dcb->header.updateFlags &= static_cast<uint8_t>(~DATA_UPDATE_UNFINISHED);
  KES_RETURN_IF_ERROR(RecheckRecordCount(dcb));
  dcb->flags |= DATA_HEADER_DIRTY;
  return DataFlushHeader(dcb);
}

Rc DataFlushHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->handle == 0) return DBE_BAD_HANDLE;
  // Even with nothing to write: the caller must learn that the file waits
  // for a repair.
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
  if ((dcb->flags & DATA_HEADER_DIRTY) == 0) return 0;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  FileOptions* options = dcb->fileOptions;
  DataHeader& header = dcb->header;
  uint32_t end = 0;
  if (!RecordStart(header, header.recordCount, &end) || end == UINT32_MAX) return DBE_SIZE_LIMIT;

  const uint8_t saved_update_flags = header.updateFlags;
  Rc memo_rc = 0;
  if (dcb->memoHandle != 0 && (dcb->memoFlags & MEMO_HEADER_DIRTY)) memo_rc = MemoFlushHeader(dcb);
  KES_RETURN_IF_ERROR(StampDate(&header));

  // Keep the header that is on disk, so that a write that fails half way
  // can be undone and the file keeps a whole header.
  DataHeader on_disk{};
  KES_RETURN_IF_ERROR(ReadDataDirect(dcb, 0, &on_disk, sizeof on_disk));
  // Records the new count takes in reach the disk before it does: a power
  // cut may write a file's pages in any order, and a count that landed
  // before its records would count a hole.
  if (header.recordCount > on_disk.recordCount) {
    KES_RETURN_IF_ERROR(UpdateDirEntry(dcb->handle, options));
  }
  header.updateFlags &= static_cast<uint8_t>(~DATA_UPDATE_UNFINISHED);
  Rc rc = WriteData(dcb, 0, &header, sizeof header);
  if (rc != 0) {
    header.updateFlags = static_cast<uint8_t>((header.updateFlags & ~DATA_UPDATE_UNFINISHED) |
                                              (saved_update_flags & DATA_UPDATE_UNFINISHED));
    (void)WriteData(dcb, 0, &on_disk, sizeof on_disk);
    return rc;
  }
  const uint8_t eof = DATA_END_OF_FILE;
  KES_RETURN_IF_ERROR(WriteData(dcb, end, &eof, 1));
  KES_RETURN_IF_ERROR(SetDataSize(dcb, end + 1));
  KES_RETURN_IF_ERROR(UpdateDirEntry(dcb->handle, options));
  dcb->flags &= ~DATA_HEADER_DIRTY;
  return memo_rc;
}

Rc DataReadHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->handle == 0) return DBE_NOT_OPEN;
  if ((dcb->kind & 1) == 0) return DBE_NOT_DATA_BLOCK;
  if (dcb->flags & DATA_HEADER_DIRTY) return DBE_HEADER_UNFLUSHED;
  // Read aside: a short read must not leave half a header in the image, and
  // a header whose record shape changed under the open descriptors cannot
  // be taken (the field offsets and the callers' buffers follow the old one).
  DataHeader fresh{};
  KES_RETURN_IF_ERROR(ReadDataDirect(dcb, 0, &fresh, sizeof fresh));
  // The image is clean, so it is what this handle last read or wrote: a
  // header that differs means the file changed behind the cached pages.
  if (std::memcmp(&fresh, &dcb->header, sizeof fresh) != 0) DropRecordCache(dcb);
  NoteDataHeaderRead(dcb);
  if (fresh.headerLength != dcb->header.headerLength) return DBE_BAD_FIELD_COUNT;
  if (fresh.recordLength != dcb->header.recordLength) return DBE_BAD_RECORD_LENGTH;
  dcb->header = fresh;
  Rc rc = 0;
  if (dcb->memoHandle != 0) rc = MemoReadHeader(dcb);
  if (dcb->header.updateFlags & (DATA_UPDATE_UNFINISHED | DATA_MEMO_UPDATE_UNFINISHED)) {
    rc = DBE_UNFINISHED_UPDATE;
  }
  if (const Rc count_rc = RecheckRecordCount(dcb); count_rc != 0) rc = count_rc;
  return rc;
}

Rc DataCloseFile(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  // A count that disagrees with the file is not written back: the header on
  // disk stays as it was, and the close reports why.
  const Rc untrusted = RefuseUntrustedCount(dcb);
  if (untrusted == 0 && (dcb->flags & DATA_HEADER_DIRTY)) {
    KES_RETURN_IF_ERROR(DataFlushHeader(dcb));
  }
  DetachRecordCache(dcb);
  KES_RETURN_IF_ERROR(CloseFile(&dcb->handle, dcb->fileOptions));
  dcb->kind &= ~kDataCountMismatch;
  if (dcb->memoHandle != 0) KES_RETURN_IF_ERROR(MemoCloseFile(dcb));
  return untrusted;
}

Rc DataCopyHeader(DataControlBlock* dcb, const char* new_file_name) {
  if (dcb == nullptr || new_file_name == nullptr) return DBE_NULL_POINTER;
  if (dcb->handle == 0) return DBE_NOT_OPEN;
  // The copy keeps what decides how its bytes read: the code page its text
  // is in (the language driver byte) and, with a memo file, the block size.
  uint32_t version_and_block_size = dcb->header.version;
  if (dcb->memoHandle != 0 && dcb->memoHeader.memoBlockSize <= UINT16_MAX) {
    version_and_block_size |= dcb->memoHeader.memoBlockSize << 16;
  }
  return CreateDataFile(version_and_block_size, dcb->fieldCount, dcb->fields, new_file_name,
                        dcb->memoryClass, dcb->fileOptions,
                        HeaderBytes(dcb)[KES_LANGUAGE_BYTE_OFFSET]);
}

Rc DataZapHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
  dcb->header.recordCount = 0;
  dcb->flags |= DATA_HEADER_DIRTY;
  KES_RETURN_IF_ERROR(DataFlushHeader(dcb));
  if (dcb->memoHandle == 0) return 0;
  // Until the memo file is cut its values stay where the chain says they
  // are (no record names them any more); only a cut file gets a new head.
  KES_RETURN_IF_ERROR(SetFileSize(dcb->memoHandle, MemoFirstBlockOffset(dcb), dcb->fileOptions));
  dcb->memoHeader.memoNextBlock = 1;
  Rc head_rc = WriteAt(dcb->memoHandle, 0, &dcb->memoHeader.memoNextBlock,
                       sizeof dcb->memoHeader.memoNextBlock, dcb->fileOptions);
  // The emptied memo file's chain head must still reach the disk: the next
  // memo header flush (or the close) writes it.
  if (head_rc != 0) dcb->memoFlags |= MEMO_HEADER_DIRTY;
  return head_rc;
}

}  // namespace kes

extern "C" {

uint32_t KesDataCreateFile(uint32_t versionAndBlockSize, uint32_t fieldCount,
                           FieldDescriptor* fields, const char* fileName, uint32_t memoryClass,
                           FileOptions* options) noexcept {
  return kes::Guarded<kes::DataCreateFile>(versionAndBlockSize, fieldCount, fields, fileName,
                                           memoryClass, options);
}
uint32_t KesDataOpenFile(DataControlBlock* dcb, uint32_t openFlags) noexcept {
  return kes::Guarded<kes::DataOpenFile>(dcb, openFlags);
}
uint32_t KesDataCloseFile(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::DataCloseFile>(dcb);
}
uint32_t KesDataFlushHeader(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::DataFlushHeader>(dcb);
}
uint32_t KesDataReadHeader(DataControlBlock* dcb) noexcept {
  return kes::Guard([&]() -> uint32_t {
    const uint32_t rc = kes::DataReadHeader(dcb);
    // Read without a lock of this block's own, the count may be a live
    // writer's appends in progress, as at the open.
    if (rc == DBE_UNFINISHED_UPDATE && (dcb->kind & kes::kDataCountMismatch) != 0 &&
        dcb->fileLockCount == 0 && dcb->headerLockCount == 0 &&
        !kes::DeniesOtherWriters(dcb->openMode) &&
        (dcb->header.updateFlags & (DATA_UPDATE_UNFINISHED | DATA_MEMO_UPDATE_UNFINISHED)) == 0) {
      return kes::JudgeCountBesideWriters(dcb);
    }
    return rc;
  });
}
uint32_t KesDataCopyHeader(DataControlBlock* dcb, const char* newFileName) noexcept {
  return kes::Guarded<kes::DataCopyHeader>(dcb, newFileName);
}
uint32_t KesDataZapHeader(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::DataZapHeader>(dcb);
}

}  // extern "C"
