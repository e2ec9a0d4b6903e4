// The record cache of a data file opened deny-write or deny-both: every read
// against a model under random adds, updates, marks, withdrawals, empties,
// flushes and reopens, with a budget that forces eviction and with the cache
// off; the system calls an open outside the scope makes; a scan that reads
// the file a page at a time; failed and short transfers; the memory bound.
// Replay: KES_SEED=<seed printed by the failing case>.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/table_util.h"
#include "frame/vars.h"
#include "kesdb32.h"
#include "os/block_cache.h"
#include "support/channel.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// One character field of 300 bytes: 301-byte records that straddle the
// cache's page boundaries at ever-changing places.
constexpr uint32_t kRecordLength = 301;
constexpr uint32_t kHeaderLength = 65;
constexpr uint32_t kDenyWrite = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_WRITE;
constexpr uint32_t kDenyBoth = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_BOTH;
constexpr uint32_t kDenyNone = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

void SetCacheBudget(uint32_t bytes) {
  uint32_t v = bytes;
  ASSERT_EQ(KesSetVar(&v, VAR_RECORD_CACHE_SIZE), 0u);
}

KesIoStats TakeStats() {
  KesIoStats s{};
  EXPECT_EQ(KesGetIoStats(&s, KES_IO_STATS_RESET), 0u);
  return s;
}

std::vector<uint8_t> Record(uint32_t seed) {
  std::vector<uint8_t> r(kRecordLength);
  std::minstd_rand g(seed + 1);
  r[0] = ' ';
  for (uint32_t i = 1; i < kRecordLength; ++i) r[i] = static_cast<uint8_t>('A' + g() % 26);
  return r;
}

class RecordCacheTest : public TempDirTest {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    CreateTable("t.dbf");
  }
  void CreateTable(const char* name) {
    path_ = File(name);
    model_.clear();
    FieldDescriptor field = Field("text", 'C', kRecordLength - 1);
    ASSERT_EQ(KesDataCreateFile(3, 1, &field, path_.c_str(), 0, nullptr), 0u);
  }
  void TearDown() override {
    if (dcb_ != nullptr && dcb_->get()->handle != 0) {
      EXPECT_EQ(KesDataCloseFile(dcb_->get()), 0u);
    }
    ResetVarsForTesting();
  }

  DataControlBlock* Open(uint32_t mode) {
    dcb_ = std::make_unique<Dcb>(1, path_);
    (*dcb_)->openMode = mode;
    EXPECT_EQ(KesDataOpenFile(dcb_->get(), 0), 0u);
    return dcb_->get();
  }
  void Close() { ASSERT_EQ(KesDataCloseFile(dcb_->get()), 0u); }

  // Appends `n` records and flushes; they become the model.
  void Fill(uint32_t n) {
    DataControlBlock* dcb = Open(kDenyBoth);
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> r = Record(i);
      uint32_t number = 0;
      ASSERT_EQ(KesDataAddRecord(dcb, r.data(), &number), 0u);
      model_.push_back(r);
    }
    Close();
  }

  // The records as the file holds them now, read without the engine.
  std::vector<std::vector<uint8_t>> FileRecords() {
    std::vector<uint8_t> bytes = ReadWholeFile(path_);
    const uint32_t count = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t{bytes[7]} << 24;
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = kHeaderLength + size_t{i} * kRecordLength;
      records.emplace_back(bytes.begin() + at, bytes.begin() + at + kRecordLength);
    }
    return records;
  }

  void ExpectRecord(DataControlBlock* dcb, uint32_t number) {
    std::vector<uint8_t> got(kRecordLength);
    ASSERT_EQ(KesDataGetRecord(dcb, number, got.data()), 0u) << "record " << number;
    ASSERT_TRUE(got == model_[number - 1]) << "record " << number;
  }

  std::string path_;
  std::unique_ptr<Dcb> dcb_;
  std::vector<std::vector<uint8_t>> model_;
};

// Random operations in one open after another; every read is checked
// against the model, and so is the file at the end. Eviction (a budget of a
// few pages), the cache off, and an open outside the scope all agree.
TEST_F(RecordCacheTest, RandomOperationsMatchTheModel) {
  struct Mode {
    const char* name;
    uint32_t open_mode;
    uint32_t budget;
  };
  constexpr Mode kModes[] = {
      {"deny-write, three pages", kDenyWrite, 120 * 1024},
      {"deny-both, default budget", kDenyBoth, 4u << 20},
      {"deny-write, cache off", kDenyWrite, 0},
      {"deny-none", kDenyNone, 4u << 20},
  };
  const uint32_t base_seed = EnvNumber("KES_SEED", std::random_device{}());
  std::printf("[ seed     ] KES_SEED=%u\n", base_seed);
  SCOPED_TRACE("KES_SEED=" + std::to_string(base_seed));
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    CreateTable(mode.name);
    SetCacheBudget(mode.budget);
    Fill(500);  // about 150 KB: five pages
    std::mt19937 rng(base_seed);
    DataControlBlock* dcb = Open(mode.open_mode);
    uint32_t next_version = 1000;
    for (int step = 0; step < 1500; ++step) {
      const uint32_t count = static_cast<uint32_t>(model_.size());
      const uint32_t pick = rng() % 100;
      const uint32_t any = count == 0 ? 0 : 1 + rng() % count;
      if (pick < 30 && count > 0) {
        ExpectRecord(dcb, any);
      } else if (pick < 40 && count > 0) {  // a run forward or backward
        const bool back = rng() % 2 == 0;
        for (uint32_t i = 0, n = any; i < 40 && n >= 1 && n <= count; ++i, n += back ? -1 : 1) {
          ExpectRecord(dcb, n);
        }
      } else if (pick < 55 && count > 0) {
        std::vector<uint8_t> r = Record(next_version++);
        ASSERT_EQ(KesDataUpdateRecord(dcb, any, r.data()), 0u);
        model_[any - 1] = r;
      } else if (pick < 70) {
        std::vector<uint8_t> r = Record(next_version++);
        uint32_t number = 0;
        ASSERT_EQ(KesDataAddRecord(dcb, r.data(), &number), 0u);
        model_.push_back(r);
        ASSERT_EQ(number, model_.size());
      } else if (pick < 80 && count > 0) {
        const uint8_t mark = rng() % 2 == 0 ? '*' : ' ';
        ASSERT_EQ(KesDataMarkRecord(dcb, any, mark), 0u);
        model_[any - 1][0] = mark;
      } else if (pick < 84 && count > 0) {
        ASSERT_EQ(KesDataDebumpRecord(dcb, count), 0u);
        model_.pop_back();
      } else if (pick < 90) {
        ASSERT_EQ(KesDataFlushHeader(dcb), 0u);
        ASSERT_EQ(KesDataReadHeader(dcb), 0u);
      } else if (pick < 94) {
        Close();
        dcb = Open(mode.open_mode);
      } else if (pick < 97) {
        std::vector<uint8_t> r(kRecordLength);
        EXPECT_EQ(KesDataGetRecord(dcb, count + 1, r.data()), DBE_BAD_RECORD_NUMBER);
      } else if (pick < 98) {
        ASSERT_EQ(KesDataZapHeader(dcb), 0u);
        model_.clear();
      }
      ASSERT_EQ(dcb->header.recordCount, model_.size());
      ASSERT_LE(BlockCache::BytesInUse(VAR_RECORD_CACHE_SIZE), mode.budget);
    }
    for (uint32_t n = 1; n <= model_.size(); ++n) ExpectRecord(dcb, n);
    Close();
    EXPECT_TRUE(FileRecords() == model_);
    EXPECT_EQ(BlockCache::BytesInUse(VAR_RECORD_CACHE_SIZE), 0u);
  }
  // No budget in this process was above the default.
  EXPECT_LE(BlockCache::PeakBytes(VAR_RECORD_CACHE_SIZE), 4u << 20);
}

// Outside the scope (deny-none) and with the cache off, reads and writes are
// one system call per record, as they always were.
TEST_F(RecordCacheTest, OutsideTheScopeEveryRecordIsOneCall) {
  Fill(300);
  struct Case {
    const char* name;
    uint32_t open_mode;
    uint32_t budget;
  };
  constexpr Case kCases[] = {{"deny-none", kDenyNone, 4u << 20},
                             {"deny-both, cache off", kDenyBoth, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetCacheBudget(c.budget);
    DataControlBlock* dcb = Open(c.open_mode);
    TakeStats();
    for (uint32_t n = 1; n <= 300; ++n) ExpectRecord(dcb, n);
    for (int n = 300; n >= 1; n -= 7) ExpectRecord(dcb, static_cast<uint32_t>(n));
    std::vector<uint8_t> r = Record(7);
    ASSERT_EQ(KesDataUpdateRecord(dcb, 5, r.data()), 0u);
    model_[4] = r;
    ASSERT_EQ(KesDataMarkRecord(dcb, 6, '*'), 0u);
    model_[5][0] = '*';
    ExpectRecord(dcb, 5);
    ExpectRecord(dcb, 6);
    const KesIoStats s = TakeStats();
    EXPECT_EQ(s.reads, 300u + 43u + 2u);
    EXPECT_EQ(s.writes, 2u);
    EXPECT_EQ(s.sizes, 0u);
    EXPECT_EQ(s.other, 0u);
    Close();
  }
}

// A scan in record order, forward and back, reads the file a page at a
// time; once the file is in the cache, reads cost no system call.
TEST_F(RecordCacheTest, ScanReadsTheFileInPages) {
  Fill(2000);  // about 600 KB
  const uint32_t pages = (kHeaderLength + 2000 * kRecordLength + 32767) / 32768;
  struct Case {
    const char* name;
    uint32_t budget;
    bool fits;
  };
  constexpr Case kCases[] = {{"default budget, the file fits", 4u << 20, true},
                             {"four pages", 160 * 1024, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetCacheBudget(c.budget);
    DataControlBlock* dcb = Open(kDenyWrite);
    TakeStats();
    for (uint32_t n = 1; n <= 2000; ++n) ExpectRecord(dcb, n);
    KesIoStats s = TakeStats();
    EXPECT_LE(s.reads, pages);
    EXPECT_LE(s.sizes, 1u);  // the file's length, once
    for (uint32_t n = 2000; n >= 1; --n) ExpectRecord(dcb, n);
    s = TakeStats();
    EXPECT_LE(s.reads, c.fits ? 0u : pages);
    // Random reads: hits when the file fits, else one read a record at most.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) ExpectRecord(dcb, 1 + rng() % 2000);
    s = TakeStats();
    if (c.fits) {
      EXPECT_EQ(s.reads, 0u);
    } else {
      EXPECT_LE(s.reads, 2000u + pages);
    }
    Close();
  }
}

// A failed or short read through the cache returns its code and keeps no
// page; a failed or short write forgets the pages it may have changed.
// Afterwards every read gives what the file holds.
TEST_F(RecordCacheTest, FailedTransfersKeepNoStalePage) {
  Fill(400);
  struct Case {
    const char* name;
    Op op;
    Rc code;
  };
  constexpr Case kCases[] = {
      {"failed read", Op::kRead, KES_ERROR_ACCESS_DENIED},
      {"short read", Op::kRead, KES_ERROR_HANDLE_EOF},
      {"failed write", Op::kWrite, KES_ERROR_WRITE_FAULT},
      {"short write", Op::kWrite, KES_ERROR_HANDLE_DISK_FULL},
  };
  FaultEnv env;
  ScopedEnv scoped(&env);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DataControlBlock* dcb = Open(kDenyBoth);
    ExpectRecord(dcb, 100);  // pages in the cache
    ExpectRecord(dcb, 101);
    std::vector<uint8_t> got(kRecordLength, 0xEE);
    if (c.op == Op::kRead) {
      ExpectRecord(dcb, 300);
      env.FailAt(Op::kRead, 1, c.code);
      // Record 200 lies in a page not read yet: the page read fails.
      EXPECT_EQ(KesDataGetRecord(dcb, 200, got.data()), c.code);
      if (c.code != KES_ERROR_HANDLE_EOF) {
        EXPECT_TRUE(got == std::vector<uint8_t>(kRecordLength));
      }
    } else {
      std::vector<uint8_t> r = Record(9999);
      env.FailAt(Op::kWrite, 1, c.code);
      EXPECT_EQ(KesDataUpdateRecord(dcb, 100, r.data()), c.code);
    }
    env.Disarm();
    model_ = FileRecords();  // the truth, whatever the failure left
    for (uint32_t n : {100u, 101u, 200u, 300u, 1u, 400u}) ExpectRecord(dcb, n);
    Close();
  }
}

// In a scope (a deny-write open, or the data file's lock held) records come
// from a shared mapping of the file: no read call, whatever the budget.
// Refused mappings leave the reads to the pages (deny-write) or the file.
TEST_F(RecordCacheTest, AScopeReadsThroughTheMappingOrWithoutIt) {
  Fill(1000);
  SetCacheBudget(160 * 1024);
  struct Case {
    const char* name;
    uint32_t mode;
    bool lock;   // a data file lock scope around the reads
    bool allow;  // the platform maps
    bool want_reads;
  };
  constexpr Case kCases[] = {
      {"deny-write, mapped", kDenyWrite, false, true, false},
      {"deny-write, not mapped", kDenyWrite, false, false, true},
      {"file lock, mapped", kDenyNone, true, true, false},
      {"file lock, not mapped", kDenyNone, true, false, true},
      {"no scope: one read a record", kDenyNone, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.AllowMaps(c.allow);
    DataControlBlock* dcb = Open(c.mode);
    if (c.lock) {
      ASSERT_EQ(KesLockDataRecord(dcb, LOCK_SHARED, 0, 0, 0), 0u);  // the whole file
    }
    const uint32_t before = env.Calls(Op::kRead);
    std::mt19937 rng(19);
    for (int i = 0; i < 1000; ++i) ExpectRecord(dcb, 1 + rng() % 1000);
    const uint32_t reads = env.Calls(Op::kRead) - before;
    if (c.lock) {
      ASSERT_EQ(KesUnlockDataRecord(dcb, 0, 0), 0u);
    }
    if (c.want_reads) {
      EXPECT_GT(reads, 20u);
    } else {
      EXPECT_EQ(reads, 0u);
    }
    Close();
  }
}

// Another program, heeding no share mode, cuts the file short under a
// deny-write open that has read through its mapping. The next header re-read
// measures the file again: a record past the new end gives a code, never a
// fault on a page past the end. Run in a child, so that a fault would show
// as its signal.
TEST_F(RecordCacheTest, AFileCutShortIsCaughtAtTheNextHeaderRead) {
  Fill(1000);
  Channel channel;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Dcb dcb(1, path_);
    dcb->openMode = kDenyWrite;
    bool ok = KesDataOpenFile(dcb.get(), 0) == 0;
    std::vector<uint8_t> got(kRecordLength);
    for (uint32_t n = 1; ok && n <= 1000; ++n) {
      ok = KesDataGetRecord(dcb.get(), n, got.data()) == 0 && got == model_[n - 1];
    }
    channel.TellParent(ok ? 'k' : 'x');
    (void)channel.FromParent();  // the file is cut now
    if (!ok) _exit(1);
    // The re-read may well report the short file itself; either way it
    // measures the file for the reads after it.
    (void)KesDataReadHeader(dcb.get());
    if (KesDataGetRecord(dcb.get(), 900, got.data()) == 0) _exit(3);
    if (KesDataGetRecord(dcb.get(), 5, got.data()) != 0 || got != model_[4]) _exit(4);
    _exit(0);
  }
  ASSERT_EQ(channel.FromChild(), 'k');
  ASSERT_EQ(::truncate(path_.c_str(), kHeaderLength + 10 * kRecordLength), 0);
  channel.TellChild('g');
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A control block closed behind the engine's back (its handle closed
// directly) and opened again under the same handle number never meets the
// pages of the earlier open, even when the file changed in between.
TEST_F(RecordCacheTest, ReopenUnderTheSameHandleStartsAfresh) {
  Fill(100);
  DataControlBlock* dcb = Open(kDenyBoth);
  ExpectRecord(dcb, 10);
  const uint32_t handle = dcb->handle;
  ASSERT_EQ(KesCloseFile(&dcb->handle, nullptr), 0u);
  dcb->flags = 0;
  {
    uint32_t other = 0;
    ASSERT_EQ(KesOpenFile(path_.c_str(), kDenyNone, &other, nullptr), 0u);
    std::vector<uint8_t> r = Record(4242);
    uint32_t count = kRecordLength;
    uint32_t offset = kHeaderLength + 9 * kRecordLength;
    ASSERT_EQ(KesWriteAtFile(other, &count, r.data(), &offset, nullptr), 0u);
    model_[9] = r;
    ASSERT_EQ(KesCloseFile(&other, nullptr), 0u);
  }
  dcb->openMode = kDenyNone;  // no cache of its own to mask a stale one
  ASSERT_EQ(KesDataOpenFile(dcb, 0), 0u);
  ASSERT_EQ(dcb->handle, handle);
  ExpectRecord(dcb, 10);
}

// A header re-read that finds the header changed drops the pages: here the
// file is changed through the handle itself, past the record operations.
TEST_F(RecordCacheTest, ChangedHeaderOnRereadDropsThePages) {
  Fill(100);
  DataControlBlock* dcb = Open(kDenyBoth);
  ExpectRecord(dcb, 50);
  std::vector<uint8_t> r = Record(777);
  uint32_t count = kRecordLength;
  uint32_t offset = kHeaderLength + 49 * kRecordLength;
  ASSERT_EQ(KesWriteAtFile(dcb->handle, &count, r.data(), &offset, nullptr), 0u);
  model_[49] = r;
  const std::vector<uint8_t> bytes = ReadWholeFile(path_);
  std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 32);
  header[1] ^= 1;  // another date
  count = 32;
  offset = 0;
  ASSERT_EQ(KesWriteAtFile(dcb->handle, &count, header.data(), &offset, nullptr), 0u);
  ASSERT_EQ(KesDataReadHeader(dcb), 0u);
  ExpectRecord(dcb, 50);
}

}  // namespace
}  // namespace kes::testing
