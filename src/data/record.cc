// Record access by record number: add a record after the last one, read,
// rewrite, set the deletion mark, and withdraw the last record again. The
// record count lives in the header image, which these operations change and
// mark dirty; data_file.cc's flush writes it.
//
// Usable limit: a record must start below the usable limit below the lock
// area (frame/usable_limit.h), with the reserve VAR_SIZE_RESERVE.
//
// The record hook sees the caller's buffer before each write (events 2 and
// 4, which can refuse it), after each write (3 and 5) and after each read
// (1), and may change its bytes.
#include "data/record.h"

#include "data/data_file.h"
#include "data/data_format.h"
#include "data/record_cache.h"
#include "frame/guard.h"
#include "frame/usable_limit.h"
#include "frame/vars.h"
#include "os/services.h"

namespace kes {
namespace {

// DBE_SIZE_LIMIT when a record starting at `offset` lies at or beyond the
// usable limit below the lock area.
Rc CheckUsableLimit(const DataControlBlock* dcb, uint32_t offset) {
  const uint64_t limit = UsableLimit(dcb->lockOffset, (dcb->flags & DATA_HALF_LOCK_OFFSET) != 0,
                                     Var(VAR_SIZE_RESERVE));
  return offset >= limit ? DBE_SIZE_LIMIT : 0;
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
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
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
  Rc rc = WriteData(dcb, offset, record, header.recordLength);
  if (rc == 0) {
    header.recordCount += 1;
    *record_number = header.recordCount;
    dcb->flags |= DATA_HEADER_DIRTY;
  } else {
    // A record written in part would stay behind the last one as a partial
    // record: the file ends again where it ended, with its end-of-file byte.
    const uint8_t eof = DATA_END_OF_FILE;
    (void)WriteData(dcb, offset, &eof, 1);
    (void)SetDataSize(dcb, offset + 1);
  }
  Rc after = hook != nullptr ? hook(RECORD_EVENT_AFTER_ADD, dcb, record, 0) : 0;
  return rc != 0 ? rc : after;
}

Rc GetRecord(DataControlBlock* dcb, uint32_t record_number, void* record) {
  if (dcb == nullptr || record == nullptr) return DBE_NULL_POINTER;
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  KES_RETURN_IF_ERROR(ReadData(dcb, offset, record, dcb->header.recordLength));
  if (dcb->recordHook != nullptr) {
    return dcb->recordHook(RECORD_EVENT_READ, dcb, record, record_number);
  }
  return 0;
}

Rc ReadRecords(const DataControlBlock* dcb, uint32_t first, uint32_t count, void* buffer) {
  if (dcb == nullptr || buffer == nullptr) return DBE_NULL_POINTER;
  const DataHeader& header = dcb->header;
  if (first == 0 || count == 0 || first - 1 > header.recordCount - count ||
      count > header.recordCount) {
    return DBE_BAD_RECORD_NUMBER;
  }
  if (header.recordLength == 0) return DBE_BAD_RECORD_LENGTH;
  uint32_t offset = 0;
  const uint64_t bytes = uint64_t{count} * header.recordLength;
  if (!RecordStart(header, first - 1, &offset) || offset + bytes > kOffsetLimit) {
    return DBE_SIZE_LIMIT;
  }
  return ReadDataDirect(dcb, offset, buffer, static_cast<uint32_t>(bytes));
}

Rc UpdateRecord(DataControlBlock* dcb, uint32_t record_number, void* record) {
  if (dcb == nullptr || record == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  RecordHook hook = dcb->recordHook;
  if (hook != nullptr) {
    KES_RETURN_IF_ERROR(hook(RECORD_EVENT_BEFORE_UPDATE, dcb, record, record_number));
  }
  Rc rc = WriteData(dcb, offset, record, dcb->header.recordLength);
  if (rc == 0) dcb->flags |= DATA_HEADER_DIRTY;
  Rc after = hook != nullptr ? hook(RECORD_EVENT_AFTER_UPDATE, dcb, record, record_number) : 0;
  return rc != 0 ? rc : after;
}

Rc MarkRecord(DataControlBlock* dcb, uint32_t record_number, uint32_t mark) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
  uint32_t offset = 0;
  KES_RETURN_IF_ERROR(RecordOffset(dcb, record_number, &offset));
  const uint8_t byte = static_cast<uint8_t>(mark & 0xFF);
  return WriteData(dcb, offset, &byte, 1);
}

Rc DebumpRecord(DataControlBlock* dcb, uint32_t record_number) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  // Refused before the image changes: a read-only file could not take the
  // final flush, and record 0 of an empty file must not wrap the count.
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  if (record_number == 0) return DBE_BAD_RECORD_NUMBER;
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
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
  return kes::Guarded<kes::AddRecord>(dcb, record, recordNumber);
}
uint32_t KesDataGetRecord(DataControlBlock* dcb, uint32_t recordNumber, void* record) noexcept {
  return kes::Guarded<kes::GetRecord>(dcb, recordNumber, record);
}
uint32_t KesDataUpdateRecord(DataControlBlock* dcb, uint32_t recordNumber, void* record) noexcept {
  return kes::Guarded<kes::UpdateRecord>(dcb, recordNumber, record);
}
uint32_t KesDataMarkRecord(DataControlBlock* dcb, uint32_t recordNumber, uint32_t mark) noexcept {
  return kes::Guarded<kes::MarkRecord>(dcb, recordNumber, mark);
}
uint32_t KesDataDebumpRecord(DataControlBlock* dcb, uint32_t recordNumber) noexcept {
  return kes::Guarded<kes::DebumpRecord>(dcb, recordNumber);
}

}  // extern "C"
