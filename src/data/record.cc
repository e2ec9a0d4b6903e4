// Record access by record number: add a record after the last one, read,
// rewrite, set the deletion mark, and withdraw the last record again. The
// record count lives in the header image, which these operations change and
// mark dirty; data_file.cc's flush writes it.
//
// Usable limit: when lockOffset L is not 0, a record must start below
// U = L (or L / 2 with DATA_HALF_LOCK_OFFSET) minus VAR_SIZE_RESERVE, so that
// the top of the lockable range stays free for the locks. A setting where
// the reserve is not below that bound leaves no room for any record.
//
// The record hook sees the caller's buffer before each write (events 2 and
// 4, which can refuse it), after each write (3 and 5) and after each read
// (1), and may change its bytes.
#include "data/record.h"

#include "data/data_file.h"
#include "data/data_format.h"
#include "frame/vars.h"
#include "os/services.h"

namespace kes {
namespace {

// DBE_SIZE_LIMIT when a record starting at `offset` lies at or beyond the
// usable limit.
Rc CheckUsableLimit(const DataControlBlock* dcb, uint32_t offset) {
  uint32_t bound = dcb->lockOffset;
  if (bound == 0) return 0;
  if (dcb->flags & DATA_HALF_LOCK_OFFSET) bound /= 2;
  const uint32_t reserve = Var(VAR_SIZE_RESERVE);
  if (bound <= reserve || offset >= bound - reserve) return DBE_SIZE_LIMIT;
  return 0;
}

// The offset of an existing record (get, update, mark).
Rc RecordOffset(const DataControlBlock* dcb, uint32_t record_number, uint32_t* offset) {
  if (record_number == 0 || record_number > dcb->header.recordCount) {
    return DBE_BAD_RECORD_NUMBER;
  }
  if (dcb->header.recordLength == 0) return DBE_BAD_RECORD_LENGTH;
  if (!RecordStart(dcb->header, record_number - 1, offset)) return DBE_SIZE_LIMIT;
  return CheckUsableLimit(dcb, *offset);
}

}  // namespace

Rc AddRecord(DataControlBlock* dcb, void* record, uint32_t* record_number) {
  if (dcb == nullptr || record == nullptr || record_number == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  DataHeader& header = dcb->header;
  if (header.recordLength == 0) return DBE_BAD_RECORD_LENGTH;
  if (header.recordCount == UINT32_MAX) return DBE_BAD_RECORD_NUMBER;
  // The record and the end-of-file byte after it must stay addressable.
  uint32_t offset = 0;
  if (!RecordStart(header, header.recordCount, &offset) ||
      uint64_t{offset} + header.recordLength >= UINT32_MAX) {
    return DBE_SIZE_LIMIT;
  }
  KES_RETURN_IF_ERROR(CheckUsableLimit(dcb, offset));
  RecordHook hook = dcb->recordHook;
  if (hook != nullptr) KES_RETURN_IF_ERROR(hook(RECORD_EVENT_BEFORE_ADD, dcb, record, 0));
  Rc rc = WriteAt(dcb->handle, offset, record, header.recordLength, dcb->fileOptions);
  if (rc == 0) {
    header.recordCount += 1;
    *record_number = header.recordCount;
    dcb->flags |= DATA_HEADER_DIRTY;
  } else {
    // A record written in part would stay behind the last one as a partial
    // record: the file ends again where it ended, with its end-of-file byte.
    const uint8_t eof = DATA_END_OF_FILE;
    (void)WriteAt(dcb->handle, offset, &eof, 1, dcb->fileOptions);
    (void)SetFileSize(dcb->handle, offset + 1, dcb->fileOptions);
  }
  Rc after = hook != nullptr ? hook(RECORD_EVENT_AFTER_ADD, dcb, record, 0) : 0;
  return rc != 0 ? rc : after;
}

Rc GetRecord(DataControlBlock* dcb, uint32_t record_number, void* record) {
  if (dcb == nullptr || record == nullptr) return DBE_NULL_POINTER;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  KES_RETURN_IF_ERROR(
      ReadAt(dcb->handle, offset, record, dcb->header.recordLength, dcb->fileOptions));
  if (dcb->recordHook != nullptr) {
    return dcb->recordHook(RECORD_EVENT_READ, dcb, record, record_number);
  }
  return 0;
}

Rc UpdateRecord(DataControlBlock* dcb, uint32_t record_number, void* record) {
  if (dcb == nullptr || record == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  RecordHook hook = dcb->recordHook;
  if (hook != nullptr) {
    KES_RETURN_IF_ERROR(hook(RECORD_EVENT_BEFORE_UPDATE, dcb, record, record_number));
  }
  Rc rc = WriteAt(dcb->handle, offset, record, dcb->header.recordLength, dcb->fileOptions);
  if (rc == 0) dcb->flags |= DATA_HEADER_DIRTY;
  Rc after = hook != nullptr ? hook(RECORD_EVENT_AFTER_UPDATE, dcb, record, record_number) : 0;
  return rc != 0 ? rc : after;
}

Rc MarkRecord(DataControlBlock* dcb, uint32_t record_number, uint32_t mark) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  const uint8_t byte = static_cast<uint8_t>(mark & 0xFF);
  return WriteAt(dcb->handle, offset, &byte, 1, dcb->fileOptions);
}

Rc DebumpRecord(DataControlBlock* dcb, uint32_t record_number) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  // Refused before the image changes: a read-only file could not take the
  // final flush, and record 0 of an empty file must not wrap the count.
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  if (record_number == 0) return DBE_BAD_RECORD_NUMBER;
  KES_RETURN_IF_ERROR(DataFlushHeader(dcb));
  KES_RETURN_IF_ERROR(DataReadHeader(dcb));
  if (record_number != dcb->header.recordCount) return DBE_BAD_RECORD_NUMBER;
  dcb->header.recordCount -= 1;
  dcb->flags |= DATA_HEADER_DIRTY;
  return DataFlushHeader(dcb);
}

}  // namespace kes

extern "C" {

uint32_t KesDataAddRecord(DataControlBlock* dcb, void* record, uint32_t* recordNumber) noexcept {
  return kes::AddRecord(dcb, record, recordNumber);
}
uint32_t KesDataGetRecord(DataControlBlock* dcb, uint32_t recordNumber, void* record) noexcept {
  return kes::GetRecord(dcb, recordNumber, record);
}
uint32_t KesDataUpdateRecord(DataControlBlock* dcb, uint32_t recordNumber, void* record) noexcept {
  return kes::UpdateRecord(dcb, recordNumber, record);
}
uint32_t KesDataMarkRecord(DataControlBlock* dcb, uint32_t recordNumber, uint32_t mark) noexcept {
  return kes::MarkRecord(dcb, recordNumber, mark);
}
uint32_t KesDataDebumpRecord(DataControlBlock* dcb, uint32_t recordNumber) noexcept {
  return kes::DebumpRecord(dcb, recordNumber);
}

}  // extern "C"
