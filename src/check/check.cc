// The pieces every check and repair shares (the reporter, control blocks
// that close themselves, batched record reads) and the exported KesCheck*
// and KesRepair* shells.
#include "check/check.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "data/data_file.h"
#include "data/data_format.h"
#include "data/record_cache.h"
#include "frame/guard.h"
#include "index/index_ops.h"
#include "index/ix4_node.h"
#include "os/services.h"

namespace kes {
namespace {

// Room for every field a 16-bit header length can declare.
constexpr uint32_t kMaxDeclarableFields = (UINT16_MAX - 33) / kDescriptorSize;

}  // namespace

// The count rises before the early return, so problems are still counted when there is no hook, or
// after the hook has asked to stop. The first nonzero hook result sticks: later calls return it
// without calling the hook again.
uint32_t Reporter::Report(uint32_t kind, Rc code, const char* file, uint32_t where,
                          uint32_t location, const char* format, ...) {
  ++count_;
  if (hook_ == nullptr || stopped_ != kOk) return stopped_;
  // Longer text is cut to 511 characters and the terminator. The problem handed to the hook points
  // into this stack buffer, so a hook that keeps the message must copy it.
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const KesCheckProblem problem{kind, code, file, where, location, message};
  stopped_ = hook_(context_, &problem);
  return stopped_;
}

// Uses CloseFile rather than DataCloseFile, so a changed header is dropped instead of written. The
// record cache is detached while the block and its handle still exist, and the memo handle is
// tested on its own.
OpenData::~OpenData() {
  if (dcb_ == nullptr) return;
  if (dcb_->handle != 0) {
    DetachRecordCache(dcb_);
    (void)CloseFile(&dcb_->handle, dcb_->fileOptions);
  }
  if (dcb_->memoHandle != 0) (void)CloseFile(&dcb_->memoHandle, dcb_->fileOptions);
  (void)MemFree(dcb_->memoryClass, dcb_);
}

// Opens the file twice: briefly to learn the header length, then through the data layer with a
// block of the right size. The block keeps `options` for the destructor's closes, so they must
// outlive this object.
Rc OpenData::Open(const char* name, uint32_t open_mode, uint32_t open_flags, FileOptions* options) {
  // The open reads exactly the descriptors the block has room for, so the
  // room is what the header declares (a header that declares nothing
  // sensible is refused by the open itself).
  DataHeader header{};
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(name, open_mode, &handle, options));
  // The read's result is held back until the handle is closed, so a failed read leaks nothing.
  Rc read_rc = ReadAt(handle, 0, &header, sizeof header, options);
  (void)CloseFile(&handle, options);
  KES_RETURN_IF_ERROR(read_rc);
  // A header length of 97 gives (97 - 33) / 32 = 2 fields, and 40 gives 0, which the next line
  // raises to 1. A Visual FoxPro backlink area is counted as well, which only makes the block
  // roomier.
  uint32_t fields = header.headerLength > 33 ? (header.headerLength - 33u) / kDescriptorSize : 1;
  if (fields == 0 || fields > kMaxDeclarableFields) fields = 1;
  Rc rc = kOk;
  void* block = MemAlloc(0, static_cast<uint32_t>(KES_DCB_SIZE(fields)), &rc, 1);
  if (block == nullptr) return rc != kOk ? rc : Rc{KES_ERROR_NOT_ENOUGH_MEMORY};
  dcb_ = static_cast<DataControlBlock*>(block);
  dcb_->openMode = open_mode;
  dcb_->fieldCount = fields;
  dcb_->fileName = name;
  dcb_->fileOptions = options;
  rc = DataOpenFile(dcb_, open_flags);
  // The handle, not the code, tells whether the open failed. With a nonzero handle, rc may still
  // carry a finding such as DBE_UNFINISHED_UPDATE, and the caller can go on using the file.
  if (dcb_->handle == 0) return rc != kOk ? rc : Rc{DBE_NOT_OPEN};
  return rc;
}

// Does nothing when no file is open. The control block stays allocated until the destructor, so
// get() still answers it afterwards.
Rc OpenData::Close() {
  if (dcb_ == nullptr || dcb_->handle == 0) return kOk;
  return DataCloseFile(dcb_);
}

// The work node is a separate allocation whose pointer lives in the control block, so it has to be
// freed before the block.
OpenIndex::~OpenIndex() {
  if (icb_ == nullptr) return;
  if (icb_->handle != 0) (void)CloseFile(&icb_->handle, icb_->fileOptions);
  if (icb_->workNode != nullptr) (void)MemFree(icb_->memoryClass, icb_->workNode);
  (void)MemFree(icb_->memoryClass, icb_);
}

Rc OpenIndex::Open(const char* name, DataControlBlock* data, uint32_t open_mode,
                   FileOptions* options) {
  Ix4Header info{};
  KES_RETURN_IF_ERROR(Ix4InfoFile(name, open_mode, &info, options));
  // Signature and node size are checked before the node size is used to compute an allocation. On
  // either refusal icb_ stays null and get() answers null.
  if (info.signature != IX4_SIGNATURE) return DBE_BAD_SIGNATURE;
  if (!IsValidNodeSize(info.nodeSize)) return DBE_BAD_NODE_SIZE;
  Rc rc = kOk;
  void* block = MemAlloc(0, static_cast<uint32_t>(KES_ICB_SIZE(info.nodeSize)), &rc, 1);
  if (block == nullptr) return rc != kOk ? rc : Rc{KES_ERROR_NOT_ENOUGH_MEMORY};
  icb_ = static_cast<IndexControlBlock*>(block);
  icb_->dataFile = data;
  icb_->fileName = name;
  icb_->openMode = open_mode;
  icb_->fileOptions = options;
  icb_->header.nodeSize = info.nodeSize;
  // Checking only reads: an index the caller may only read is checked too.
  const bool read_only = (open_mode & KES_OPEN_ACCESS_MASK) == KES_OPEN_ACCESS_READ;
  // kCheckOpenMode asks for read access and so passes INDEX_READ_ONLY, while a read-write mode
  // passes 0.
  rc = Ix4OpenFile(icb_, read_only ? INDEX_READ_ONLY : 0);
  if (icb_->handle == 0) return rc != kOk ? rc : Rc{DBE_NOT_OPEN};
  return rc;
}

Rc OpenIndex::Close() {
  if (icb_ == nullptr || icb_->handle == 0) return kOk;
  return Ix4CloseFile(icb_);
}

namespace {

// Records read in one transfer of a scan: about this many bytes.
constexpr uint32_t kBatchBytes = 1u << 16;

// Reads `count` records from the one at index `first` (0 for record 1) into
// `buffer` in one read.
Rc ReadRecordBatch(uint32_t handle, const DataHeader& header, uint32_t first, uint32_t count,
                   uint8_t* buffer, FileOptions* options) {
  uint32_t offset = 0;
  // File offsets here are 32 bits wide, so a record whose start cannot be expressed ends the read
  // with DBE_SIZE_LIMIT. The byte count is multiplied in 64 bits for the same reason.
  if (!RecordStart(header, first, &offset)) return DBE_SIZE_LIMIT;
  const uint64_t bytes = uint64_t{count} * header.recordLength;
  if (bytes > UINT32_MAX) return DBE_SIZE_LIMIT;
  return ReadAt(handle, offset, buffer, static_cast<uint32_t>(bytes), options);
}

}  // namespace

// header.recordLength must not be 0, because it is the divisor below; DataCheck gets here only
// after CheckFields has ruled that out. With `records` 0 nothing is read and the result is kOk.
Rc ScanRecords(uint32_t handle, const DataHeader& header, uint32_t records, FileOptions* options,
               const RecordVisitor& visit) {
  const uint32_t record_length = header.recordLength;
  // Records of 100 bytes go 655 to a batch (65500 bytes). A record longer than kBatchBytes would
  // give 0, so it is read alone.
  const uint32_t per_batch = kBatchBytes / record_length > 0 ? kBatchBytes / record_length : 1;
  std::vector<uint8_t> batch;
  try {
    batch.resize(static_cast<size_t>(per_batch) * record_length);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  for (uint32_t first = 0; first < records; first += per_batch) {
    // The last batch is cut to what remains: 1500 records at 655 a batch are read as 655, 655 and
    // 190.
    const uint32_t n = records - first < per_batch ? records - first : per_batch;
    KES_RETURN_IF_ERROR(ReadRecordBatch(handle, header, first, n, batch.data(), options));
    for (uint32_t i = 0; i < n; ++i) {
      bool stop = false;
      KES_RETURN_IF_ERROR(
          visit(first + i + 1, batch.data() + static_cast<size_t>(i) * record_length, &stop));
      if (stop) return kOk;
    }
  }
  return kOk;
}

Rc ScanRecords(DataControlBlock* dcb, uint32_t records, const RecordVisitor& visit) {
  return ScanRecords(dcb->handle, dcb->header, records, dcb->fileOptions, visit);
}

// Takes the smaller of two counts, so that a scan never runs past the end of the file. With a
// header of 97 bytes, records of 20 and a size of 1000, 45 whole records fit: a header count of 50
// answers 45, a count of 40 answers 40.
Rc CountedRecordsPresent(DataControlBlock* dcb, uint32_t* records) {
  uint32_t size = 0;
  KES_RETURN_IF_ERROR(LengthFile(dcb->handle, &size, dcb->fileOptions));
  const uint32_t header_length = dcb->header.headerLength;
  // Without this comparison a file shorter than its header would wrap the unsigned subtraction
  // into a huge count.
  const uint32_t whole =
      size > header_length ? (size - header_length) / dcb->header.recordLength : 0;
  *records = dcb->header.recordCount < whole ? dcb->header.recordCount : whole;
  return kOk;
}

// The body of the three check exports: runs `check` with a reporter over
// the caller's hook; the run's own failure or the one that stopped it
// comes first, then the summary of the problems found.
template <class F>
uint32_t RunCheck(const char* name, KesCheckHook hook, void* context, uint32_t* problemCount,
                  F&& check) noexcept {
  return Guard([&]() -> uint32_t {
    if (name == nullptr) return DBE_NULL_POINTER;
    Reporter r(hook, context);
    const Rc rc = check(&r);
    // Written before the result is chosen, so the caller gets the count even when the check failed
    // or was stopped. It is left untouched when the name is null.
    if (problemCount != nullptr) *problemCount = r.count();
    if (r.stopped() != kOk) return r.stopped();
    return rc != kOk ? rc : r.Summary();
  });
}

}  // namespace kes

extern "C" {

uint32_t KesCheckDataFile(const char* dataFileName, KesCheckHook hook, void* context,
                          uint32_t* problemCount, FileOptions* options) noexcept {
  return kes::RunCheck(dataFileName, hook, context, problemCount, [&](kes::Reporter* r) {
    return kes::CheckDataFile(dataFileName, r, options);
  });
}

uint32_t KesCheckMemoFile(const char* dataFileName, KesCheckHook hook, void* context,
                          uint32_t* problemCount, FileOptions* options) noexcept {
  return kes::RunCheck(dataFileName, hook, context, problemCount, [&](kes::Reporter* r) {
    return kes::CheckMemoFile(dataFileName, r, options);
  });
}

uint32_t KesCheckIx4File(const char* dataFileName, const char* indexFileName, uint32_t recordFilter,
                         KesCheckHook hook, void* context, uint32_t* problemCount,
                         FileOptions* options) noexcept {
  // Only the index name is required. A null data file name is passed on, and CheckIx4File then
  // verifies the tree without comparing keys to records.
  return kes::RunCheck(indexFileName, hook, context, problemCount, [&](kes::Reporter* r) {
    return kes::CheckIx4File(dataFileName, indexFileName, recordFilter, r, options);
  });
}

// Unlike the checks, a repair does not turn reports into DBE_CHECK_FAILED: the repair's own code
// is returned, and the number of reports goes to changeCount, also on failure.
uint32_t KesRepairDataFile(const char* dataFileName, KesCheckHook hook, void* context,
                           uint32_t* changeCount, FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (dataFileName == nullptr) return DBE_NULL_POINTER;
    kes::Reporter r(hook, context);
    kes::Rc rc = kes::RepairDataFile(dataFileName, &r, options);
    if (changeCount != nullptr) *changeCount = r.count();
    return rc;
  });
}

// Both names are required here, unlike in KesCheckIx4File. The number of reports is not handed
// back, so a caller who wants it must count the hook's calls.
uint32_t KesRepairIx4File(const char* dataFileName, const char* indexFileName,
                          uint32_t recordFilter, uint32_t fillPercent, ProgressHook progress,
                          KesCheckHook hook, void* context, FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (dataFileName == nullptr || indexFileName == nullptr) return DBE_NULL_POINTER;
    kes::Reporter r(hook, context);
    return kes::RepairIx4File(dataFileName, indexFileName, recordFilter, fillPercent, progress, &r,
                              options);
  });
}

}  // extern "C"
