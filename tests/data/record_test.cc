// Record access: add, get, update, mark and withdraw; the usable limit set
// by lockOffset; the record hook's events and how its results count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/table_util.h"
#include "frame/vars.h"
#include "kesdb32.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Each test starts with an empty three-field table: a 129-byte header (32 + 3 * 32 + 1) and
// 20-byte records, so record k starts at 129 + (k - 1) * 20. The length is one mark byte plus 10,
// 5 and 4 bytes; the '5' field takes 4 bytes although its descriptor is given length 0.
class Records : public TempDirTest {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    dcb_.SetFile(File("t.dbf"));
    std::vector<FieldDescriptor> fields = {Field("name", 'C', 10), Field("amount", 'N', 5, 2),
                                           Field("qty", '5', 0)};
    path_ = File("t.dbf");
    ASSERT_EQ(KesDataCreateFile(3, 3, fields.data(), path_.c_str(), 0, nullptr), 0u);
    ASSERT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
  }
  void TearDown() override {
    // A handle of 0 means there is nothing left to close, as after a test that closed the table
    // itself.
    if (dcb_->handle != 0) {
      // The table was opened read-write; a read-only flag left by a test body is dropped so that
      // the close works as it would on the opened table.
      dcb_->flags &= ~DATA_READ_ONLY;
      EXPECT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
    ResetVarsForTesting();
  }
  // Fills all 20 bytes with one character, the mark byte at offset 0 included, so one byte of the
  // file tells which record was written there.
  std::vector<uint8_t> Rec(char c) { return std::vector<uint8_t>(20, uint8_t(c)); }
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. If the add fails without setting a number, the result is 0, which
  // is not a valid record number.
  uint32_t Add(char c) {
    std::vector<uint8_t> r = Rec(c);
    uint32_t n = 0;
    EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), 0u);
    return n;
  }

  std::string path_;
  Dcb dcb_{3};
};

TEST_F(Records, AddWritesAfterTheLastRecord) {
  std::vector<uint8_t> r = Rec('a');
  uint32_t n = 0;
  ASSERT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), 0u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(dcb_->header.recordCount, 1u);
  std::vector<uint8_t> bytes = ReadWholeFile(path_);
  ASSERT_EQ(bytes.size(), 149u);  // bytes 129..148, no end-of-file byte
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 129, bytes.end()), r);
  EXPECT_EQ(Add('b'), 2u);
}

TEST_F(Records, GetUpdateMarkByNumber) {
  Add('a');
  Add('b');
  Add('c');
  std::vector<uint8_t> got(20);
  ASSERT_EQ(KesDataGetRecord(dcb_.get(), 2, got.data()), 0u);
  EXPECT_EQ(got, Rec('b'));
  std::vector<uint8_t> r = Rec('B');
  ASSERT_EQ(KesDataUpdateRecord(dcb_.get(), 2, r.data()), 0u);
  // Writes the pending header now, so that the snapshot below can differ from the later one by the
  // mark alone.
  ASSERT_EQ(KesDataFlushHeader(dcb_.get()), 0u);

  std::vector<uint8_t> before = ReadWholeFile(path_);
  // Cleared by hand so that a set bit after the mark could come from nowhere but
  // KesDataMarkRecord. Marking leaves the count alone, so the header needs no rewrite.
  dcb_->flags &= ~DATA_HEADER_DIRTY;
  ASSERT_EQ(KesDataMarkRecord(dcb_.get(), 3, '*'), 0u);
  EXPECT_EQ(dcb_->flags & DATA_HEADER_DIRTY, 0u);
  std::vector<uint8_t> after = ReadWholeFile(path_);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Record 3 starts at 129 + 2 * 20 = 169, and its first byte is the mark.
    if (i == 129 + 2 * 20) {
      EXPECT_EQ(after[i], '*');
    } else {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
  EXPECT_EQ(before[129 + 20], 'B');
  // A deleted-marked record reads like any other.
  ASSERT_EQ(KesDataGetRecord(dcb_.get(), 3, got.data()), 0u);
  EXPECT_EQ(got[0], '*');
}

TEST_F(Records, FailureTable) {
  Add('a');
  std::vector<uint8_t> r = Rec('x');
  uint32_t n = 0;
  struct Case {
    const char* what;
    Rc got;
    Rc want;
  };
  // The calls run here, in order, while the array is being built; the loop merely compares the
  // stored codes. With one record in the table, 0 and 2 are the numbers just outside the valid
  // range on either side.
  const Case kCases[] = {
      {"add null dcb", KesDataAddRecord(nullptr, r.data(), &n), DBE_NULL_POINTER},
      {"add null record", KesDataAddRecord(dcb_.get(), nullptr, &n), DBE_NULL_POINTER},
      {"add null number", KesDataAddRecord(dcb_.get(), r.data(), nullptr), DBE_NULL_POINTER},
      {"get null", KesDataGetRecord(dcb_.get(), 1, nullptr), DBE_NULL_POINTER},
      {"get null dcb", KesDataGetRecord(nullptr, 1, r.data()), DBE_NULL_POINTER},
      {"update null", KesDataUpdateRecord(dcb_.get(), 1, nullptr), DBE_NULL_POINTER},
      {"mark null", KesDataMarkRecord(nullptr, 1, '*'), DBE_NULL_POINTER},
      {"debump null", KesDataDebumpRecord(nullptr, 1), DBE_NULL_POINTER},
      {"get 0", KesDataGetRecord(dcb_.get(), 0, r.data()), DBE_BAD_RECORD_NUMBER},
      {"get count+1", KesDataGetRecord(dcb_.get(), 2, r.data()), DBE_BAD_RECORD_NUMBER},
      {"update 0", KesDataUpdateRecord(dcb_.get(), 0, r.data()), DBE_BAD_RECORD_NUMBER},
      {"update count+1", KesDataUpdateRecord(dcb_.get(), 2, r.data()), DBE_BAD_RECORD_NUMBER},
      {"mark 0", KesDataMarkRecord(dcb_.get(), 0, '*'), DBE_BAD_RECORD_NUMBER},
      {"mark count+1", KesDataMarkRecord(dcb_.get(), 2, '*'), DBE_BAD_RECORD_NUMBER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // One check covers the whole table above: a refused call that had changed the count or the file
  // would show here.
  EXPECT_EQ(dcb_->header.recordCount, 1u);
  EXPECT_EQ(ReadWholeFile(path_).size(), 149u);

  // Read-only: nothing is written.
  dcb_->flags |= DATA_READ_ONLY;
  EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), DBE_READ_ONLY);
  EXPECT_EQ(KesDataUpdateRecord(dcb_.get(), 1, r.data()), DBE_READ_ONLY);
  EXPECT_EQ(KesDataMarkRecord(dcb_.get(), 1, '*'), DBE_READ_ONLY);
  EXPECT_EQ(KesDataDebumpRecord(dcb_.get(), 1), DBE_READ_ONLY);
  EXPECT_EQ(dcb_->header.recordCount, 1u);
  // Reading stays allowed under the flag. It also overwrites r with record 1.
  EXPECT_EQ(KesDataGetRecord(dcb_.get(), 1, r.data()), 0u);
  dcb_->flags &= ~DATA_READ_ONLY;

  // A record length of 0 in the image.
  dcb_->header.recordLength = 0;
  EXPECT_EQ(KesDataGetRecord(dcb_.get(), 1, r.data()), DBE_BAD_RECORD_LENGTH);
  EXPECT_EQ(KesDataUpdateRecord(dcb_.get(), 1, r.data()), DBE_BAD_RECORD_LENGTH);
  EXPECT_EQ(KesDataMarkRecord(dcb_.get(), 1, '*'), DBE_BAD_RECORD_LENGTH);
  EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), DBE_BAD_RECORD_LENGTH);
  // Restored before the close in TearDown needs the real length again.
  dcb_->header.recordLength = 20;
  EXPECT_EQ(ReadWholeFile(path_).size(), 149u);

  // A file shorter than the count says: 38.
  dcb_->header.recordCount = 5;
  // Record 4 passes the check against the claimed count of 5, but it would start at 129 + 3 * 20 =
  // 189 in a file of 149 bytes, so the error comes from the read itself.
  EXPECT_EQ(KesDataGetRecord(dcb_.get(), 4, r.data()), KES_ERROR_HANDLE_EOF);
  dcb_->header.recordCount = 1;
}

TEST_F(Records, FailedWriteKeepsCount) {
  std::vector<uint8_t> r = Rec('w');
  // A number that an add to an empty table would not give, so finding it unchanged shows that the
  // output is set on success alone.
  uint32_t n = 77;
  FaultEnv env;
  // Declared after env, so it is destroyed first and the environment is never left pointing at a
  // dead object.
  ScopedEnv scoped(&env);
  env.FailAt(Op::kWrite, 1, KES_ERROR_DISK_FULL);
  EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), KES_ERROR_DISK_FULL);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(dcb_->header.recordCount, 0u);
  EXPECT_EQ(dcb_->flags & DATA_HEADER_DIRTY, 0u);
}

TEST_F(Records, DebumpWithdrawsOnlyTheLastRecord) {
  Add('a');
  Add('b');
  Add('c');
  // Removing record 2 would leave a hole before record 3, so just the number equal to the count is
  // accepted.
  EXPECT_EQ(KesDataDebumpRecord(dcb_.get(), 2), DBE_BAD_RECORD_NUMBER);
  // The refusal came after a flush and reread.
  EXPECT_EQ(dcb_->flags & DATA_HEADER_DIRTY, 0u);
  // Header, three records and the end-of-file byte 0x1A, which the plain adds had not written: 190
  // bytes.
  EXPECT_EQ(ReadWholeFile(path_).size(), 129u + 60u + 1u);
  EXPECT_EQ(KesDataDebumpRecord(dcb_.get(), 0), DBE_BAD_RECORD_NUMBER);
  ASSERT_EQ(KesDataDebumpRecord(dcb_.get(), 3), 0u);
  EXPECT_EQ(dcb_->header.recordCount, 2u);
  std::vector<uint8_t> bytes = ReadWholeFile(path_);
  ASSERT_EQ(bytes.size(), 129u + 40u + 1u);
  EXPECT_EQ(bytes.back(), 0x1A);
  // Byte 4 is the low byte of the header's record count, so the new count is on disk already and
  // does not wait for the close.
  EXPECT_EQ(bytes[4], 2);
  ASSERT_EQ(KesDataDebumpRecord(dcb_.get(), 2), 0u);
  ASSERT_EQ(KesDataDebumpRecord(dcb_.get(), 1), 0u);
  EXPECT_EQ(ReadWholeFile(path_).size(), 130u);
  // Nothing left: record 0 must not wrap the count.
  EXPECT_EQ(KesDataDebumpRecord(dcb_.get(), 0), DBE_BAD_RECORD_NUMBER);
  EXPECT_EQ(KesDataDebumpRecord(dcb_.get(), 1), DBE_BAD_RECORD_NUMBER);
  EXPECT_EQ(dcb_->header.recordCount, 0u);
}

// A one-field file whose record k starts at headerLength + (k - 1) * length.
class UsableLimit : public TempDirTest {
 protected:
  void SetUp() override { ResetVarsForTesting(); }
  void TearDown() override { ResetVarsForTesting(); }
  // The field is one byte shorter than `length` because the mark byte makes up the rest. One field
  // gives a header of 32 + 32 + 1 = 65 bytes. A failed ASSERT here leaves this helper but does not
  // stop the calling test.
  void Open(Dcb& dcb, uint32_t length) {
    std::vector<FieldDescriptor> fields = {Field("F", 'C', length - 1)};
    dcb.SetFile(File("u" + std::to_string(length) + ".dbf"));
    ASSERT_EQ(KesDataCreateFile(3, 1, fields.data(), dcb->fileName, 0, nullptr), 0u);
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  }
  // The codes of add, get, update and mark for the record starting at
  // `start` (the image claims records up to it; they are not on disk).
  std::vector<Rc> Codes(Dcb& dcb, uint32_t start) {
    const uint32_t length = dcb->header.recordLength;
    // `start` must be a real record start, since the division rounds down. For 393216 and length
    // 11: (393216 - 65) / 11 + 1 = 35742.
    const uint32_t k = (start - dcb->header.headerLength) / length + 1;
    std::vector<uint8_t> r(length, ' ');
    uint32_t n = 0;
    std::vector<Rc> codes;
    // An add goes to the slot after the count, so k - 1 makes it aim at record k.
    dcb->header.recordCount = k - 1;
    codes.push_back(KesDataAddRecord(dcb.get(), r.data(), &n));
    // Set explicitly because a refused add leaves k - 1, and the next three calls would then fail
    // on the record number instead of the limit.
    dcb->header.recordCount = k;
    codes.push_back(KesDataGetRecord(dcb.get(), k, r.data()));
    codes.push_back(KesDataUpdateRecord(dcb.get(), k, r.data()));
    codes.push_back(KesDataMarkRecord(dcb.get(), k, '*'));
    // Puts the table back to empty so that Codes can be called again on the same control block:
    // count 0, no pending header, and 66 bytes for the header and its end-of-file byte. An
    // accepted add at a high offset would otherwise leave a very large file behind.
    dcb->header.recordCount = 0;
    dcb->flags &= ~DATA_HEADER_DIRTY;
    SetFileSizeTo(dcb, 66);
    return codes;
  }
  // Sets the file length by writing zero bytes at offset `size`.
  void SetFileSizeTo(Dcb& dcb, uint32_t size) {
    uint32_t count = 0, offset = size;
    ASSERT_EQ(KesWriteAtFile(dcb->handle, &count, "", &offset, nullptr), 0u);
  }
};

// The limit U is the lock offset, halved when the flag is set, less a reserve of 131072: 1048576 /
// 2 - 131072 = 393216. A record that starts at U is refused, and one that ends exactly there is
// accepted.
TEST_F(UsableLimit, HalfLockPlacementAndDefaultReserve) {
  const std::vector<Rc> kRefused(4, DBE_SIZE_LIMIT);
  const std::vector<Rc> kAllowed(4, 0);
  {
    Dcb dcb(1);
    Open(dcb, 11);  // record 35742 starts at 65 + 35741 * 11 = 393216
    dcb->lockOffset = 1048576;
    dcb->flags |= DATA_HALF_LOCK_OFFSET;
    EXPECT_EQ(Codes(dcb, 393216), kRefused);
    // The record 11 bytes lower still lies below the limit.
    EXPECT_EQ(Codes(dcb, 393216 - 11), kAllowed);
    // Without the flag U = 917504.
    dcb->flags &= ~DATA_HALF_LOCK_OFFSET;
    EXPECT_EQ(Codes(dcb, 393216), kAllowed);
    // No bound when lockOffset is 0.
    dcb->lockOffset = 0;
    EXPECT_EQ(Codes(dcb, 393216), kAllowed);
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
  {
    Dcb dcb(1);
    Open(dcb, 3);  // record 305814 starts at 65 + 305813 * 3 = 917504
    dcb->lockOffset = 1048576;
    EXPECT_EQ(Codes(dcb, 917504), kRefused);
    EXPECT_EQ(Codes(dcb, 917504 - 3), kAllowed);
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
}

TEST_F(UsableLimit, LockOffsetBelowTheReserveLeavesNoRoom) {
  Dcb dcb(1);
  Open(dcb, 11);
  const std::vector<Rc> kRefused(4, DBE_SIZE_LIMIT);
  // The reserve is 131072, so the first value leaves exactly 0 and the others less. In unsigned
  // arithmetic 100000 - 131072 would wrap to 4294936224 and allow nearly everything, so the limit
  // has to stop at 0 and refuse even the first record at 65.
  for (uint32_t lock_offset : {131072u, 100000u, 1u}) {
    SCOPED_TRACE(lock_offset);
    dcb->lockOffset = lock_offset;
    EXPECT_EQ(Codes(dcb, 65), kRefused);
  }
  // Half of 262144 equals the reserve: no room either.
  dcb->lockOffset = 262144;
  dcb->flags |= DATA_HALF_LOCK_OFFSET;
  EXPECT_EQ(Codes(dcb, 65), kRefused);
  // A smaller reserve makes room again.
  uint32_t reserve = 1000;
  // The limit becomes 262144 / 2 - 1000 = 130072, well above 65. TearDown resets the variable for
  // later tests.
  ASSERT_EQ(KesSetVar(&reserve, VAR_SIZE_RESERVE), 0u);
  EXPECT_EQ(Codes(dcb, 65), (std::vector<Rc>{0, 0, 0, 0}));
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

// Records every hook call and answers from a table.
struct HookLog {
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // event, record number
  // Indexed directly by event number; events run from 1 to 5 here, so slot 0 stays unused.
  Rc answer[6] = {};
  uint8_t rewrite = 0;  // when set, event 1 replaces the first byte
};
// The hook's signature has no argument for caller data, so the log is reached through this
// pointer. It must point to a live HookLog as long as LoggingHook is installed.
HookLog* g_log = nullptr;

uint32_t LoggingHook(uint32_t event, DataControlBlock*, void* record, uint32_t number) {
  g_log->calls.emplace_back(event, number);
  if (event == RECORD_EVENT_READ && g_log->rewrite != 0) {
    static_cast<uint8_t*>(record)[0] = g_log->rewrite;
  }
  return g_log->answer[event];
}

TEST_F(Records, HookEventsAndTheirResults) {
  HookLog log;
  g_log = &log;
  dcb_->recordHook = LoggingHook;
  std::vector<uint8_t> r = Rec('h');
  uint32_t n = 0;

  ASSERT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), 0u);
  ASSERT_EQ(KesDataGetRecord(dcb_.get(), 1, r.data()), 0u);
  ASSERT_EQ(KesDataUpdateRecord(dcb_.get(), 1, r.data()), 0u);
  // An add raises 2 before and 3 after the write, both with record number 0 and not the new
  // number. A get raises 1, and an update raises 4 and 5, with the real number.
  EXPECT_EQ(log.calls,
            (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {3, 0}, {1, 1}, {4, 1}, {5, 1}}));

  // Event 2 refuses: nothing written, count unchanged.
  log.calls.clear();
  log.answer[2] = 5;
  EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), 5u);
  EXPECT_EQ(dcb_->header.recordCount, 1u);
  EXPECT_EQ(ReadWholeFile(path_).size(), 149u);
  EXPECT_EQ(log.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}));
  log.answer[2] = 0;

  // Event 3's answer becomes the result of a successful add.
  log.answer[3] = 9;
  // A nonzero result therefore does not prove that the add failed: the record is in the table and
  // the count has gone up to 2.
  EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), 9u);
  EXPECT_EQ(dcb_->header.recordCount, 2u);
  log.answer[3] = 0;

  // Event 4 refuses: the record stays as it was.
  log.answer[4] = 6;
  std::vector<uint8_t> other = Rec('o');
  EXPECT_EQ(KesDataUpdateRecord(dcb_.get(), 1, other.data()), 6u);
  EXPECT_EQ(ReadWholeFile(path_)[129], 'h');
  log.answer[4] = 0;

  // Event 5 after a successful write: its answer is the result, the record
  // is written.
  log.answer[5] = 7;
  EXPECT_EQ(KesDataUpdateRecord(dcb_.get(), 1, other.data()), 7u);
  EXPECT_EQ(ReadWholeFile(path_)[129], 'o');

  // A failing write still raises event 5; the write's code wins.
  log.calls.clear();
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.FailAt(Op::kWrite, 1, KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(KesDataUpdateRecord(dcb_.get(), 1, r.data()), KES_ERROR_ACCESS_DENIED);
    // Armed again because the update used up the first failure. Event 5 still answers 7 at this
    // point, so getting the write's code back shows which of the two takes precedence.
    env.FailAt(Op::kWrite, 1, KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(KesDataAddRecord(dcb_.get(), r.data(), &n), KES_ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(log.calls,
            (std::vector<std::pair<uint32_t, uint32_t>>{{4, 1}, {5, 1}, {2, 0}, {3, 0}}));
  log.answer[5] = 0;

  // Event 1 may change the buffer and its answer is the read's result.
  log.rewrite = '#';
  log.answer[1] = 11;
  std::vector<uint8_t> got(20);
  EXPECT_EQ(KesDataGetRecord(dcb_.get(), 1, got.data()), 11u);
  EXPECT_EQ(got[0], '#');
  EXPECT_EQ(got[1], 'o');
  // No hook call after a failed read.
  log.calls.clear();
  dcb_->header.recordCount = 9;
  // Record 9 would start at 129 + 8 * 20 = 289, past the end of a file with two records, so the
  // read fails after the number check has passed.
  EXPECT_EQ(KesDataGetRecord(dcb_.get(), 9, got.data()), KES_ERROR_HANDLE_EOF);
  EXPECT_TRUE(log.calls.empty());
  dcb_->header.recordCount = 2;
  // The control block outlives the local log and is closed in TearDown, so the hook and the
  // pointer are both cleared before the log goes out of scope.
  dcb_->recordHook = nullptr;
  g_log = nullptr;
}

TEST_F(Records, OpenWithMoreRoomThanFields) {
  Add('a');
  Add('b');
  Add('c');
  Add('d');
  ASSERT_EQ(KesDataCloseFile(dcb_.get()), 0u);
  // fieldCount goes in as the room for descriptors, 4, and comes back as the number found in the
  // file, 3. The guard bytes behind the block show that the open did not write past that room.
  Dcb roomy(4, path_);
  ASSERT_EQ(KesDataOpenFile(roomy.get(), 0), 0u);
  EXPECT_EQ(roomy->fieldCount, 3u);
  EXPECT_EQ(roomy->header.recordCount, 4u);
  std::vector<uint8_t> got(20);
  ASSERT_EQ(KesDataGetRecord(roomy.get(), 4, got.data()), 0u);
  EXPECT_EQ(got, Rec('d'));
  EXPECT_TRUE(roomy.GuardIntact());
  EXPECT_EQ(KesDataCloseFile(roomy.get()), 0u);
}

}  // namespace
}  // namespace kes::testing
