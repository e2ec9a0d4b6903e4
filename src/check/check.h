// The checks and repairs behind KesCheck* and KesRepair*: the top layer of
// the engine, which may use every layer below it.
//
// A check opens its files by name, reads them with its own buffers and
// reports each problem through the caller's KesCheckHook as it finds it; it
// never writes (an index is closed without KesIx4CloseFile's header
// write-back). The repairs change files only through the layers below:
// the data file's header flush, the index rebuild.
//
//   check_data.cc   header, field layout, record count, end-of-file byte
//   check_memo.cc   memo header, free chain, every referenced value
//   check_index.cc  the tree verifier, then key-per-record against the data
//   repair.cc       record count from the records present; index rebuild
#ifndef KESDB_SRC_CHECK_CHECK_H_
#define KESDB_SRC_CHECK_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Counts and forwards problems to the caller's hook; remembers a nonzero
// hook result, which ends the check with that code.
class Reporter {
 public:
  Reporter(KesCheckHook hook, void* context) : hook_(hook), context_(context) {}

  // Formats and reports one problem; returns the hook's result, which the
  // reporter also remembers (see stopped()), so callers may ignore it.
  uint32_t Report(uint32_t kind, Rc code, const char* file, uint32_t where, uint32_t location,
                  const char* format, ...) __attribute__((format(printf, 7, 8)));

  uint32_t count() const { return count_; }
  Rc stopped() const { return stopped_; }
  // The check's result once it ran to the end.
  Rc Summary() const { return count_ == 0 ? kOk : Rc{DBE_CHECK_FAILED}; }

 private:
  KesCheckHook hook_;
  void* context_;
  uint32_t count_ = 0;
  Rc stopped_ = kOk;
};

// A data control block with room for every field a header may declare,
// closed (without writing) when it goes out of scope.
class OpenData {
 public:
  OpenData() = default;
  ~OpenData();
  OpenData(const OpenData&) = delete;
  OpenData& operator=(const OpenData&) = delete;

  // Opens `name` with `open_mode` and `open_flags`. DBE_UNFINISHED_UPDATE
  // leaves the file open (it is a finding, not a failure); so does
  // DBE_MEMO_OPEN_FAILED, with no memo file.
  Rc Open(const char* name, uint32_t open_mode, uint32_t open_flags, FileOptions* options);
  // Closes through the data layer (flushing a dirty header).
  Rc Close();
  DataControlBlock* get() const { return dcb_; }

 private:
  DataControlBlock* dcb_ = nullptr;
};

// An index control block for an existing index; closed without a header
// write-back when it goes out of scope.
class OpenIndex {
 public:
  OpenIndex() = default;
  ~OpenIndex();
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;

  // Reads the node size with the info block, then opens. As with data, a
  // DBE_UNFINISHED_UPDATE leaves the index open.
  Rc Open(const char* name, DataControlBlock* data, uint32_t open_mode, FileOptions* options);
  // Closes through the index layer (header write-back).
  Rc Close();
  IndexControlBlock* get() const { return icb_; }

 private:
  IndexControlBlock* icb_ = nullptr;
};

// Hands each of records 1..`records` of a data file (laid out as `header`,
// read through `handle`) to `visit(number, image, &stop)`, reading them in
// batches of about 64 KiB. An error from `visit` ends the scan with that
// code; `stop` set ends it with kOk (the caller's hook asked to stop).
using RecordVisitor = std::function<Rc(uint32_t number, uint8_t* image, bool* stop)>;
Rc ScanRecords(uint32_t handle, const DataHeader& header, uint32_t records, FileOptions* options,
               const RecordVisitor& visit);
// The same over an open data file.
Rc ScanRecords(DataControlBlock* dcb, uint32_t records, const RecordVisitor& visit);
// The records of an open data file that both its header counts and its
// length holds.
Rc CountedRecordsPresent(DataControlBlock* dcb, uint32_t* records);

Rc CheckDataFile(const char* name, Reporter* r, FileOptions* options);
Rc CheckMemoFile(const char* name, Reporter* r, FileOptions* options);
Rc CheckIx4File(const char* data_name, const char* index_name, uint32_t record_filter, Reporter* r,
                FileOptions* options);
Rc RepairDataFile(const char* name, Reporter* r, FileOptions* options);
Rc RepairIx4File(const char* data_name, const char* index_name, uint32_t record_filter,
                 uint32_t fill_percent, ProgressHook progress, Reporter* r, FileOptions* options);

// Open modes: checks read and keep writers out; repairs share the files
// with the programs that have them open and exclude them by locks.
inline constexpr uint32_t kCheckOpenMode = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_WRITE;
inline constexpr uint32_t kRepairOpenMode = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
inline constexpr uint32_t kRepairReadMode = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
// How long a repair waits for the locks of the programs using the files.
inline constexpr uint32_t kRepairLockTimeoutMs = 30000;

}  // namespace kes

#endif  // KESDB_SRC_CHECK_CHECK_H_
