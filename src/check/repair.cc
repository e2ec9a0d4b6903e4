// The repairs: a data file's record count taken from the records present,
// and an index rebuilt from its data file. Both report every change they
// make; neither guesses where the file does not say.
#include <string>

#include "check/check.h"
#include "data/data_file.h"
#include "data/data_format.h"
#include "index/index_ops.h"
#include "os/services.h"
#include "reindex/reindex.h"

namespace kes {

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
  uint32_t size = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->handle, &size, options));
  const uint32_t header_length = header.headerLength;
  const uint32_t record_length = header.recordLength;
  const uint32_t data_bytes = size > header_length ? size - header_length : 0;
  const uint32_t whole = data_bytes / record_length;
  const uint32_t rest = data_bytes % record_length;
  const uint32_t end = header_length + whole * record_length;
  bool change = false;

  if (rest > 0) {
    uint8_t last = 0;
    KES_RETURN_IF_ERROR(ReadAt(dcb->handle, size - 1, &last, 1, options));
    const uint32_t partial = last == DATA_END_OF_FILE ? rest - 1 : rest;
    if (partial > 0) {
      r->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_OFFSET, end,
                "cut off a partial record of %u bytes at offset %u after the last whole record",
                partial, end);
      change = true;
    }
  } else {
    r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, end,
              "wrote the end-of-file byte after the last record");
    change = true;
  }
  if (header.recordCount != whole) {
    r->Report(KES_CHECK_REPAIRED, 0, name, KES_AT_OFFSET, 4,
              "record count %u set to the %u whole records in the file", header.recordCount, whole);
    header.recordCount = whole;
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
  if (!change) return data.Close();
  // The count now matches the file; the data layer's verdict on it is taken
  // again so that the flush below is allowed.
  KES_RETURN_IF_ERROR(RecheckRecordCount(dcb));
  dcb->flags |= DATA_HEADER_DIRTY;
  KES_RETURN_IF_ERROR(DataFlushHeader(dcb));
  return data.Close();
}

Rc RepairIx4File(const char* data_name, const char* index_name, uint32_t record_filter,
                 uint32_t fill_percent, ProgressHook progress, Reporter* r, FileOptions* options) {
  OpenData data;
  Rc rc = data.Open(data_name, kCheckOpenMode, DATA_READ_ONLY, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE && rc != DBE_MEMO_OPEN_FAILED) return rc;
  OpenIndex index;
  rc = index.Open(index_name, data.get(), kRepairOpenMode, options);
  if (rc != kOk && rc != DBE_UNFINISHED_UPDATE) return rc;
  const bool was_unfinished = rc == DBE_UNFINISHED_UPDATE;
  IndexControlBlock* icb = index.get();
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
