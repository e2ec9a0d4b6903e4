// The file-level operations on a data file and its DataControlBlock: create,
// open, close, flush and reread the header, copy the structure, empty. The
// exported KesData* shells call these; so do the record operations
// (record.h) and the layers above (locking, sort and pack).
//
// Lifecycle: closed (handle 0) -> open (kind bit 0 set) -> clean or dirty
// (DATA_HEADER_DIRTY) -> flushed -> closed. Record operations change the
// header image and set the dirty bit; only a flush writes the header.
#ifndef KESDB_SRC_DATA_DATA_FILE_H_
#define KESDB_SRC_DATA_DATA_FILE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"
#include "memo/memo_file.h"

namespace kes {

Rc DataCreateFile(uint32_t version_and_block_size, uint32_t field_count, FieldDescriptor* fields,
                  const char* file_name, uint32_t memory_class, FileOptions* options);
Rc DataOpenFile(DataControlBlock* dcb, uint32_t open_flags);
Rc DataCloseFile(DataControlBlock* dcb);
// Writes a dirty header with today's date, then the end-of-file byte after
// the last record, and cuts the file right after it.
Rc DataFlushHeader(DataControlBlock* dcb);
// Replaces the header image with the file's (refused while dirty).
Rc DataReadHeader(DataControlBlock* dcb);
Rc DataCopyHeader(DataControlBlock* dcb, const char* new_file_name);
Rc DataZapHeader(DataControlBlock* dcb);

// The record count against the file's length. A data file holds the header,
// recordCount records, then at most a partial record and the end-of-file
// byte. Whole records beyond the count (appends whose header flush never
// happened), or a count that reaches past the file's end, mean the count
// cannot be trusted: adding would overwrite records, and a flush would cut
// them away. Every open and every header re-read compare the two and keep
// the verdict in kind bit kDataCountMismatch (memo_file.h, since the memo
// writes obey it too); while it is set, reads work but every write (add,
// rewrite, mark, withdraw, cut, flush, memo value) is refused with
// DBE_UNFINISHED_UPDATE, until the count is mended (MendRecordCount, here
// or in another process whose result a later re-read sees).
//
// An open that finds the disagreement while another handle holds an
// exclusive lock on the file takes it for that writer's change in progress
// and leaves the verdict to its own first lock.

// Compares the count with the file's length and sets or clears the bit;
// DBE_UNFINISHED_UPDATE when they disagree.
Rc RecheckRecordCount(DataControlBlock* dcb);

// What follows the header: `whole` records, then `rest` bytes (a partial
// record and/or the end-of-file byte; `partial` of them are not the
// end-of-file byte). `size` is the file's length.
struct RecordsPresent {
  uint32_t size;
  uint32_t whole;
  uint32_t rest;
  uint32_t partial;
};
Rc MeasureRecords(const DataControlBlock* dcb, RecordsPresent* out);

// Sets the count to the whole records present, clears the unfinished-update
// mark of the data file and writes the header, the end-of-file byte and the
// file's end (cutting a partial record). The caller excludes every other
// writer (an exclusive lock, or an open denying writes).
Rc MendRecordCount(DataControlBlock* dcb);

}  // namespace kes

#endif  // KESDB_SRC_DATA_DATA_FILE_H_
