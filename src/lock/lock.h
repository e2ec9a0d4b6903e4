// Locking between processes: the whole index file, the whole data file, the
// data file header and ranges of data records, singly or as a list. The
// exported KesLock* / KesUnlock* functions are shells over these; the
// ranges themselves are lock_range.h's, and the platform's open-file-
// description locks (src/os/env_posix.cc) hold them.
//
// The file and header locks also keep the control block's header image
// honest. They nest per control block (lockCount, fileLockCount,
// headerLockCount): only the first lock and the last unlock reach the
// system. The first lock re-reads the header (another process may have
// changed the file), the last unlock writes a changed header back (so that
// the others see ours); nothing else can change the file between the two.
// A held lock changes between shared and exclusive in one system call with
// LOCK_CONVERT, adding no nesting level; going to shared writes the header
// back first. Record ranges keep no count and carry no state.
//
// Invariants: a lock bit (INDEX_LOCKED, DATA_FILE_LOCKED, DATA_HEADER_LOCKED)
// is set exactly while its count is above 0; the whole-file lock and the
// header lock of one data control block are never held together.
#ifndef KESDB_SRC_LOCK_LOCK_H_
#define KESDB_SRC_LOCK_LOCK_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// `mode` is LOCK_SHARED and/or LOCK_CONVERT; `timeout` in milliseconds is
// handed to the system lock unchanged (0 = one try, 0xFFFFFFFF = wait).
Rc LockIx4File(IndexControlBlock* icb, uint32_t mode, uint32_t timeout);
Rc UnlockIx4File(IndexControlBlock* icb);
Rc LockDataHeader(DataControlBlock* dcb, uint32_t mode, uint32_t timeout);
Rc UnlockDataHeader(DataControlBlock* dcb);
// first_record 0 locks the whole data file (counted, header re-read);
// otherwise records first_record .. first_record + record_count - 1.
Rc LockDataRecord(DataControlBlock* dcb, uint32_t mode, uint32_t first_record,
                  uint32_t record_count, uint32_t timeout);
Rc UnlockDataRecord(DataControlBlock* dcb, uint32_t first_record, uint32_t record_count);

// The list forms: check every element first, then lock (or unlock) them in
// order; a lock list that fails undoes what it took, last first. The
// AccessPack members carry the lock's meaning (see KesLockEx).
Rc LockList(AccessPack* first, uint32_t* failing_position, uint32_t timeout);
Rc UnlockList(AccessPack* first, uint32_t* failing_position);

}  // namespace kes

#endif  // KESDB_SRC_LOCK_LOCK_H_
