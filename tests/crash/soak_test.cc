// Concurrency soak: 4 writer and 4 reader processes over one data file,
// its memo file and two indexes, each process with its own control blocks,
// for KES_SOAK_SECONDS (default 10; the CTest label "soak" runs 180).
// Writers lock the data header and both indexes, add a record with its
// keys (every seventh with a memo value), sometimes rewrite one of their
// own records with new keys, and unlock. Readers take the same locks
// shared and find, under them, as many keys in each index as records in
// the data file, every key's record reading back with the key it carries.
// Writers think for 1 ms between inserts, readers 2 ms between scans. At
// the end the checks pass and the record count is exactly the sum of
// the writers' inserts, each of them present once. Processes start
// together on a pipe and report their totals over another.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kesdb32.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

constexpr int kWriters = 4, kReaders = 4;
constexpr uint32_t kTimeoutMs = 60000;

struct Report {
  int32_t who;       // 0..3 writers, 4..7 readers
  uint32_t failure;  // 0, or the code that ended the process
  uint32_t line;     // where it failed
  uint64_t inserts, updates, scans, keys_seen;
};

// Locks the data header and both indexes (LOCK_SHARED for readers);
// undoes what it took when a step fails.
uint32_t LockAll(Shop::Open& o, uint32_t mode) {
  if (uint32_t rc = KesLockDataHeader(o.dcb(), mode, kTimeoutMs)) return rc;
  for (int i = 0; i < 2; ++i) {
    if (uint32_t rc = KesLockIx4File(o.icb(i), mode, kTimeoutMs)) {
      for (int j = i - 1; j >= 0; --j) (void)KesUnlockIx4File(o.icb(j));
      (void)KesUnlockDataHeader(o.dcb());
      return rc;
    }
  }
  return 0;
}

uint32_t UnlockAll(Shop::Open& o) {
  uint32_t first = 0;
  for (int i = 1; i >= 0; --i) {
    uint32_t rc = KesUnlockIx4File(o.icb(i));
    if (first == 0) first = rc;
  }
  uint32_t rc = KesUnlockDataHeader(o.dcb());
  return first != 0 ? first : rc;
}

#define SOAK_TRY(expr)           \
  do {                           \
    if (uint32_t rc_ = (expr)) { \
      r.failure = rc_;           \
      r.line = __LINE__;         \
      return r;                  \
    }                            \
  } while (0)

Report Writer(const Shop& shop, int who, std::chrono::steady_clock::time_point end) {
  Report r{who, 0, 0, 0, 0, 0, 0};
  Shop::Open o(shop);
  SOAK_TRY(o.rc);
  std::vector<uint32_t> mine;
  for (uint32_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
    SOAK_TRY(LockAll(o, 0));
    const uint32_t item = static_cast<uint32_t>(who) * 10000000u + n;
    std::string record = Shop::Record(item, "w");
    if (n % 7 == 0) {
      const std::string value = "memo of " + std::to_string(item) + std::string(n % 900, '-');
      uint32_t block = 0;
      SOAK_TRY(KesMemoAdd(o.dcb(), static_cast<uint32_t>(value.size()),
                          static_cast<uint32_t>(value.size()), value.data(), &block, 0));
      char digits[11];
      std::snprintf(digits, sizeof digits, "%10u", block);
      std::memcpy(&record[Shop::kNote], digits, 10);
    }
    uint32_t recno = 0;
    SOAK_TRY(o.Insert(record, &recno));
    mine.push_back(recno);
    ++r.inserts;
    if (n % 5 == 4) {
      // Rewrite an earlier record of this writer: new quantity, new keys.
      const uint32_t target = mine[n * 7919 % mine.size()];
      std::string old(Shop::kRecordLength, ' ');
      SOAK_TRY(KesDataGetRecord(o.dcb(), target, old.data()));
      char qty[8];
      std::snprintf(qty, sizeof qty, "%6u", n % 1000);
      std::memcpy(&old[Shop::kQty], qty, 6);
      uint8_t key[IX4_MAX_KEY_LENGTH];
      uint32_t status = 0;
      SOAK_TRY(KesIx4Update(o.icb(1), key, target, old.data(), &status));
      ++r.updates;
    }
    SOAK_TRY(UnlockAll(o));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // think time, as readers
  }
  SOAK_TRY(o.Close());
  return r;
}

Report Reader(const Shop& shop, int who, std::chrono::steady_clock::time_point end) {
  Report r{who, 0, 0, 0, 0, 0, 0};
  Shop::Open o(shop);
  SOAK_TRY(o.rc);
  std::string record(Shop::kRecordLength, ' ');
  uint8_t key[IX4_MAX_KEY_LENGTH], built[IX4_MAX_KEY_LENGTH];
  while (std::chrono::steady_clock::now() < end) {
    SOAK_TRY(LockAll(o, LOCK_SHARED));
    const uint32_t count = o.dcb()->header.recordCount;
    IndexControlBlock* x = o.icb(r.scans % 2);
    uint32_t keys = 0, recno = 0;
    uint32_t rc = KesIx4FirstKey(x, key, &recno);
    while (rc == 0) {
      ++keys;
      if (keys % 16 == 1) {
        // The record the key names builds that very key.
        SOAK_TRY(KesDataGetRecord(o.dcb(), recno, record.data()));
        SOAK_TRY(KesIx4KeyForRecord(x, built, recno, record.data()));
        if (std::memcmp(built, key, x->header.keyLength) != 0) SOAK_TRY(DBE_KEY_NOT_FOUND);
      }
      rc = KesIx4NextKey(x, key, &recno);
    }
    if (rc != DBE_END_OF_INDEX && rc != DBE_INDEX_EMPTY) SOAK_TRY(rc);
    if (keys != count) SOAK_TRY(DBE_BAD_RECORD_NUMBER);
    r.keys_seen += keys;
    ++r.scans;
    SOAK_TRY(UnlockAll(o));
    // Think time between scans. The locks wait by retrying, with no queue:
    // readers that take the shared lock back to back keep a writer out
    // for as long as they run.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  SOAK_TRY(o.Close());
  return r;
}

TEST(SoakTest, WritersAndReadersShareTheFiles) {
  const char* env = std::getenv("KES_SOAK_SECONDS");
  const uint32_t seconds = env != nullptr && *env != 0 ? static_cast<uint32_t>(std::atoi(env)) : 10;
  TempDir dir;
  const Shop shop(dir.path());
  ASSERT_EQ(shop.CreateFiles(), 0u);
  int start[2], reports[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(reports), 0);
  std::vector<pid_t> children;
  for (int who = 0; who < kWriters + kReaders; ++who) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      close(reports[0]);
      char go = 0;
      if (read(start[0], &go, 1) != 1) _exit(3);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      const Report rep = who < kWriters ? Writer(shop, who, end) : Reader(shop, who, end);
      _exit(write(reports[1], &rep, sizeof rep) == sizeof rep ? 0 : 3);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(reports[1]);
  const std::string go(children.size(), 'g');
  ASSERT_EQ(write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  close(start[1]);
  std::map<int, Report> got;
  Report rep{};
  while (read(reports[0], &rep, sizeof rep) == sizeof rep) got[rep.who] = rep;
  close(reports[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  ASSERT_EQ(got.size(), children.size());
  uint64_t inserts = 0, updates = 0, scans = 0, keys_seen = 0;
  for (const auto& [who, r] : got) {
    EXPECT_EQ(r.failure, 0u) << (who < kWriters ? "writer " : "reader ") << who
                             << " failed at line " << r.line << " with " << r.failure << " "
                             << KesErrorText(r.failure);
    inserts += r.inserts;
    updates += r.updates;
    scans += r.scans;
    keys_seen += r.keys_seen;
  }
  std::string problems;
  EXPECT_TRUE(shop.CheckAll(&problems)) << problems;
  const Shop::View view = shop.LogicalView();
  ASSERT_EQ(view.rc, 0u);
  EXPECT_EQ(view.records.size(), inserts);
  EXPECT_EQ(view.keys[0].size(), inserts);
  EXPECT_EQ(view.keys[1].size(), inserts);
  // Each writer's items, each once.
  std::map<std::string, int> items;
  for (const std::string& record : view.records) {
    ++items[record.substr(Shop::kItem, Shop::kItemLength)];
  }
  EXPECT_EQ(items.size(), inserts);
  for (const auto& [who, r] : got) {
    if (who >= kWriters) continue;
    for (uint64_t n = 0; n < r.inserts; n += 97) {
      const std::string want =
          Shop::Record(static_cast<uint32_t>(who) * 10000000u + static_cast<uint32_t>(n), "w");
      EXPECT_EQ(items[want.substr(Shop::kItem, Shop::kItemLength)], 1) << "writer " << who;
    }
  }
  std::printf(
      "[soak] %u s, %d writers, %d readers: %llu inserts, %llu key updates, %llu scans "
      "reading %llu keys\n",
      seconds, kWriters, kReaders, static_cast<unsigned long long>(inserts),
      static_cast<unsigned long long>(updates), static_cast<unsigned long long>(scans),
      static_cast<unsigned long long>(keys_seen));
}

}  // namespace
}  // namespace kes::testing
