// The lock operations of lock.h and their exports. One algorithm serves the
// three counted locks (whole index file, whole data file, data header); the
// file kinds differ only in what happens at the first lock and the last
// unlock, which live in one place each below.
#include "lock/lock.h"

#include <cstdint>
#include <new>
#include <string>

#include "data/data_file.h"
#include "frame/guard.h"
#include "frame/vars.h"
#include "index/access_list.h"
#include "index/index_ops.h"
#include "lock/lock_range.h"
#include "os/env.h"
#include "os/services.h"
#include "reindex/reindex.h"

namespace kes {
namespace {

// --- The first lock and the last unlock, per file kind ----------------------

// With VAR_AUTO_REPAIR, the first exclusive lock that finds a dead writer's
// mark rebuilds the index under that lock. The rebuild reads the data file
// by its header's count, so it runs only while this process holds that
// data file's lock (whole file or header) with a count that agrees with
// the file; otherwise the lock answers DBE_UNFINISHED_UPDATE as without
// the variable.
Rc RebuildUnderLock(IndexControlBlock* icb) {
  DataControlBlock* dcb = icb->dataFile;
  if (dcb == nullptr || dcb == KES_STANDALONE_INDEX || icb->fileName == nullptr) {
    return DBE_UNFINISHED_UPDATE;
  }
  if (dcb->fileLockCount == 0 && dcb->headerLockCount == 0) return DBE_UNFINISHED_UPDATE;
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(dcb));
  std::string work;
  try {
    work = std::string(icb->fileName) + ".tmp";
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  char key[IX4_MAX_KEY_LENGTH + 1] = {};
  uint32_t record = 0;
  const Rc rc = Reindex(icb, work.c_str(), 0, key, &record);
  if (rc != 0) {
    // Whatever the rebuild left is not a tree to write through.
    if ((icb->header.stateFlags & IX4_STATE_UNFINISHED) != 0) icb->kind |= kIndexUntrusted;
  }
  return rc;
}

//
// Between a control block's first lock and its last unlock no other process
// can change what the lock covers, so whatever the block caches of its file
// stays true for that long. These are the only places that begin and end
// such a span.

// The index file is ours: take the header as the file has it now (which
// also drops the B-tree position and the node buffer). Every writer clears
// its incomplete-update mark with the write-back before its last unlock, so
// a mark seen here was left by a writer that died inside its changes: the
// header lags the nodes and must not be trusted until the index is rebuilt.
// A reader may still read it (shared: 0, the block refusing writes); a
// writer is refused, or with VAR_AUTO_REPAIR rebuilds the index first.
Rc IndexOnFirstLock(IndexControlBlock* icb, uint32_t mode) {
  KES_RETURN_IF_ERROR(Ix4ReadHeader(icb));
  const Rc rc = JudgeIndexMark(icb, false);
  if (rc == 0) return 0;
  if ((mode & LOCK_SHARED) != 0) return 0;
  if (Var(VAR_AUTO_REPAIR) != 0 && RebuildUnderLock(icb) == 0) return 0;
  return Corrupt(rc);
}
// The index file goes back to the others: write a changed header.
Rc IndexOnLastUnlock(IndexControlBlock* icb) { return Ix4FlushHeader(icb); }
// The data file (or its header) is ours: take the header, and the memo
// file's, as the files have them now. A count that disagrees with the
// file's length is left by a writer that died between its appends and
// their header flush: readers go on, writers are refused (or, with
// VAR_AUTO_REPAIR, the count is mended from the records present).
Rc DataOnFirstLock(DataControlBlock* dcb, uint32_t mode) {
  Rc rc = DataReadHeader(dcb);
  if (rc != DBE_UNFINISHED_UPDATE) return rc;
  if ((mode & LOCK_SHARED) != 0) return 0;
  if (Var(VAR_AUTO_REPAIR) != 0 && RefuseUntrustedCount(dcb) != 0 &&
      (dcb->header.updateFlags & (DATA_UPDATE_UNFINISHED | DATA_MEMO_UPDATE_UNFINISHED)) == 0 &&
      MendRecordCount(dcb) == 0) {
    return 0;
  }
  return rc;
}
// The data file goes back to the others: write changed headers.
Rc DataOnLastUnlock(DataControlBlock* dcb) { return DataFlushHeader(dcb); }

// Going from exclusive to shared keeps the span open but lets other
// readers in: they must see our header.
Rc IndexWriteBack(IndexControlBlock* icb) { return Ix4FlushHeader(icb); }
Rc DataWriteBack(DataControlBlock* dcb) { return DataFlushHeader(dcb); }

// A block that holds a reader's lock on damaged files cannot become their
// writer by converting it.
Rc IndexRefusesWrites(IndexControlBlock* icb) { return RefuseUntrustedIndex(icb); }
Rc DataRefusesWrites(DataControlBlock* dcb) { return RefuseUntrustedCount(dcb); }

// --- Counted locks -------------------------------------------------------------

// One nesting lock of a control block and what its file kind does.
template <typename Block>
struct CountedLock {
  Block* block;
  uint32_t* count;
  uint32_t locked_bit;
  uint32_t shared_bit;
  LockRange range;
  Rc (*on_first_lock)(Block*, uint32_t mode);
  Rc (*on_last_unlock)(Block*);
  Rc (*write_back)(Block*);
  Rc (*refuses_writes)(Block*);
};

// System lock flags for a lock mode: shared becomes bit 1, convert bit 2
// (release and re-take the range in one step).
uint32_t SystemFlags(uint32_t mode) { return (mode & (LOCK_SHARED | LOCK_CONVERT)) * 2; }

template <typename Block>
Rc Take(const CountedLock<Block>& l, uint32_t mode, uint32_t timeout) {
  Block* b = l.block;
  const bool shared = (mode & LOCK_SHARED) != 0;
  const bool convert = (mode & LOCK_CONVERT) != 0;
  const bool held_shared = (b->flags & l.shared_bit) != 0;
  if (convert && shared == held_shared) return DBE_LOCK_MODE_SAME;
  // Converting a lock that is not held would take the range without a
  // count, and no unlock could ever release it.
  if (convert && *l.count == 0) return DBE_NOT_LOCKED;
  if (*l.count == 0 || convert) {
    if (b->handle == 0) return DBE_NOT_OPEN;
    if (convert && shared) KES_RETURN_IF_ERROR(l.write_back(b));
    if (convert && !shared) KES_RETURN_IF_ERROR(l.refuses_writes(b));
    // A first lock takes its turn behind writers already waiting; a change
    // of mode must not, since it waits while holding the range.
    const uint32_t queue = convert ? 0 : kLockQueued;
    KES_RETURN_IF_ERROR(LockFile(b->handle, SystemFlags(mode) | queue, l.range.offset,
                                 l.range.length, timeout, b->fileOptions));
    if (!convert) {
      const Rc rc = l.on_first_lock(b, mode);
      if (rc != 0) {
        (void)LockFile(b->handle, SystemFlags(mode) | KES_LOCKF_UNLOCK, l.range.offset,
                       l.range.length, 0, b->fileOptions);
        return rc;
      }
    }
  } else if (shared != held_shared) {
    return DBE_LOCK_MODE_CONFLICT;
  }
  b->flags |= l.locked_bit;
  if (shared) {
    b->flags |= l.shared_bit;
  } else {
    b->flags &= ~l.shared_bit;
  }
  if (!convert) ++*l.count;
  return 0;
}

template <typename Block>
Rc Release(const CountedLock<Block>& l) {
  Block* b = l.block;
  if (*l.count == 0) return DBE_NOT_LOCKED;
  if (--*l.count > 0) return 0;
  const bool shared = (b->flags & l.shared_bit) != 0;
  // A shared holder has nothing others may miss; its write-back failing
  // must not keep the range from the writers waiting for it.
  Rc rc = l.on_last_unlock(b);
  if (shared) rc = 0;
  if (rc == 0) {
    rc = LockFile(b->handle, KES_LOCKF_UNLOCK | (shared ? KES_LOCKF_SHARED : 0), l.range.offset,
                  l.range.length, 0, b->fileOptions);
  }
  if (rc != 0) {
    ++*l.count;
    return rc;
  }
  b->flags &= ~(l.locked_bit | l.shared_bit);
  return 0;
}

LockPlacement Placement(const IndexControlBlock* icb) {
  return {icb->lockOffset, (icb->flags & INDEX_HALF_LOCK_OFFSET) != 0};
}
LockPlacement Placement(const DataControlBlock* dcb) {
  return {dcb->lockOffset, (dcb->flags & DATA_HALF_LOCK_OFFSET) != 0};
}

CountedLock<IndexControlBlock> IndexFileLock(IndexControlBlock* icb) {
  return {icb,
          &icb->lockCount,
          INDEX_LOCKED,
          INDEX_LOCK_SHARED,
          WholeFileLockRange(Placement(icb)),
          IndexOnFirstLock,
          IndexOnLastUnlock,
          IndexWriteBack,
          IndexRefusesWrites};
}

CountedLock<DataControlBlock> DataFileLock(DataControlBlock* dcb) {
  return {dcb,
          &dcb->fileLockCount,
          DATA_FILE_LOCKED,
          DATA_FILE_SHARED,
          WholeFileLockRange(Placement(dcb)),
          DataOnFirstLock,
          DataOnLastUnlock,
          DataWriteBack,
          DataRefusesWrites};
}

CountedLock<DataControlBlock> DataHeaderLock(DataControlBlock* dcb) {
  return {dcb,
          &dcb->headerLockCount,
          DATA_HEADER_LOCKED,
          DATA_HEADER_SHARED,
          HeaderLockRange(Placement(dcb), dcb->header.headerLength),
          DataOnFirstLock,
          DataOnLastUnlock,
          DataWriteBack,
          DataRefusesWrites};
}

// --- Lock lists -------------------------------------------------------------------

bool IsDataBlock(const void* block) { return (*static_cast<const uint32_t*>(block) & 1) != 0; }

bool WithDataFile(const AccessPack* e) { return (e->packFlags & PACK_WITH_DATA_FILE) != 0; }

// The u32 values a lock list carries in pointer members.
uint32_t PackMode(const AccessPack* e) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->keyBuffer));
}
uint32_t PackFirstRecord(const AccessPack* e) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->recordBuffer));
}

// The checks every element passes before anything is locked.
Rc CheckElement(const AccessPack* e) {
  if (e->index == nullptr) return DBE_NULL_POINTER;
  if (IsDataBlock(e->index)) {
    if (static_cast<const DataControlBlock*>(e->index)->handle == 0) return DBE_NOT_OPEN;
    if (WithDataFile(e)) return DBE_NOT_DATA_BLOCK;
    return 0;
  }
  const auto* icb = static_cast<const IndexControlBlock*>(e->index);
  if (WithDataFile(e)) {
    if (icb->dataFile == nullptr) return DBE_NULL_POINTER;
    if (icb->dataFile == KES_STANDALONE_INDEX) return DBE_STANDALONE_INDEX;
    if (icb->dataFile->handle == 0) return DBE_NOT_OPEN;
  }
  if (icb->handle == 0) return DBE_NOT_OPEN;
  return 0;
}

// The data file an element's data part works on, or null when it has none.
DataControlBlock* ElementData(const AccessPack* e) {
  if (IsDataBlock(e->index)) return static_cast<DataControlBlock*>(e->index);
  if (WithDataFile(e)) return static_cast<IndexControlBlock*>(e->index)->dataFile;
  return nullptr;
}

IndexControlBlock* ElementIndex(const AccessPack* e) {
  if (IsDataBlock(e->index)) return nullptr;
  return static_cast<IndexControlBlock*>(e->index);
}

// The mode that converts a lock back to what it was before `mode`, a
// conversion, changed it.
uint32_t RevertMode(uint32_t mode) {
  return LOCK_CONVERT | ((mode & LOCK_SHARED) != 0 ? 0u : LOCK_SHARED);
}

// Locks (or unlocks) one element: its index file, then its data range or
// data file. A data lock that fails gives the element's index lock back.
Rc ActOnElement(AccessPack* e, bool unlock, uint32_t timeout) {
  const uint32_t mode = PackMode(e);
  IndexControlBlock* icb = ElementIndex(e);
  if (icb != nullptr) {
    KES_RETURN_IF_ERROR(unlock ? UnlockIx4File(icb) : LockIx4File(icb, mode, timeout));
    e->status |= PACK_INDEX_LOCKED;
  }
  DataControlBlock* dcb = ElementData(e);
  if (dcb == nullptr) return 0;
  const Rc rc = unlock ? UnlockDataRecord(dcb, PackFirstRecord(e), e->recordNumber)
                       : LockDataRecord(dcb, mode, PackFirstRecord(e), e->recordNumber, timeout);
  if (rc == 0) {
    e->status |= PACK_DATA_LOCKED;
  } else if (!unlock && icb != nullptr &&
             ((mode & LOCK_CONVERT) != 0 ? LockIx4File(icb, RevertMode(mode), 0)
                                         : UnlockIx4File(icb)) == 0) {
    e->status &= ~PACK_INDEX_LOCKED;
  }
  return rc;
}

// Gives back what a lock list took for one element, whatever its status
// says. An element that only converted locks the caller held already puts
// them back in the mode they were held in, and only the ones it converted:
// those locks are the caller's, not the list's.
void UndoElement(AccessPack* e) {
  const uint32_t mode = PackMode(e);
  const bool convert = (mode & LOCK_CONVERT) != 0;
  if (IndexControlBlock* icb = ElementIndex(e); icb != nullptr) {
    if (!convert
            ? UnlockIx4File(icb) == 0
            : (e->status & PACK_INDEX_LOCKED) != 0 && LockIx4File(icb, RevertMode(mode), 0) == 0) {
      e->status &= ~PACK_INDEX_LOCKED;
    }
  }
  DataControlBlock* dcb = ElementData(e);
  if (dcb == nullptr) return;
  if (!convert ? UnlockDataRecord(dcb, PackFirstRecord(e), e->recordNumber) == 0
               : (e->status & PACK_DATA_LOCKED) != 0 &&
                     LockDataRecord(dcb, RevertMode(mode), PackFirstRecord(e), e->recordNumber,
                                    0) == 0) {
    e->status &= ~PACK_DATA_LOCKED;
  }
}

Rc RunList(AccessPack* first, uint32_t* failing_position, uint32_t timeout, bool unlock) {
  if (first == nullptr || failing_position == nullptr) return DBE_NULL_POINTER;
  *failing_position = 0;
  // Nothing is locked until every element has passed.
  uint32_t count = 0;
  KES_RETURN_IF_ERROR(CheckList(first, &count, failing_position, CheckElement));
  // Action pass.
  AccessPack* e = first;
  uint32_t position = 1;
  Rc rc = 0;
  for (;; ++position, e = e->next) {
    rc = ActOnElement(e, unlock, timeout);
    if (rc == 0 && e->next == KES_LIST_END) rc = DBE_LIST_END_MARK;
    if (rc != 0 || position == count) break;
  }
  if (rc == 0) return 0;
  *failing_position = position;
  if (unlock) return rc;
  // Undo, last first: the element that completed before the end mark, and
  // every element before the failing one.
  for (AccessPack* u = rc == DBE_LIST_END_MARK ? e : e->prev; u != nullptr; u = u->prev) {
    UndoElement(u);
  }
  return rc;
}

}  // namespace

Rc LockIx4File(IndexControlBlock* icb, uint32_t mode, uint32_t timeout) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  if (icb->lockBlock != 0) return DBE_LOCK_BLOCKED;
  return Take(IndexFileLock(icb), mode, timeout);
}

Rc UnlockIx4File(IndexControlBlock* icb) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  return Release(IndexFileLock(icb));
}

Rc LockDataHeader(DataControlBlock* dcb, uint32_t mode, uint32_t timeout) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->fileLockCount != 0) return DBE_FILE_LOCKED;
  return Take(DataHeaderLock(dcb), mode, timeout);
}

Rc UnlockDataHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  return Release(DataHeaderLock(dcb));
}

Rc LockDataRecord(DataControlBlock* dcb, uint32_t mode, uint32_t first_record,
                  uint32_t record_count, uint32_t timeout) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (first_record == 0) {
    if (dcb->headerLockCount != 0) return DBE_LOCK_BLOCKED;
    return Take(DataFileLock(dcb), mode, timeout);
  }
  if (dcb->fileLockCount != 0 && (mode & LOCK_CONVERT) == 0) return DBE_FILE_LOCKED;
  if (dcb->handle == 0) return DBE_NOT_OPEN;
  LockRange range;
  KES_RETURN_IF_ERROR(RecordLockRange(Placement(dcb), dcb->header.headerLength,
                                      dcb->header.recordLength, first_record, record_count,
                                      &range));
  return LockFile(dcb->handle, SystemFlags(mode), range.offset, range.length, timeout,
                  dcb->fileOptions);
}

Rc UnlockDataRecord(DataControlBlock* dcb, uint32_t first_record, uint32_t record_count) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (first_record == 0) return Release(DataFileLock(dcb));
  if (dcb->fileLockCount != 0) return DBE_FILE_LOCKED;
  if (dcb->handle == 0) return DBE_NOT_OPEN;
  LockRange range;
  KES_RETURN_IF_ERROR(RecordLockRange(Placement(dcb), dcb->header.headerLength,
                                      dcb->header.recordLength, first_record, record_count,
                                      &range));
  const uint32_t flags =
      KES_LOCKF_UNLOCK | ((dcb->flags & DATA_HEADER_SHARED) != 0 ? KES_LOCKF_SHARED : 0);
  return LockFile(dcb->handle, flags, range.offset, range.length, 0, dcb->fileOptions);
}

Rc LockList(AccessPack* first, uint32_t* failing_position, uint32_t timeout) {
  return RunList(first, failing_position, timeout, false);
}

Rc UnlockList(AccessPack* first, uint32_t* failing_position) {
  return RunList(first, failing_position, 0, true);
}

}  // namespace kes

extern "C" {

uint32_t KesLockIx4File(IndexControlBlock* icb, uint32_t mode, uint32_t timeout) noexcept {
  return kes::Guarded<kes::LockIx4File>(icb, mode, timeout);
}
uint32_t KesUnlockIx4File(IndexControlBlock* icb) noexcept {
  return kes::Guarded<kes::UnlockIx4File>(icb);
}
uint32_t KesLockDataHeader(DataControlBlock* dcb, uint32_t mode, uint32_t timeout) noexcept {
  return kes::Guarded<kes::LockDataHeader>(dcb, mode, timeout);
}
uint32_t KesUnlockDataHeader(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::UnlockDataHeader>(dcb);
}
uint32_t KesLockDataRecord(DataControlBlock* dcb, uint32_t mode, uint32_t firstRecord,
                           uint32_t recordCount, uint32_t timeout) noexcept {
  return kes::Guard(
      [&] { return kes::LockDataRecord(dcb, mode, firstRecord, recordCount, timeout); });
}
uint32_t KesUnlockDataRecord(DataControlBlock* dcb, uint32_t firstRecord,
                             uint32_t recordCount) noexcept {
  return kes::Guarded<kes::UnlockDataRecord>(dcb, firstRecord, recordCount);
}
uint32_t KesLockEx(AccessPack* first, uint32_t* failingPosition, uint32_t timeout) noexcept {
  return kes::Guarded<kes::LockList>(first, failingPosition, timeout);
}
uint32_t KesUnlockEx(AccessPack* first, uint32_t* failingPosition) noexcept {
  return kes::Guarded<kes::UnlockList>(first, failingPosition);
}

}  // extern "C"
