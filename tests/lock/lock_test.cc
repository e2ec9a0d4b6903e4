// The lock operations in one process and against a peer: the ranges a peer
// sees, nesting without system calls, the refusals, LOCK_CONVERT, the header
// re-read and write-back around a lock, and the list forms with their undo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "lock/lock_fixture.h"
#include "support/fault_env.h"

namespace {

using kes::testing::Channel;
using kes::testing::DataBlock;
using kes::testing::FaultEnv;
using kes::testing::IndexBlock;
using kes::testing::kHeaderLength;
using kes::testing::kOpenReadOnly;
using kes::testing::kOpenReadWrite;
using kes::testing::MakeRecord;
using kes::testing::Op;
using kes::testing::Probe;
using kes::testing::ProbeLocks;
using kes::testing::Reap;
using kes::testing::ScopedEnv;
using kes::testing::TempDirTest;

// Every test gets newly created, empty data and index files in a temporary directory, and opens
// its own control blocks on them through Data and Index. Each open is a separate lock holder, so
// two blocks on one file conflict even inside one process, which lets most tests here do without a
// second process.
class LockTest : public TempDirTest {
 protected:
  void SetUp() override {
    data_path_ = File("t.dbf");
    name_path_ = File("name.ix4");
    city_path_ = File("city.ix4");
    // CreateFiles checks with ASSERT, which returns from that function alone; gtest then sees the
    // fatal failure after SetUp and skips the test body.
    kes::testing::CreateFiles(data_path_, name_path_, city_path_);
  }

  DataBlock Data(uint32_t flags = 0, uint32_t lock_offset = 0) {
    DataBlock d = kes::testing::OpenData(data_path_, kOpenReadWrite, flags, lock_offset);
    EXPECT_NE(d, nullptr);
    return d;
  }
  // The block stores `dcb` and the character pointer of `path` without copying them, so both must
  // outlive it. Tests therefore declare the data block first and pass the fixture's own path
  // strings.
  IndexBlock Index(DataControlBlock* dcb, const std::string& path, uint32_t flags = 0,
                   uint32_t lock_offset = 0) {
    IndexBlock i = kes::testing::OpenIndex(path, dcb, flags, lock_offset);
    EXPECT_NE(i, nullptr);
    return i;
  }
  // Adds a record and its NAME key.
  static void Add(IndexControlBlock* by_name, const std::string& name) {
    // The name fills both fields, but just the NAME index receives a key; the CITY index stays as
    // it was. No lock is taken here, so the caller decides which locks, if any, the insert runs
    // under. The insert leaves both the data header and the index header dirty.
    std::string r = MakeRecord(name, name);
    std::string key(by_name->header.keyLength, '\0');
    uint32_t recno = 0, status = 0;
    ASSERT_EQ(KesIx4Insert(by_name, key.data(), &recno, r.data(), &status), 0u);
  }

  // Open control blocks point into these strings, so they must not be changed while a test has a
  // file open.
  std::string data_path_, name_path_, city_path_;
};

// --- Ranges as another process sees them --------------------------------------

struct RangeCase {
  const char* what;
  uint32_t lock_offset;
  bool half;
  // The index file and the data file are given the same offset and placement, so a lock on either
  // whole file must show the same range.
  uint64_t file_start, file_length;       // whole index file and whole data file
  uint64_t header_start;                  // data header, headerLength 97
  uint64_t record1_start, record3_start;  // record 1 (one record), records 3..4
};
// In the half placement the ranges start at half the offset: 1000000 gives 500000, the file range
// is 500000 - 1 = 499999 bytes long, record 1 starts at 500000 + 97 = 500097, and record 3 two
// records of 50 bytes later, at 500197. With offset 0 the half base is 0x40000000.
constexpr RangeCase kRangeCases[] = {
    {"normal, no offset", 0, false, 0, 0x7FFFFFFF, 0, 97, 197},
    {"normal, 1000000", 1000000, false, 0, 1000000, 0, 97, 197},
    {"half, 1000000", 1000000, true, 500000, 499999, 500000, 500097, 500197},
    {"half, no offset", 0, true, 0x40000000, 0x40000000, 0x40000000, 0x40000000 + 97,
     0x40000000 + 197},
};

TEST_F(LockTest, PeerSeesTheRangesOfEveryLockKindAndPlacement) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(c.what);
    DataBlock dcb = Data(c.half ? DATA_HALF_LOCK_OFFSET : 0, c.lock_offset);
    IndexBlock icb =
        Index(dcb.get(), name_path_, c.half ? INDEX_HALF_LOCK_OFFSET : 0, c.lock_offset);
    ASSERT_EQ(dcb->header.headerLength, kHeaderLength);
    // When nothing conflicts, the system sets just the type to F_UNLCK and leaves the range as the
    // probe asked for it, so start and length carry no answer and are not compared.
    auto expect = [](const Probe& p, short type, uint64_t start, uint64_t length) {
      EXPECT_EQ(p.type, type);
      if (type == F_UNLCK) return;
      EXPECT_EQ(p.start, start);
      EXPECT_EQ(p.length, length);
    };

    ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
    // The probe asks about a write lock, which conflicts with shared and exclusive locks alike, so
    // it reports both kinds.
    expect(ProbeLocks(name_path_), F_WRLCK, c.file_start, c.file_length);
    // Converting does not add to the lock count, which is why the single unlock below is enough to
    // free the range.
    ASSERT_EQ(KesLockIx4File(icb.get(), LOCK_SHARED | LOCK_CONVERT, 0), 0u);
    expect(ProbeLocks(name_path_), F_RDLCK, c.file_start, c.file_length);
    ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
    expect(ProbeLocks(name_path_), F_UNLCK, 0, 0);

    // Record 0 with count 0 selects the whole data file instead of a record range.
    ASSERT_EQ(KesLockDataRecord(dcb.get(), LOCK_SHARED, 0, 0, 0), 0u);
    expect(ProbeLocks(data_path_), F_RDLCK, c.file_start, c.file_length);
    ASSERT_EQ(KesUnlockDataRecord(dcb.get(), 0, 0), 0u);

    ASSERT_EQ(KesLockDataHeader(dcb.get(), 0, 0), 0u);
    expect(ProbeLocks(data_path_), F_WRLCK, c.header_start, kHeaderLength);
    ASSERT_EQ(KesUnlockDataHeader(dcb.get()), 0u);

    ASSERT_EQ(KesLockDataRecord(dcb.get(), 0, 1, 1, 0), 0u);
    expect(ProbeLocks(data_path_), F_WRLCK, c.record1_start, 50);
    ASSERT_EQ(KesUnlockDataRecord(dcb.get(), 1, 1), 0u);
    // Two records from number 3: the start is 97 + 2 * 50 = 197 past the base, and the length is 2
    // * 50 = 100.
    ASSERT_EQ(KesLockDataRecord(dcb.get(), LOCK_SHARED, 3, 2, 0), 0u);
    expect(ProbeLocks(data_path_), F_RDLCK, c.record3_start, 100);
    ASSERT_EQ(KesUnlockDataRecord(dcb.get(), 3, 2), 0u);
    expect(ProbeLocks(data_path_), F_UNLCK, 0, 0);

    ASSERT_EQ(KesIx4CloseFile(icb.get()), 0u);
    ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
}

// A data file opened for reading only still locks its header exclusively
// (to re-read it undisturbed), as a peer can see.
TEST_F(LockTest, ReadOnlyDataFileLocksExclusively) {
  // Linux grants a write lock only through a descriptor opened for writing, so this test also
  // depends on the library keeping a writable descriptor for a file opened in read-only mode.
  DataBlock dcb = kes::testing::OpenData(data_path_, kOpenReadOnly, DATA_READ_ONLY);
  ASSERT_NE(dcb, nullptr);
  ASSERT_EQ(KesLockDataHeader(dcb.get(), 0, 0), 0u);
  Probe p = ProbeLocks(data_path_);
  EXPECT_EQ(p.type, F_WRLCK);
  EXPECT_EQ(p.length, kHeaderLength);
  EXPECT_EQ(KesUnlockDataHeader(dcb.get()), 0u);
  EXPECT_EQ(ProbeLocks(data_path_).type, F_UNLCK);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

// --- Nesting, modes and refusals -------------------------------------------------

TEST_F(LockTest, NestedLocksMakeNoSystemCalls) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  // Set up after the files are open, so the counts start with the lock calls and leave out the
  // work of opening.
  FaultEnv env;
  ScopedEnv scoped(&env);
  ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
  ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
  EXPECT_EQ(env.Calls(Op::kLock), 1u);
  EXPECT_EQ(icb->lockCount, 2u);
  // A key stored under the lock makes the header dirty.
  const std::string key(icb->header.keyLength, 'K');
  // The data file has no record 1; the key serves just to change the index header so that the last
  // unlock has something to write.
  ASSERT_EQ(KesIx4StoreKey(icb.get(), key.data(), 1), 0u);
  // Storing the key may itself write, so the counters restart here and the checks below see the
  // unlocks alone.
  env.ResetCounts();
  ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
  EXPECT_EQ(icb->lockCount, 1u);
  EXPECT_EQ(icb->flags & INDEX_LOCKED, INDEX_LOCKED);
  EXPECT_EQ(env.Calls(Op::kLock), 0u);
  EXPECT_EQ(env.Calls(Op::kWrite), 0u);
  // ProbeLocks calls the system directly from its own child process, so it does not add to the
  // counts in `env`.
  EXPECT_EQ(ProbeLocks(name_path_).type, F_WRLCK);
  // The last unlock writes the header back, then releases the range.
  ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
  EXPECT_EQ(env.Calls(Op::kLock), 1u);
  // The test leaves open how many writes a header write-back takes, but it needs at least one.
  EXPECT_GE(env.Calls(Op::kWrite), 1u);
  EXPECT_EQ(icb->flags & (INDEX_LOCKED | INDEX_HEADER_DIRTY), 0u);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
  EXPECT_EQ(KesUnlockIx4File(icb.get()), DBE_NOT_LOCKED);
}

// The three counted locks share one set of rules; each is driven through
// its own exports.
struct CountedKind {
  const char* name;
  // Both calls use a timeout of 0, so a conflict shows as a return code at once instead of hanging
  // the test.
  std::function<uint32_t(uint32_t mode)> lock;
  std::function<uint32_t()> unlock;
  // These point into the live control block, so each check reads the current state. The data file
  // lock and the data header lock share one flags word, and the two bits below tell them apart.
  uint32_t* count;
  uint32_t* flags;
  uint32_t locked_bit;
  uint32_t shared_bit;
};

TEST_F(LockTest, ModesConversionAndRefusalsOfEveryCountedLock) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  DataControlBlock* d = dcb.get();
  IndexControlBlock* i = icb.get();
  // The callables capture raw pointers, so the two owning blocks above must stay alive for the
  // whole loop.
  const CountedKind kinds[] = {
      {"index file", [i](uint32_t m) { return KesLockIx4File(i, m, 0); },
       [i] { return KesUnlockIx4File(i); }, &i->lockCount, &i->flags, INDEX_LOCKED,
       INDEX_LOCK_SHARED},
      {"data file", [d](uint32_t m) { return KesLockDataRecord(d, m, 0, 0, 0); },
       [d] { return KesUnlockDataRecord(d, 0, 0); }, &d->fileLockCount, &d->flags, DATA_FILE_LOCKED,
       DATA_FILE_SHARED},
      {"data header", [d](uint32_t m) { return KesLockDataHeader(d, m, 0); },
       [d] { return KesUnlockDataHeader(d); }, &d->headerLockCount, &d->flags, DATA_HEADER_LOCKED,
       DATA_HEADER_SHARED},
  };
  FaultEnv env;
  ScopedEnv scoped(&env);
  for (const CountedKind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto bits = [&k] { return *k.flags & (k.locked_bit | k.shared_bit); };
    EXPECT_EQ(k.unlock(), DBE_NOT_LOCKED);
    // Converting a lock that is not held.
    EXPECT_EQ(k.lock(LOCK_CONVERT), DBE_LOCK_MODE_SAME);
    // With nothing held, the refusal depends on the target mode: a conversion to exclusive reports
    // the same mode, a conversion to shared reports the missing lock. Callers that test for one
    // code must expect the other too.
    EXPECT_EQ(k.lock(LOCK_CONVERT | LOCK_SHARED), DBE_NOT_LOCKED);
    EXPECT_EQ(bits(), 0u);

    ASSERT_EQ(k.lock(LOCK_SHARED), 0u);
    EXPECT_EQ(bits(), k.locked_bit | k.shared_bit);
    // A plain request in the other mode is refused and not turned into a conversion; the mode
    // changes through LOCK_CONVERT alone.
    EXPECT_EQ(k.lock(0), DBE_LOCK_MODE_CONFLICT);
    EXPECT_EQ(k.lock(LOCK_SHARED | LOCK_CONVERT), DBE_LOCK_MODE_SAME);
    ASSERT_EQ(k.lock(LOCK_SHARED), 0u);
    // One first lock and one nested lock make 2, so the two refusals in between added nothing.
    EXPECT_EQ(*k.count, 2u);
    // To exclusive in one system call, the count unchanged.
    env.ResetCounts();
    // The mode belongs to the lock and not to each nested call, so this one conversion makes both
    // held levels exclusive.
    ASSERT_EQ(k.lock(LOCK_CONVERT), 0u);
    EXPECT_EQ(env.Calls(Op::kLock), 1u);
    EXPECT_EQ(*k.count, 2u);
    EXPECT_EQ(bits(), k.locked_bit);
    EXPECT_EQ(k.lock(LOCK_SHARED), DBE_LOCK_MODE_CONFLICT);
    EXPECT_EQ(k.lock(LOCK_CONVERT), DBE_LOCK_MODE_SAME);
    // The index count identifies the one kind that locks the index file; the other two lock ranges
    // of the data file.
    EXPECT_EQ(ProbeLocks(k.count == &i->lockCount ? name_path_ : data_path_).type, F_WRLCK);
    // The count stayed at 2 through the conversion, so two unlocks are needed before the bits
    // clear.
    ASSERT_EQ(k.unlock(), 0u);
    ASSERT_EQ(k.unlock(), 0u);
    EXPECT_EQ(*k.count, 0u);
    EXPECT_EQ(bits(), 0u);
    EXPECT_EQ(k.unlock(), DBE_NOT_LOCKED);
  }
}

TEST_F(LockTest, FileAndHeaderLocksExcludeEachOther) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  DataControlBlock* d = dcb.get();

  ASSERT_EQ(KesLockDataRecord(d, 0, 0, 0, 0), 0u);
  // The whole-file range already covers the header and the records, so separate locks on them are
  // refused through this block.
  EXPECT_EQ(KesLockDataHeader(d, 0, 0), DBE_FILE_LOCKED);
  EXPECT_EQ(KesLockDataRecord(d, 0, 1, 1, 0), DBE_FILE_LOCKED);
  // Unlocking a part would cut a hole into the range that the file lock still claims to hold, so
  // it is refused as well.
  EXPECT_EQ(KesUnlockDataRecord(d, 1, 1), DBE_FILE_LOCKED);
  EXPECT_EQ(d->headerLockCount, 0u);
  ASSERT_EQ(KesUnlockDataRecord(d, 0, 0), 0u);

  ASSERT_EQ(KesLockDataHeader(d, 0, 0), 0u);
  // In the opposite order the refusal has a different code: the header lock blocks a whole-file
  // lock with DBE_LOCK_BLOCKED, not DBE_FILE_LOCKED.
  EXPECT_EQ(KesLockDataRecord(d, 0, 0, 0, 0), DBE_LOCK_BLOCKED);
  EXPECT_EQ(d->fileLockCount, 0u);
  // Record ranges may be locked beside the header lock.
  EXPECT_EQ(KesLockDataRecord(d, 0, 1, 2, 0), 0u);
  EXPECT_EQ(KesUnlockDataRecord(d, 1, 2), 0u);
  ASSERT_EQ(KesUnlockDataHeader(d), 0u);

  // A nonzero lockBlock makes the index refuse to be locked; the test sets it by hand and clears
  // it again.
  icb->lockBlock = 1;
  EXPECT_EQ(KesLockIx4File(icb.get(), 0, 0), DBE_LOCK_BLOCKED);
  EXPECT_EQ(icb->lockCount, 0u);
  icb->lockBlock = 0;

  EXPECT_EQ(KesLockIx4File(nullptr, 0, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesUnlockIx4File(nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesLockDataHeader(nullptr, 0, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesUnlockDataHeader(nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesLockDataRecord(nullptr, 0, 1, 1, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesUnlockDataRecord(nullptr, 0, 0), DBE_NULL_POINTER);
  // Record 90000000 would start at 97 + 89999999 * 50 = 4500000047, which is past 2^32, so the
  // range is refused.
  EXPECT_EQ(KesLockDataRecord(d, 0, 90000000, 1, 0), DBE_SIZE_LIMIT);
}

// --- The header around a lock -------------------------------------------------------

// Two control blocks on the same files stand for two processes: what one
// writes under its lock, the other sees after taking the lock.
TEST_F(LockTest, FirstLockRereadsAndLastUnlockWritesBack) {
  DataBlock d1 = Data();
  IndexBlock i1 = Index(d1.get(), name_path_);
  // Opened before anything is added, so the second pair of blocks holds header images with zero
  // records and zero keys until it takes its locks.
  DataBlock d2 = Data();
  IndexBlock i2 = Index(d2.get(), name_path_);

  ASSERT_EQ(KesLockDataHeader(d1.get(), 0, 0), 0u);
  ASSERT_EQ(KesLockIx4File(i1.get(), 0, 0), 0u);
  Add(i1.get(), "ALPHA");
  Add(i1.get(), "BRAVO");
  // The second block's locks wait for the first's.
  EXPECT_EQ(KesLockDataHeader(d2.get(), 0, 0), KES_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(KesLockIx4File(i2.get(), LOCK_SHARED, 0), KES_ERROR_LOCK_VIOLATION);
  // The counts are unsigned and small, so a sum of zero shows that each one is zero.
  EXPECT_EQ(d2->headerLockCount + i2->lockCount, 0u);
  ASSERT_EQ(KesUnlockIx4File(i1.get()), 0u);
  ASSERT_EQ(KesUnlockDataHeader(d1.get()), 0u);

  // The new headers are in the files by now, but this block still shows its old image: taking the
  // lock is what refreshes it, not the other side's unlock.
  EXPECT_EQ(d2->header.recordCount, 0u);
  EXPECT_EQ(i2->header.keyCount, 0u);
  ASSERT_EQ(KesLockDataHeader(d2.get(), LOCK_SHARED, 0), 0u);
  ASSERT_EQ(KesLockIx4File(i2.get(), LOCK_SHARED, 0), 0u);
  EXPECT_EQ(d2->header.recordCount, 2u);
  EXPECT_EQ(i2->header.keyCount, 2u);
  std::string key(i2->header.keyLength, '\0');
  uint32_t recno = 0;
  ASSERT_EQ(KesIx4LastKey(i2.get(), key.data(), &recno), 0u);
  // The key fills the whole field and is padded with blanks, so just its first five characters are
  // compared.
  EXPECT_EQ(key.substr(0, 5), "BRAVO");
  EXPECT_EQ(recno, 2u);
  ASSERT_EQ(KesUnlockIx4File(i2.get()), 0u);
  ASSERT_EQ(KesUnlockDataHeader(d2.get()), 0u);
}

// A first lock whose re-read fails (here: unwritten changes in the image)
// releases the range again and reports the re-read's code.
TEST_F(LockTest, FailedRereadReleasesTheRange) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  Add(icb.get(), "ALPHA");  // both headers dirty, no lock held
  // Re-reading the header would overwrite the record count that exists in memory alone, so the
  // lock is refused while changes are unwritten. Flushing the header first is the way to get the
  // lock.
  EXPECT_EQ(KesLockDataHeader(dcb.get(), 0, 0), DBE_HEADER_UNFLUSHED);
  EXPECT_EQ(KesLockDataRecord(dcb.get(), 0, 0, 0, 0), DBE_HEADER_UNFLUSHED);
  EXPECT_EQ(KesLockIx4File(icb.get(), LOCK_SHARED, 0), DBE_HEADER_UNFLUSHED);
  EXPECT_EQ(dcb->headerLockCount + dcb->fileLockCount + icb->lockCount, 0u);
  EXPECT_EQ(dcb->flags & (DATA_HEADER_LOCKED | DATA_FILE_LOCKED), 0u);
  EXPECT_EQ(icb->flags & INDEX_LOCKED, 0u);
  // The counts and flags show only what the library believes; the probes show that the system
  // holds no leftover range either.
  EXPECT_EQ(ProbeLocks(data_path_).type, F_UNLCK);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
}

TEST_F(LockTest, ConversionToSharedWritesTheHeaderFirst) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  DataBlock peer = Data();
  ASSERT_EQ(KesLockDataHeader(dcb.get(), 0, 0), 0u);
  // Just the data header is locked here. The index header becomes dirty too and stays so, because
  // no index lock is taken whose release would write it.
  Add(icb.get(), "ALPHA");
  ASSERT_EQ(icb->flags & INDEX_HEADER_DIRTY, INDEX_HEADER_DIRTY);
  {
    // A write-back that fails refuses the conversion: still exclusive.
    FaultEnv env;
    ScopedEnv scoped(&env);
    // Write calls fail from the first one on, until the scope ends.
    env.FailFrom(Op::kWrite, 1, KES_ERROR_DISK_FULL);
    EXPECT_EQ(KesLockDataHeader(dcb.get(), LOCK_SHARED | LOCK_CONVERT, 0), KES_ERROR_DISK_FULL);
    // No lock call was made, which proves the order: the header is written first and the mode
    // changes after that. The other order would let readers in while the file still holds the old
    // header.
    EXPECT_EQ(env.Calls(Op::kLock), 0u);
  }
  EXPECT_EQ(dcb->flags & (DATA_HEADER_LOCKED | DATA_HEADER_SHARED), DATA_HEADER_LOCKED);
  EXPECT_EQ(ProbeLocks(data_path_).type, F_WRLCK);
  ASSERT_EQ(KesLockDataHeader(dcb.get(), LOCK_SHARED | LOCK_CONVERT, 0), 0u);
  EXPECT_EQ(dcb->flags & DATA_HEADER_DIRTY, 0u);
  EXPECT_EQ(dcb->headerLockCount, 1u);
  // A reader now shares the header and sees the record.
  ASSERT_EQ(KesLockDataHeader(peer.get(), LOCK_SHARED, 0), 0u);
  EXPECT_EQ(peer->header.recordCount, 1u);
  ASSERT_EQ(KesUnlockDataHeader(peer.get()), 0u);
  ASSERT_EQ(KesUnlockDataHeader(dcb.get()), 0u);
  // No unlock has written the index header, so it is flushed here by hand.
  ASSERT_EQ(KesIx4FlushHeader(icb.get()), 0u);
}

// The last unlock of a shared lock releases the range even when its header
// write fails; an exclusive one keeps the lock, so the caller may retry.
TEST_F(LockTest, LastUnlockWhoseWriteFails) {
  DataBlock dcb = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  for (uint32_t mode : {LOCK_SHARED, 0u}) {
    SCOPED_TRACE(mode);
    // Taking the lock needs a clean header image, so each pass must end with the header written;
    // otherwise the next pass would fail here with DBE_HEADER_UNFLUSHED.
    ASSERT_EQ(KesLockDataRecord(dcb.get(), mode, 0, 0, 0), 0u);
    Add(icb.get(), mode == 0 ? "EXCL" : "SHARED");
    ASSERT_EQ(dcb->flags & DATA_HEADER_DIRTY, DATA_HEADER_DIRTY);
    {
      FaultEnv env;
      ScopedEnv scoped(&env);
      env.FailFrom(Op::kWrite, 1, KES_ERROR_DISK_FULL);
      const uint32_t rc = KesUnlockDataRecord(dcb.get(), 0, 0);
      if (mode == LOCK_SHARED) {
        // The return code hides the failed write. The dirty flag checked below is what still tells
        // the caller that the header is not in the file.
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(dcb->fileLockCount, 0u);
        EXPECT_EQ(dcb->flags & (DATA_FILE_LOCKED | DATA_FILE_SHARED), 0u);
        EXPECT_EQ(env.Calls(Op::kLock), 1u);
      } else {
        EXPECT_EQ(rc, KES_ERROR_DISK_FULL);
        EXPECT_EQ(dcb->fileLockCount, 1u);
        EXPECT_EQ(dcb->flags & DATA_FILE_LOCKED, DATA_FILE_LOCKED);
        // The write comes before the release, so after it fails the range is not touched and peers
        // cannot read the old header.
        EXPECT_EQ(env.Calls(Op::kLock), 0u);
      }
    }
    EXPECT_EQ(ProbeLocks(data_path_).type, mode == LOCK_SHARED ? F_UNLCK : F_WRLCK);
    ASSERT_EQ(dcb->flags & DATA_HEADER_DIRTY, DATA_HEADER_DIRTY);
    if (mode == 0) {
      ASSERT_EQ(KesUnlockDataRecord(dcb.get(), 0, 0), 0u);  // the retry
      EXPECT_EQ(ProbeLocks(data_path_).type, F_UNLCK);
    } else {
      // The shared lock is gone and cannot be retried, so the header is flushed directly before
      // the exclusive pass takes its lock.
      ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
    }
  }
  ASSERT_EQ(KesIx4FlushHeader(icb.get()), 0u);
  DataBlock fresh = Data();
  // A new block reads its header from the file, so the 2 confirms that both passes' records were
  // written in the end.
  EXPECT_EQ(fresh->header.recordCount, 2u);
}

// --- Lock lists -------------------------------------------------------------------------

AccessPack Pack(void* block, uint32_t mode, uint32_t first = 0, uint32_t count = 0,
                uint32_t pack_flags = 0) {
  AccessPack p{};
  p.index = block;
  // In a lock list the fields of AccessPack change meaning: keyBuffer carries the lock mode,
  // recordBuffer the first record number and recordNumber the record count. The two numbers are
  // stored as pointer values and must not be dereferenced.
  p.keyBuffer = reinterpret_cast<void*>(uintptr_t{mode});
  p.recordBuffer = reinterpret_cast<void*>(uintptr_t{first});
  p.recordNumber = count;
  p.packFlags = pack_flags;
  // A nonzero start value, so a status of 0 after the call shows that the library wrote it.
  p.status = 0xEE;
  return p;
}

// The links are addresses of vector elements, so the vector must be complete and must not grow
// afterwards. It also needs at least one element, because back() is used. The prev links are left
// for the library to fill in.
void Chain(std::vector<AccessPack>& list, AccessPack* end = nullptr) {
  for (size_t n = 0; n + 1 < list.size(); ++n) list[n].next = &list[n + 1];
  list.back().next = end;
}

TEST_F(LockTest, ListLocksIndexesWithTheirDataAndUnlocks) {
  DataBlock dcb = Data();
  IndexBlock by_name = Index(dcb.get(), name_path_);
  IndexBlock by_city = Index(dcb.get(), city_path_);
  std::vector<AccessPack> list = {
      Pack(by_name.get(), 0, 0, 0, PACK_WITH_DATA_FILE), Pack(by_city.get(), LOCK_SHARED),
      Pack(dcb.get(), 0, 0, 0),  // the whole data file again: nests
  };
  Chain(list);
  // A wrong link on purpose: the check below that prev is null shows that KesLockEx rebuilds the
  // back links and does not rely on the caller's.
  list[0].prev = &list[2];
  uint32_t failing = 99;
  ASSERT_EQ(KesLockEx(&list[0], &failing, 0), 0u);
  // Positions in `failing` count from 1, so 0 means that no element failed.
  EXPECT_EQ(failing, 0u);
  EXPECT_EQ(list[0].status, PACK_INDEX_LOCKED | PACK_DATA_LOCKED);
  EXPECT_EQ(list[1].status, PACK_INDEX_LOCKED);
  EXPECT_EQ(list[2].status, PACK_DATA_LOCKED);
  EXPECT_EQ(list[0].prev, nullptr);
  EXPECT_EQ(list[2].prev, &list[1]);
  // The first element locks the whole data file together with its index, and the third locks it
  // again, which makes a count of 2.
  EXPECT_EQ(dcb->fileLockCount, 2u);
  EXPECT_EQ(by_city->flags & INDEX_LOCK_SHARED, INDEX_LOCK_SHARED);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_RDLCK);

  ASSERT_EQ(KesUnlockEx(&list[0], &failing), 0u);
  EXPECT_EQ(failing, 0u);
  EXPECT_EQ(dcb->fileLockCount + by_name->lockCount + by_city->lockCount, 0u);
  for (const char* p : {name_path_.c_str(), city_path_.c_str(), data_path_.c_str()}) {
    EXPECT_EQ(ProbeLocks(p).type, F_UNLCK) << p;
  }
  // An unlock list stops at the first failure; later elements stay locked.
  ASSERT_EQ(KesLockIx4File(by_city.get(), 0, 0), 0u);
  // Only the second element's index is locked now. The walk meets the unlocked first element,
  // stops at position 1 and does not reach the lock that is held.
  EXPECT_EQ(KesUnlockEx(&list[0], &failing), DBE_NOT_LOCKED);
  EXPECT_EQ(failing, 1u);
  EXPECT_EQ(by_city->lockCount, 1u);
  ASSERT_EQ(KesUnlockIx4File(by_city.get()), 0u);
}

TEST_F(LockTest, ListFailingAtTheThirdElementUndoesTheFirstTwo) {
  DataBlock dcb = Data();
  IndexBlock a = Index(dcb.get(), name_path_);
  IndexBlock b = Index(dcb.get(), city_path_);
  // A second block on the NAME file, the same file as the first element. With its lockBlock
  // cleared it later collides with the lock that this very list has just taken.
  IndexBlock c = Index(dcb.get(), name_path_);
  c->lockBlock = 1;
  std::vector<AccessPack> list = {Pack(a.get(), 0), Pack(b.get(), 0), Pack(c.get(), 0)};
  Chain(list);
  uint32_t failing = 0;
  EXPECT_EQ(KesLockEx(&list[0], &failing, 0), DBE_LOCK_BLOCKED);
  EXPECT_EQ(failing, 3u);
  EXPECT_EQ(a->lockCount + b->lockCount + c->lockCount, 0u);
  for (const AccessPack& p : list) EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_UNLCK);

  // The third element's file held by another handle (here the list's own
  // first element): the system's refusal, the same undo.
  c->lockBlock = 0;
  // The timeout of 0 matters here: a request without a time limit would wait for a lock that the
  // same list holds.
  EXPECT_EQ(KesLockEx(&list[0], &failing, 0), KES_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(failing, 3u);
  EXPECT_EQ(a->lockCount + b->lockCount + c->lockCount, 0u);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_UNLCK);
}

// A list whose last element carries the end mark locks everything, then
// gives it all back and reports the mark at the last position.
TEST_F(LockTest, ListEndMarkLocksThenUndoesAll) {
  DataBlock dcb = Data();
  IndexBlock a = Index(dcb.get(), name_path_);
  IndexBlock b = Index(dcb.get(), city_path_);
  // The ranges are the NAME index, records 2..4, the CITY index and record 1. The two record
  // ranges do not overlap, so all four can be held at once through one data block.
  std::vector<AccessPack> list = {Pack(a.get(), 0), Pack(dcb.get(), LOCK_SHARED, 2, 3),
                                  Pack(b.get(), 0, 1, 1, PACK_WITH_DATA_FILE)};
  Chain(list, KES_LIST_END);
  FaultEnv env;
  ScopedEnv scoped(&env);
  uint32_t failing = 0;
  EXPECT_EQ(KesLockEx(&list[0], &failing, 0), DBE_LIST_END_MARK);
  EXPECT_EQ(failing, 3u);
  EXPECT_EQ(env.Calls(Op::kLock), 8u);  // four ranges taken, four given back
  for (const AccessPack& p : list) EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(a->lockCount + b->lockCount, 0u);
  EXPECT_EQ(ProbeLocks(data_path_).type, F_UNLCK);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_UNLCK);
}

// An element that only converts locks the caller holds is undone by
// converting them back: the caller keeps its locks, in the modes it held
// them, and nothing is released under it.
TEST_F(LockTest, ListUndoConvertsBackWhatItConverted) {
  DataBlock dcb = Data();
  IndexBlock a = Index(dcb.get(), name_path_);
  IndexBlock b = Index(dcb.get(), city_path_);
  ASSERT_EQ(KesLockIx4File(a.get(), LOCK_SHARED, 0), 0u);
  ASSERT_EQ(KesLockIx4File(b.get(), 0, 0), 0u);
  ASSERT_EQ(KesLockDataRecord(dcb.get(), LOCK_SHARED, 0, 0, 0), 0u);  // the whole file
  // Each element asks for the opposite of the mode held, so the test covers conversions in both
  // directions for an index and one to exclusive for the data file.
  std::vector<AccessPack> list = {Pack(a.get(), LOCK_CONVERT), Pack(b.get(), LOCK_CONVERT | LOCK_SHARED),
                                  Pack(dcb.get(), LOCK_CONVERT)};
  Chain(list, KES_LIST_END);
  uint32_t failing = 0;
  EXPECT_EQ(KesLockEx(&list[0], &failing, 0), DBE_LIST_END_MARK);
  EXPECT_EQ(failing, 3u);
  for (const AccessPack& p : list) EXPECT_EQ(p.status, 0u);
  // Neither the conversion nor its undo changes the count, so the caller's own single lock is
  // still there and one unlock per block ends the test.
  EXPECT_EQ(a->lockCount, 1u);
  EXPECT_EQ(a->flags & (INDEX_LOCKED | INDEX_LOCK_SHARED), INDEX_LOCKED | INDEX_LOCK_SHARED);
  EXPECT_EQ(b->lockCount, 1u);
  EXPECT_EQ(b->flags & (INDEX_LOCKED | INDEX_LOCK_SHARED), INDEX_LOCKED);
  EXPECT_EQ(dcb->fileLockCount, 1u);
  EXPECT_EQ(dcb->flags & DATA_FILE_SHARED, DATA_FILE_SHARED);
  // The system agrees with the flags: the first index is back to shared and the second back to
  // exclusive.
  EXPECT_EQ(ProbeLocks(name_path_).type, F_RDLCK);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_WRLCK);
  ASSERT_EQ(KesUnlockIx4File(a.get()), 0u);
  ASSERT_EQ(KesUnlockIx4File(b.get()), 0u);
  ASSERT_EQ(KesUnlockDataRecord(dcb.get(), 0, 0), 0u);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
  EXPECT_EQ(ProbeLocks(city_path_).type, F_UNLCK);
}

TEST_F(LockTest, ListCheckPassRefusesBeforeLockingAnything) {
  DataBlock dcb = Data();
  DataBlock closed = kes::testing::OpenData(data_path_);
  // Closing does not free the block; the memory belongs to the caller, so the list can still name
  // it and the library can answer that it is not open.
  ASSERT_EQ(KesDataCloseFile(closed.get()), 0u);
  IndexBlock icb = Index(dcb.get(), name_path_);
  IndexBlock closed_index = Index(dcb.get(), city_path_);
  ASSERT_EQ(KesIx4CloseFile(closed_index.get()), 0u);
  IndexBlock no_data = Index(dcb.get(), city_path_);
  IndexBlock standalone = Index(dcb.get(), city_path_);
  IndexBlock closed_data = Index(dcb.get(), city_path_);

  struct Case {
    const char* what;
    AccessPack bad;
    uint32_t rc;
  };
  std::vector<Case> cases = {
      {"null block", Pack(nullptr, 0), DBE_NULL_POINTER},
      {"data file not open", Pack(closed.get(), 0), DBE_NOT_OPEN},
      {"data element with its data file", Pack(dcb.get(), 0, 0, 0, PACK_WITH_DATA_FILE),
       DBE_NOT_DATA_BLOCK},
      {"index not open", Pack(closed_index.get(), 0), DBE_NOT_OPEN},
      {"with-data index without data file", Pack(no_data.get(), 0, 0, 0, PACK_WITH_DATA_FILE),
       DBE_NULL_POINTER},
      {"with-data standalone index", Pack(standalone.get(), 0, 0, 0, PACK_WITH_DATA_FILE),
       DBE_STANDALONE_INDEX},
      {"with-data index over a closed file", Pack(closed_data.get(), 0, 0, 0, PACK_WITH_DATA_FILE),
       DBE_NOT_OPEN},
  };
  // Changed after opening, because opening an index needs a usable data file. The packs above hold
  // just the block's address, so they see the change.
  no_data->dataFile = nullptr;
  standalone->dataFile = KES_STANDALONE_INDEX;
  closed_data->dataFile = closed.get();
  FaultEnv env;
  ScopedEnv scoped(&env);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad element is third, behind two that could be locked. A list that locked while it
    // checked would therefore show up in the lock count after the loop.
    std::vector<AccessPack> list = {Pack(icb.get(), 0), Pack(dcb.get(), 0, 1, 1), c.bad,
                                    Pack(icb.get(), 0)};
    Chain(list);
    uint32_t failing = 0;
    EXPECT_EQ(KesLockEx(&list[0], &failing, 0), c.rc);
    EXPECT_EQ(failing, 3u);
    // The unlock list runs the same check first, so it reports the same code and position and not
    // DBE_NOT_LOCKED from its unlocked first element.
    EXPECT_EQ(KesUnlockEx(&list[0], &failing), c.rc);
    EXPECT_EQ(failing, 3u);
    EXPECT_EQ(list[2].status, 0u);
    // The check sets the back links as it goes, including the one of the element it refuses.
    EXPECT_EQ(list[2].prev, &list[1]);
  }
  // Covers the lock and unlock calls of all cases together, since the counts are not reset inside
  // the loop.
  EXPECT_EQ(env.Calls(Op::kLock), 0u);
  uint32_t failing = 0;
  AccessPack one = Pack(icb.get(), 0);
  EXPECT_EQ(KesLockEx(nullptr, &failing, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesLockEx(&one, nullptr, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesUnlockEx(nullptr, &failing), DBE_NULL_POINTER);
  EXPECT_EQ(KesUnlockEx(&one, nullptr), DBE_NULL_POINTER);
}

// A with-data element whose data range cannot be locked gives its index
// lock back.
TEST_F(LockTest, ListElementWhoseDataLockFailsReleasesItsIndex) {
  DataBlock dcb = Data();
  DataBlock holder = Data();
  IndexBlock icb = Index(dcb.get(), name_path_);
  ASSERT_EQ(KesLockDataRecord(holder.get(), 0, 2, 1, 0), 0u);
  // The element wants records 1..3, bytes 97 to 246, and the other block holds record 2, bytes 147
  // to 196. The index lock succeeds first, then the data range fails.
  std::vector<AccessPack> list = {Pack(icb.get(), 0, 1, 3, PACK_WITH_DATA_FILE)};
  Chain(list);
  uint32_t failing = 0;
  EXPECT_EQ(KesLockEx(&list[0], &failing, 0), KES_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(failing, 1u);
  EXPECT_EQ(list[0].status, 0u);
  EXPECT_EQ(icb->lockCount, 0u);
  EXPECT_EQ(ProbeLocks(name_path_).type, F_UNLCK);
  ASSERT_EQ(KesUnlockDataRecord(holder.get(), 2, 1), 0u);
}

// --- Timeouts against another process ---------------------------------------------

TEST_F(LockTest, TimeoutsAgainstALockHeldByAnotherProcess) {
  Channel ch;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file itself after the fork, so its lock belongs to its own open file and
    // conflicts with the parent's.
    DataBlock d = kes::testing::OpenData(data_path_);
    bool ok = d != nullptr && KesLockDataHeader(d.get(), 0, 0) == 0;
    // The child reports failure too, so the parent is not left waiting for a signal.
    ch.TellParent(ok ? 'l' : 'x');
    // Keeps the header locked until the parent has finished its timeout checks.
    ch.FromParent();
    ok = ok && KesUnlockDataHeader(d.get()) == 0 && KesDataCloseFile(d.get()) == 0;
    d.reset();  // _exit runs no destructors
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(ch.FromChild(), 'l');
  DataBlock dcb = Data();
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  EXPECT_EQ(KesLockDataHeader(dcb.get(), LOCK_SHARED, 0), KES_ERROR_LOCK_VIOLATION);
  // A wide bound: it only tells an immediate refusal from a wait and leaves room for a slow
  // machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  start = Clock::now();
  EXPECT_EQ(KesLockDataHeader(dcb.get(), 0, 250), KES_ERROR_LOCK_VIOLATION);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(dcb->headerLockCount, 0u);
  // Records outside the header are free.
  EXPECT_EQ(KesLockDataRecord(dcb.get(), 0, 1, 1, 0), 0u);
  EXPECT_EQ(KesUnlockDataRecord(dcb.get(), 1, 1), 0u);
  ch.TellChild('g');
  // Waiting for the child to end guarantees that its lock is gone, so the request below can
  // succeed with a timeout of 0.
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(KesLockDataHeader(dcb.get(), 0, 0), 0u);
  EXPECT_EQ(KesUnlockDataHeader(dcb.get()), 0u);
}

}  // namespace
