// What programs meet after a writer died: every open judges what it left
// (records the data header does not count, an index's incomplete-update
// mark), a file judged damaged reads but refuses every write and keeps its
// bytes, readers' shared locks work while writers' exclusive ones are
// refused, and the repairs mend the files while other programs keep them
// open. The kill test at the end drives all of it from a writer killed at a
// random moment (KES_AFTER_CRASH_RUNS kills per variant, default 2; the
// seed is printed and KES_AFTER_CRASH_SEED replays it). The cache settings
// come from the cache_* labels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash/kill_writer.h"
#include "kesdb32.h"
#include "support/channel.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

constexpr uint32_t kDenyNone = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
constexpr uint32_t kDenyWrite = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_WRITE;
constexpr uint32_t kStateFlagsAt = 0x98;

// The data file and both indexes opened one by one, each open's answer
// kept (Shop::Open stops at the first answer that is not 0).
class Opened {
 public:
  Opened(const Shop& shop, uint32_t mode)
      : dcb_((KES_DCB_SIZE(Shop::kFields) + 7) / 8, 0),
        icb_{std::vector<uint64_t>((KES_ICB_SIZE(Shop::kNodeSize) + 7) / 8, 0),
             std::vector<uint64_t>((KES_ICB_SIZE(Shop::kNodeSize) + 7) / 8, 0)} {
    dcb()->openMode = mode;
    dcb()->fieldCount = Shop::kFields;
    dcb()->fileName = shop.data.c_str();
    data_rc = KesDataOpenFile(dcb(), 0);
    for (int i = 0; i < 2; ++i) {
      icb(i)->dataFile = dcb();
      icb(i)->fileName = i == 0 ? shop.by_item.c_str() : shop.by_city.c_str();
      icb(i)->openMode = mode;
      icb(i)->header.nodeSize = Shop::kNodeSize;
      index_rc[i] = KesIx4OpenFile(icb(i), 0);
    }
  }
  ~Opened() { Close(); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  void Close() {
    for (int i = 0; i < 2; ++i) {
      if (icb(i)->handle != 0) (void)KesIx4CloseFile(icb(i));
    }
    if (dcb()->handle != 0) (void)KesDataCloseFile(dcb());
  }
  DataControlBlock* dcb() { return reinterpret_cast<DataControlBlock*>(dcb_.data()); }
  IndexControlBlock* icb(int i) { return reinterpret_cast<IndexControlBlock*>(icb_[i].data()); }

  uint32_t data_rc = 0;
  uint32_t index_rc[2] = {0, 0};

 private:
  std::vector<uint64_t> dcb_;
  std::vector<uint64_t> icb_[2];
};

struct Snapshot {
  std::vector<uint8_t> data, memo, item, city;
  explicit Snapshot(const Shop& s)
      : data(ReadWholeFile(s.data)),
        memo(ReadWholeFile(s.memo)),
        item(ReadWholeFile(s.by_item)),
        city(ReadWholeFile(s.by_city)) {}
  void Restore(const Shop& s) const {
    WriteWholeFile(s.data, data);
    WriteWholeFile(s.memo, memo);
    WriteWholeFile(s.by_item, item);
    WriteWholeFile(s.by_city, city);
  }
  bool operator==(const Snapshot& o) const {
    return data == o.data && memo == o.memo && item == o.item && city == o.city;
  }
};

// A sound table of `n` records, closed.
void MakeShop(const Shop& shop, uint32_t n) {
  ASSERT_EQ(shop.CreateFiles(), 0u);
  Shop::Open o(shop);
  ASSERT_EQ(o.rc, 0u);
  for (uint32_t i = 1; i <= n; ++i) ASSERT_EQ(o.Insert(Shop::Record(i), nullptr), 0u);
  ASSERT_EQ(o.Close(), 0u);
}

// What a writer killed between its appends and their header flushes leaves:
// one whole record past the count in the data file, the mark in an index.
constexpr uint32_t kDataCount = 1;
constexpr uint32_t kIndexMark = 2;

void Inflict(const Shop& shop, uint32_t damage) {
  if (damage & kDataCount) {
    std::vector<uint8_t> bytes = ReadWholeFile(shop.data);
    bytes.pop_back();  // the end-of-file byte
    const std::string extra = Shop::Record(999);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    WriteWholeFile(shop.data, bytes);
  }
  if (damage & kIndexMark) {
    std::vector<uint8_t> bytes = ReadWholeFile(shop.by_item);
    bytes[kStateFlagsAt] |= IX4_STATE_UNFINISHED;
    WriteWholeFile(shop.by_item, bytes);
  }
}

// A whole key of the item index (the store takes the index's key length).
std::string ItemKey(const char* text) {
  std::string key(Shop::kItemLength, ' ');
  std::memcpy(key.data(), text, std::strlen(text));
  return key;
}

// Inserts through both indexes of `o`: the list form, as Shop::Open does.
uint32_t InsertBoth(Opened& o, const std::string& record, uint32_t* recno) {
  std::string copy = record;
  uint8_t keys[2][IX4_MAX_KEY_LENGTH];
  AccessPack packs[2] = {};
  for (int i = 0; i < 2; ++i) {
    packs[i].index = o.icb(i);
    packs[i].keyBuffer = keys[i];
    packs[i].recordBuffer = copy.data();
    packs[i].next = i == 0 ? &packs[1] : nullptr;
  }
  packs[1].packFlags = PACK_SHARES_RECORD;
  uint32_t failing = 0;
  const uint32_t rc = KesIx4InsertEx(&packs[0], &failing);
  if (rc == 0 && recno != nullptr) *recno = packs[0].recordNumber;
  return rc;
}

uint32_t LockAll(Opened& o, uint32_t mode) {
  if (uint32_t rc = KesLockDataHeader(o.dcb(), mode, 10000)) return rc;
  for (int i = 0; i < 2; ++i) {
    if (uint32_t rc = KesLockIx4File(o.icb(i), mode, 10000)) return rc;
  }
  return 0;
}

uint32_t UnlockAll(Opened& o) {
  for (int i = 1; i >= 0; --i) {
    if (uint32_t rc = KesUnlockIx4File(o.icb(i))) return rc;
  }
  return KesUnlockDataHeader(o.dcb());
}

class AfterCrashTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Shop shop_{dir_.path()};
};

// Every writing entry point of a block answered 8318 answers 8318 again and
// leaves every byte of every file as it was; reads go on.
TEST_F(AfterCrashTest, ABlockAnswered8318WritesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 20));
  uint32_t memo_block = 0;
  {
    Shop::Open o(shop_);
    ASSERT_EQ(KesMemoAdd(o.dcb(), 5, 5, "hello", &memo_block, 0), 0u);
    ASSERT_EQ(o.Close(), 0u);
  }
  const Snapshot sound(shop_);
  using Op = std::function<uint32_t(Opened&)>;
  struct Case {
    const char* what;
    uint32_t refused_by;  // the damage that makes it refuse
    Op op;
  };
  const std::string rec = Shop::Record(5000);
  const Case kCases[] = {
      {"add a record", kDataCount,
       [&](Opened& o) {
         std::string r = rec;
         uint32_t n = 0;
         return KesDataAddRecord(o.dcb(), r.data(), &n);
       }},
      {"rewrite a record", kDataCount,
       [&](Opened& o) {
         std::string r = rec;
         return KesDataUpdateRecord(o.dcb(), 1, r.data());
       }},
      {"mark a record deleted", kDataCount,
       [](Opened& o) { return KesDataMarkRecord(o.dcb(), 1, '*'); }},
      {"withdraw the last record", kDataCount,
       [](Opened& o) { return KesDataDebumpRecord(o.dcb(), o.dcb()->header.recordCount); }},
      {"flush the data header", kDataCount, [](Opened& o) { return KesDataFlushHeader(o.dcb()); }},
      {"empty the data file", kDataCount, [](Opened& o) { return KesDataZapHeader(o.dcb()); }},
      {"add a memo value", kDataCount,
       [](Opened& o) {
         uint32_t block = 0;
         return KesMemoAdd(o.dcb(), 5, 5, "fresh", &block, 0);
       }},
      {"rewrite a memo value", kDataCount,
       [&](Opened& o) {
         uint32_t block = memo_block;
         return KesMemoUpdate(o.dcb(), &block, 0, 7, "changed");
       }},
      {"delete a memo value", kDataCount,
       [&](Opened& o) { return KesMemoDelete(o.dcb(), memo_block); }},
      {"insert a record and its key", kDataCount | kIndexMark,
       [&](Opened& o) {
         std::string r = rec;
         uint8_t key[IX4_MAX_KEY_LENGTH];
         uint32_t n = 0, status = 0;
         return KesIx4Insert(o.icb(0), key, &n, r.data(), &status);
       }},
      {"update a record and its key", kDataCount | kIndexMark,
       [&](Opened& o) {
         std::string r = rec;
         uint8_t key[IX4_MAX_KEY_LENGTH];
         uint32_t status = 0;
         return KesIx4Update(o.icb(0), key, 1, r.data(), &status);
       }},
      {"insert into both indexes", kDataCount | kIndexMark,
       [&](Opened& o) { return InsertBoth(o, rec, nullptr); }},
      {"store a key", kIndexMark,
       [](Opened& o) { return KesIx4StoreKey(o.icb(0), ItemKey("NEWKEY").data(), 77); }},
      {"delete a key", kIndexMark,
       [](Opened& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH];
         uint32_t n = 0;
         const uint32_t rc = KesIx4FirstKey(o.icb(0), key, &n);
         return rc != 0 ? rc : KesIx4DeleteKey(o.icb(0), key, n);
       }},
      {"insert through the tree manager", kIndexMark,
       [](Opened& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH] = {'A'};
         return KesFuncIx4BTM(BTM_INSERT, o.icb(0), key, 99);
       }},
      {"write the index header back", kIndexMark,
       [](Opened& o) { return KesIx4FlushHeader(o.icb(0)); }},
      {"empty the index", kIndexMark, [](Opened& o) { return KesIx4ZapHeader(o.icb(0)); }},
  };
  for (const uint32_t mode : {kDenyNone, kDenyWrite}) {
    for (const uint32_t damage : {kDataCount, kIndexMark, kDataCount | kIndexMark}) {
      for (const Case& c : kCases) {
        if ((c.refused_by & damage) == 0) continue;
        SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode) + ", damage " +
                     std::to_string(damage));
        sound.Restore(shop_);
        Inflict(shop_, damage);
        const Snapshot damaged(shop_);
        {
          Opened o(shop_, mode);
          EXPECT_EQ(o.data_rc, (damage & kDataCount) ? DBE_UNFINISHED_UPDATE : 0u);
          EXPECT_EQ(o.index_rc[0], (damage & kIndexMark) ? DBE_UNFINISHED_UPDATE : 0u);
          EXPECT_EQ(o.index_rc[1], 0u);
          EXPECT_EQ(c.op(o), DBE_UNFINISHED_UPDATE);
          // Reading goes on.
          std::string got(Shop::kRecordLength, ' ');
          EXPECT_EQ(KesDataGetRecord(o.dcb(), 20, got.data()), 0u);
          EXPECT_EQ(got, Shop::Record(20));
          uint8_t key[IX4_MAX_KEY_LENGTH];
          uint32_t n = 0;
          EXPECT_EQ(KesIx4FirstKey(o.icb(0), key, &n), 0u);
          o.Close();
        }
        EXPECT_TRUE(Snapshot(shop_) == damaged) << "bytes changed";
      }
    }
  }
}

// The README's C example, run after a crash: it refuses to write instead
// of overwriting the uncounted record and cutting the file at close.
TEST_F(AfterCrashTest, TheReadmeExampleRefusesToWriteAfterACrash) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 3));
  Inflict(shop_, kDataCount);
  const std::vector<uint8_t> before = ReadWholeFile(shop_.data);
  std::vector<uint64_t> storage((KES_DCB_SIZE(Shop::kFields) + 7) / 8, 0);
  auto* dcb = reinterpret_cast<DataControlBlock*>(storage.data());
  dcb->openMode = 0x42; /* read-write, deny none */
  dcb->fieldCount = Shop::kFields;
  dcb->fileName = shop_.data.c_str();
  EXPECT_EQ(KesDataOpenFile(dcb, 0), DBE_UNFINISHED_UPDATE);
  std::string record(Shop::kRecordLength, ' ');
  std::memcpy(record.data() + 1, "Ada", 3);
  uint32_t recno = 0;
  EXPECT_EQ(KesDataAddRecord(dcb, record.data(), &recno), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(KesDataCloseFile(dcb), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(ReadWholeFile(shop_.data), before);
  // The one repair mends it; the example then works.
  ASSERT_EQ(shop_.RepairAll(), 0u);
  std::string problems;
  EXPECT_TRUE(shop_.CheckAll(&problems)) << problems;
  std::memset(storage.data(), 0, storage.size() * sizeof storage[0]);
  dcb->openMode = 0x42;
  dcb->fieldCount = Shop::kFields;
  dcb->fileName = shop_.data.c_str();
  ASSERT_EQ(KesDataOpenFile(dcb, 0), 0u);
  EXPECT_EQ(dcb->header.recordCount, 4u);  // the record the crash left is counted
  EXPECT_EQ(KesDataAddRecord(dcb, record.data(), &recno), 0u);
  EXPECT_EQ(recno, 5u);
  EXPECT_EQ(KesDataCloseFile(dcb), 0u);
}

// Readers keep reading a damaged table under shared locks; a writer's
// exclusive lock answers 8318 holding nothing, and a reader cannot convert
// its lock into a writer's.
TEST_F(AfterCrashTest, SharedLocksReadExclusiveLocksAreRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 10));
  Inflict(shop_, kDataCount | kIndexMark);
  Opened o(shop_, kDenyNone);
  ASSERT_EQ(o.data_rc, DBE_UNFINISHED_UPDATE);
  ASSERT_EQ(KesLockDataHeader(o.dcb(), LOCK_SHARED, 0), 0u);
  ASSERT_EQ(KesLockIx4File(o.icb(0), LOCK_SHARED, 0), 0u);
  std::string got(Shop::kRecordLength, ' ');
  uint8_t key[IX4_MAX_KEY_LENGTH];
  uint32_t n = 0;
  EXPECT_EQ(KesIx4GetFirst(o.icb(0), key, &n, got.data()), 0u);
  EXPECT_EQ(KesLockIx4File(o.icb(0), LOCK_CONVERT, 0), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(KesLockDataHeader(o.dcb(), LOCK_CONVERT, 0), DBE_UNFINISHED_UPDATE);
  EXPECT_NE(o.icb(0)->flags & INDEX_LOCK_SHARED, 0u);
  EXPECT_EQ(KesUnlockIx4File(o.icb(0)), 0u);
  EXPECT_EQ(KesUnlockDataHeader(o.dcb()), 0u);
  EXPECT_EQ(KesLockDataHeader(o.dcb(), 0, 0), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(o.dcb()->headerLockCount, 0u);
  EXPECT_EQ(KesLockIx4File(o.icb(0), 0, 0), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(o.icb(0)->lockCount, 0u);
  // Another handle can take what the refused locks did not keep.
  Opened other(shop_, kDenyNone);
  EXPECT_EQ(KesLockIx4File(other.icb(0), LOCK_SHARED, 0), 0u);
  EXPECT_EQ(KesUnlockIx4File(other.icb(0)), 0u);
}

// A mark or an uncounted record seen while another handle holds an
// exclusive lock is that writer's change in progress: the open answers 0,
// and the first lock, taken once the writer is done, finds sound files.
TEST_F(AfterCrashTest, AnOpenBesideALiveWritersLockLeavesTheVerdictToTheFirstLock) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 5));
  Channel channel;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Shop::Open w(shop_);
    bool ok = w.rc == 0 && KesLockDataHeader(w.dcb(), 0, 5000) == 0 &&
              KesLockIx4File(w.icb(0), 0, 5000) == 0 && KesLockIx4File(w.icb(1), 0, 5000) == 0 &&
              w.Insert(Shop::Record(6), nullptr) == 0;
    channel.TellParent(ok ? 'w' : 'x');  // in the middle of its change
    (void)channel.FromParent();
    ok = ok && KesUnlockIx4File(w.icb(1)) == 0 && KesUnlockIx4File(w.icb(0)) == 0 &&
         KesUnlockDataHeader(w.dcb()) == 0 && w.Close() == 0;
    channel.TellParent(ok ? 'd' : 'x');
    _exit(0);
  }
  ASSERT_EQ(channel.FromChild(), 'w');
  {
    // What the writer has done so far: a record its header does not count
    // yet, and marked indexes.
    const std::vector<uint8_t> item = ReadWholeFile(shop_.by_item);
    EXPECT_NE(item[kStateFlagsAt] & IX4_STATE_UNFINISHED, 0);
    const std::vector<uint8_t> data = ReadWholeFile(shop_.data);
    EXPECT_GE(data.size(), 32u * Shop::kFields + 33 + 6 * Shop::kRecordLength);
    Opened o(shop_, kDenyNone);
    EXPECT_EQ(o.data_rc, 0u);
    EXPECT_EQ(o.index_rc[0], 0u);
    EXPECT_EQ(o.index_rc[1], 0u);
    EXPECT_EQ(o.dcb()->header.recordCount, 5u);
    channel.TellChild('g');
    EXPECT_EQ(channel.FromChild(), 'd');
    EXPECT_EQ(KesLockDataHeader(o.dcb(), 0, 5000), 0u);
    EXPECT_EQ(KesLockIx4File(o.icb(0), 0, 5000), 0u);
    EXPECT_EQ(o.dcb()->header.recordCount, 6u);
    std::string got(Shop::kRecordLength, ' ');
    uint8_t key[IX4_MAX_KEY_LENGTH];
    uint32_t n = 0;
    EXPECT_EQ(KesIx4GetLast(o.icb(0), key, &n, got.data()), 0u);
    EXPECT_EQ(got, Shop::Record(6));
    EXPECT_EQ(KesUnlockIx4File(o.icb(0)), 0u);
    EXPECT_EQ(KesUnlockDataHeader(o.dcb()), 0u);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

// A mark this block did not set survives its ordinary write-back: a writer
// killed while holding its lock left it, and only a rebuild clears it.
TEST_F(AfterCrashTest, AFoundMarkOutlivesAnOrdinaryWriteBack) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 5));
  Channel channel;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Shop::Open w(shop_);
    const bool ok = w.rc == 0 && KesLockIx4File(w.icb(0), 0, 5000) == 0 &&
                    KesIx4StoreKey(w.icb(0), ItemKey("ZZZ").data(), 5) == 0;
    channel.TellParent(ok ? 'w' : 'x');
    pause();
    _exit(0);
  }
  const char reply = channel.FromChild();
  {
    // Opened while the writer holds its lock: its mark is not judged.
    Opened o(shop_, kDenyNone);
    EXPECT_EQ(o.index_rc[0], 0u);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(reply, 'w');
    // A careless program writes without a lock and writes its header back.
    EXPECT_EQ(KesIx4StoreKey(o.icb(0), ItemKey("AAA").data(), 1), 0u);
    EXPECT_EQ(KesIx4FlushHeader(o.icb(0)), 0u);
    EXPECT_NE(ReadWholeFile(shop_.by_item)[kStateFlagsAt] & IX4_STATE_UNFINISHED, 0);
  }
  Opened again(shop_, kDenyNone);
  EXPECT_EQ(again.index_rc[0], DBE_UNFINISHED_UPDATE);
  again.Close();
  EXPECT_EQ(shop_.RepairAll(), 0u);
  EXPECT_EQ(ReadWholeFile(shop_.by_item)[kStateFlagsAt] & IX4_STATE_UNFINISHED, 0);
}

// What a repair cannot do online: a file another program opened denying
// writers. The repair answers the sharing violation and changes nothing.
TEST_F(AfterCrashTest, ARepairBesideADenyWriteOpenChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 4));
  Inflict(shop_, kDataCount | kIndexMark);
  const Snapshot damaged(shop_);
  {
    Opened holder(shop_, KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_WRITE);
    EXPECT_EQ(holder.data_rc, DBE_UNFINISHED_UPDATE);
    EXPECT_EQ(KesRepairDataFile(shop_.data.c_str(), nullptr, nullptr, nullptr, nullptr),
              KES_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(KesRepairIx4File(shop_.data.c_str(), shop_.by_item.c_str(), 0, 0, nullptr, nullptr,
                               nullptr, nullptr),
              KES_ERROR_SHARING_VIOLATION);
  }
  EXPECT_TRUE(Snapshot(shop_) == damaged);
  EXPECT_EQ(shop_.RepairAll(), 0u);
}

// With VAR_AUTO_REPAIR the first exclusive lock mends what it finds: the
// data count from the records present, then (the data file locked) each
// marked index by a rebuild; the writer goes on. (Here both indexes carry
// the mark, as after a writer killed once it had stored both keys.)
TEST_F(AfterCrashTest, AutoRepairMendsUnderTheFirstExclusiveLock) {
  ASSERT_NO_FATAL_FAILURE(MakeShop(shop_, 8));
  Inflict(shop_, kDataCount | kIndexMark);
  std::vector<uint8_t> city = ReadWholeFile(shop_.by_city);
  city[kStateFlagsAt] |= IX4_STATE_UNFINISHED;
  WriteWholeFile(shop_.by_city, city);
  uint32_t on = 1, off = 0;
  ASSERT_EQ(KesSetVar(&on, VAR_AUTO_REPAIR), 0u);
  {
    Opened o(shop_, kDenyNone);
    EXPECT_EQ(o.data_rc, DBE_UNFINISHED_UPDATE);
    EXPECT_EQ(o.index_rc[0], DBE_UNFINISHED_UPDATE);
    // The index first: its data file is not locked, so it is not rebuilt.
    EXPECT_EQ(KesLockIx4File(o.icb(0), 0, 0), DBE_UNFINISHED_UPDATE);
    ASSERT_EQ(LockAll(o, 0), 0u);
    EXPECT_EQ(o.dcb()->header.recordCount, 9u);
    uint32_t recno = 0;
    EXPECT_EQ(InsertBoth(o, Shop::Record(100), &recno), 0u);
    EXPECT_EQ(recno, 10u);
    for (int i = 1; i >= 0; --i) EXPECT_EQ(KesUnlockIx4File(o.icb(i)), 0u);
    EXPECT_EQ(KesUnlockDataHeader(o.dcb()), 0u);
  }
  ASSERT_EQ(KesSetVar(&off, VAR_AUTO_REPAIR), 0u);
  std::string problems;
  EXPECT_TRUE(shop_.CheckAll(&problems)) << problems;
}

uint32_t UnlockDataFirst(Opened& o) {
  if (uint32_t rc = KesUnlockDataHeader(o.dcb())) return rc;
  for (int i = 1; i >= 0; --i) {
    if (uint32_t rc = KesUnlockIx4File(o.icb(i))) return rc;
  }
  return 0;
}

// Damage a file may show that an open answering 0 leaves a writer free to
// write over: none but a partial record or a missing end-of-file byte.
bool OnlyHarmless(const std::string& problems) {
  for (const uint32_t kind : ProblemKinds(problems)) {
    if (kind != KES_CHECK_DATA_SIZE && kind != KES_CHECK_DATA_END) return false;
  }
  return true;
}

// The writer: inserts item first, first + 1, ... and reports each once its
// insert (and, with locks, its unlocks) returned; until killed.
[[noreturn]] void Writer(const Shop& shop, uint32_t mode, bool locks, int ack_fd) {
  Opened o(shop, mode);
  if (o.data_rc != 0 || o.index_rc[0] != 0 || o.index_rc[1] != 0) _exit(3);
  for (uint32_t n = 1;; ++n) {
    if (locks && LockAll(o, 0) != 0) _exit(3);
    uint32_t recno = 0;
    if (InsertBoth(o, Shop::Record(n), &recno) != 0) _exit(3);
    // Every other insert gives the data file back first: its header is then
    // on disk while the index's changes may still be held by write-back.
    if (locks && (n % 2 == 0 ? UnlockDataFirst(o) : UnlockAll(o)) != 0) _exit(3);
    const Ack ack{n, recno};
    if (write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(3);
  }
}

// A program that has the files open through the crash and the repair: it
// reads under shared locks while they are damaged, and once told the
// repair is done, writes under exclusive locks. Answers 'k' when all went
// as it should.
[[noreturn]] void Bystander(const Shop& shop, Channel* channel) {
  Opened o(shop, kDenyNone);
  bool ok = o.data_rc == 0 || o.data_rc == DBE_UNFINISHED_UPDATE;
  ok = ok && LockAll(o, LOCK_SHARED) == 0;
  uint8_t key[IX4_MAX_KEY_LENGTH];
  std::string record(Shop::kRecordLength, ' ');
  uint32_t n = 0;
  const uint32_t first = KesIx4GetFirst(o.icb(0), key, &n, record.data());
  ok = ok && (first == 0 || first == DBE_INDEX_EMPTY) && UnlockAll(o) == 0;
  channel->TellParent(ok ? 'o' : 'x');
  (void)channel->FromParent();  // the repair is done
  ok = ok && LockAll(o, 0) == 0 && InsertBoth(o, Shop::Record(7777777, "bystander"), &n) == 0 &&
       UnlockAll(o) == 0;
  o.Close();
  channel->TellParent(ok ? 'k' : 'x');
  _exit(0);
}

// A writer killed at a random moment, for each share mode, with and
// without locks; then the files are opened, read, refused to writers,
// repaired while another program has them open, and checked: every record
// acknowledged before the kill is there, keyed once in each index.
TEST(AfterCrashKillTest, EveryOpenJudgesAndTheRepairRunsBesideOpenFiles) {
  const uint32_t runs = EnvNumber("KES_AFTER_CRASH_RUNS", 2);
  const uint32_t seed =
      EnvNumber("KES_AFTER_CRASH_SEED", static_cast<uint32_t>(std::time(nullptr)));
  std::printf("[after crash] %u kills per variant, seed %u (KES_AFTER_CRASH_SEED replays)\n", runs,
              seed);
  std::mt19937 random(seed);
  uint32_t judged = 0, sound = 0;
  for (const uint32_t mode : {kDenyNone, kDenyWrite}) {
    for (const bool locks : {true, false}) {
      for (uint32_t run = 0; run < runs; ++run) {
        SCOPED_TRACE("mode " + std::to_string(mode) + (locks ? ", locks" : ", no locks") +
                     ", run " + std::to_string(run) + ", seed " + std::to_string(seed));
        TempDir dir;
        const Shop shop(dir.path());
        ASSERT_EQ(shop.CreateFiles(), 0u);
        std::vector<Ack> acknowledged;
        const uint32_t wait_for = 1 + random() % 60;
        const uint32_t spin_us = random() % 2000;
        ASSERT_EQ(KillWriter([&](int fd) { Writer(shop, mode, locks, fd); }, wait_for, spin_us,
                             &acknowledged),
                  "");

        // Every open judges; a damaged file reads and refuses writers.
        const Snapshot left(shop);
        bool all_zero = false;
        {
          Opened o(shop, kDenyNone);
          for (const uint32_t rc : {o.data_rc, o.index_rc[0], o.index_rc[1]}) {
            EXPECT_TRUE(rc == 0 || rc == DBE_UNFINISHED_UPDATE) << rc;
          }
          std::string record(Shop::kRecordLength, ' ');
          for (uint32_t r = 1; r <= o.dcb()->header.recordCount; ++r) {
            ASSERT_EQ(KesDataGetRecord(o.dcb(), r, record.data()), 0u);
          }
          if (o.data_rc != 0 || o.index_rc[0] != 0 || o.index_rc[1] != 0) {
            ++judged;
            EXPECT_EQ(InsertBoth(o, Shop::Record(1u << 30), nullptr), DBE_UNFINISHED_UPDATE);
            EXPECT_EQ(LockAll(o, 0), DBE_UNFINISHED_UPDATE);
          } else {
            ++sound;
            all_zero = true;
          }
        }
        if (all_zero) {
          // Nobody holds a lock now: opens answering 0 vouch that a writer
          // may go on.
          std::string problems;
          if (!shop.CheckAll(&problems)) {
            EXPECT_TRUE(OnlyHarmless(problems)) << "opens answered 0 over:\n" << problems;
          }
        }
        EXPECT_TRUE(Snapshot(shop) == left) << "a refused writer changed the files";

        // The repair, while another program has the files open and locks.
        Channel channel;
        const pid_t bystander = fork();
        ASSERT_GE(bystander, 0);
        if (bystander == 0) Bystander(shop, &channel);
        ASSERT_EQ(channel.FromChild(), 'o');
        EXPECT_EQ(shop.RepairAll(), 0u);
        channel.TellChild('R');
        EXPECT_EQ(channel.FromChild(), 'k') << "the bystander could not write after the repair";
        int status = 0;
        ASSERT_EQ(waitpid(bystander, &status, 0), bystander);

        std::string problems;
        ASSERT_TRUE(shop.CheckAll(&problems)) << "after repair:\n" << problems;
        const Shop::View view = shop.LogicalView();
        ASSERT_EQ(view.rc, 0u);
        ASSERT_NO_FATAL_FAILURE(ExpectAcknowledgedKept(view, acknowledged));
      }
    }
  }
  std::printf("[after crash] %u kills left files an open judged damaged, %u left sound files\n",
              judged, sound);
}

}  // namespace
}  // namespace kes::testing
