// Threads of one process, each with its own control blocks, over one data
// file with its memo file and two indexes and over files of their own:
// appends under the same locks that processes use, memo values added and
// deleted, lookups and scans under shared locks and without, rebuilds of
// separate indexes, and files opened and closed in a loop so that handle
// numbers come back while other threads' caches are alive. Afterwards
// every record is there once with its memo value, keyed once in each
// index, and the checks find nothing. Runs with the caches on, off, tiny
// and with write-back (the cache_* labels).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesdb32.h"
#include "support/shop_table.h"
#include "threads/memory_dir.h"

namespace {

using kes::testing::Shop;
using kes::testing::TempDir;

constexpr uint32_t kWait = 0xFFFFFFFFu;
constexpr uint32_t kReadWrite = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
constexpr uint32_t kReadOnly = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
// Files of one thread alone: no other handle may write them, which puts
// every call in the caches' scope without a lock.
constexpr uint32_t kOwnFiles = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_WRITE;

constexpr uint32_t kAppenders = 3;
constexpr uint32_t kPerAppender = 300;

// What a thread expects of the records it added: record number -> the
// record and its memo value ("" for none).
struct Added {
  std::string record;
  std::string memo;
};
using Expected = std::map<uint32_t, Added>;

std::string MemoValue(uint32_t thread, uint32_t n) {
  // Values of a few blocks, so that deletes leave gaps later adds reuse.
  return std::string(100 + (n * 37) % 900, static_cast<char>('a' + (thread * 5 + n) % 26)) +
         std::to_string(n);
}

void SetMemoReference(std::string* record, uint32_t block) {
  char text[16];
  if (block == 0) {
    std::memset(text, ' ', Shop::kNoteLength);
  } else {
    std::snprintf(text, sizeof text, "%10u", block);
  }
  std::memcpy(&(*record)[Shop::kNote], text, Shop::kNoteLength);
}

uint32_t MemoReference(const std::string& record) {
  return static_cast<uint32_t>(
      std::strtoul(record.substr(Shop::kNote, Shop::kNoteLength).c_str(), nullptr, 10));
}

// The locks a writer of the shared files holds: the data header and both
// indexes, exclusively, as one list.
class WriteLocks {
 public:
  explicit WriteLocks(Shop::Open* o) {
    packs_[0].index = o->dcb();
    packs_[0].recordBuffer = nullptr;  // 0: the header lock is taken apart
    packs_[1].index = o->icb(0);
    packs_[1].next = &packs_[2];
    packs_[2].index = o->icb(1);
    dcb_ = o->dcb();
  }
  uint32_t Take() {
    uint32_t failing = 0;
    if (uint32_t rc = KesLockDataHeader(dcb_, 0, kWait)) return rc;
    const uint32_t rc = KesLockEx(&packs_[1], &failing, kWait);
    if (rc != 0) (void)KesUnlockDataHeader(dcb_);
    return rc;
  }
  uint32_t Give() {
    uint32_t failing = 0;
    const uint32_t rc = KesUnlockEx(&packs_[1], &failing);
    const uint32_t hrc = KesUnlockDataHeader(dcb_);
    return rc != 0 ? rc : hrc;
  }

 private:
  AccessPack packs_[3] = {};
  DataControlBlock* dcb_;
};

// Adds `count` records to `o`'s files; every third one with a memo value,
// every fifth iteration deletes the memo value of an earlier record. With
// `locks`, each step runs under them.
uint32_t Append(Shop::Open* o, uint32_t thread, const char* prefix, uint32_t count,
                WriteLocks* locks, Expected* mine) {
  std::vector<uint32_t> with_memo;
  for (uint32_t n = 0; n < count; ++n) {
    if (locks != nullptr) {
      if (uint32_t rc = locks->Take()) return rc;
    }
    std::string record = Shop::Record(n, prefix);
    std::string memo;
    uint32_t rc = 0;
    if (n % 3 == 0) {
      memo = MemoValue(thread, n);
      uint32_t block = 0;
      rc = KesMemoAdd(o->dcb(), static_cast<uint32_t>(memo.size()),
                      static_cast<uint32_t>(memo.size()), memo.data(), &block, 0);
      SetMemoReference(&record, block);
    }
    uint32_t recno = 0;
    if (rc == 0) rc = o->Insert(record, &recno);
    if (rc == 0) {
      (*mine)[recno] = {record, memo};
      if (!memo.empty()) with_memo.push_back(recno);
    }
    if (rc == 0 && n % 5 == 4 && !with_memo.empty()) {
      const uint32_t victim = with_memo.front();
      with_memo.erase(with_memo.begin());
      Added& a = (*mine)[victim];
      rc = KesMemoDelete(o->dcb(), MemoReference(a.record));
      if (rc == 0) {
        SetMemoReference(&a.record, 0);
        a.memo.clear();
        rc = KesDataUpdateRecord(o->dcb(), victim, a.record.data());
      }
    }
    const uint32_t urc = locks != nullptr ? locks->Give() : 0;
    if (rc != 0 || urc != 0) {
      std::fprintf(stderr, "thread %u step %u: %u / %u\n", thread, n, rc, urc);
      return rc != 0 ? rc : urc;
    }
  }
  return 0;
}

// Compares what an application sees of `shop` with the records added, and
// runs the checks.
void ExpectFiles(const Shop& shop, const Expected& want) {
  Shop::View v = shop.LogicalView();
  ASSERT_EQ(v.rc, 0u);
  ASSERT_EQ(v.records.size(), want.size());
  for (const auto& [recno, added] : want) {
    SCOPED_TRACE(recno);
    ASSERT_GE(recno, 1u);
    ASSERT_LE(recno, v.records.size());
    EXPECT_EQ(v.records[recno - 1], added.record);
    EXPECT_EQ(v.memos[recno - 1], added.memo);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::set<uint32_t> keyed;
    for (const std::string& k : v.keys[i]) {
      const uint32_t recno =
          static_cast<uint32_t>(std::strtoul(k.c_str() + k.rfind('#') + 1, nullptr, 10));
      EXPECT_TRUE(keyed.insert(recno).second) << "keyed twice: " << recno;
    }
    EXPECT_EQ(keyed.size(), want.size());
  }
  std::string problems;
  EXPECT_TRUE(shop.CheckAll(&problems)) << problems;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::testing::MakeMemoryTempDir();
    for (int i = 0; i < 4; ++i) {
      const std::string sub = dir_->File("set" + std::to_string(i));
      ASSERT_EQ(KesCreateDir(sub.c_str()), 0u);
      shops_.push_back(std::make_unique<Shop>(sub));
      ASSERT_EQ(shops_.back()->CreateFiles(), 0u);
    }
  }

  // Runs `body` on a thread of its own; its result is collected by Join.
  void Start(std::function<uint32_t()> body) {
    threads_.emplace_back([this, body] {
      const uint32_t rc = body();
      std::lock_guard<std::mutex> lock(mu_);
      results_.push_back(rc);
    });
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (uint32_t rc : results_) EXPECT_EQ(rc, 0u);
  }

  std::unique_ptr<TempDir> dir_;
  std::vector<std::unique_ptr<Shop>> shops_;  // 0 shared; 1, 2 own; 3 opened and closed
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<uint32_t> results_;
};

TEST_F(ThreadsTest, EightThreadsOverSharedAndOwnFiles) {
  const Shop& shared = *shops_[0];
  constexpr int32_t kBudgets[] = {VAR_NODE_CACHE_SIZE, VAR_RECORD_CACHE_SIZE};
  uint32_t budgets[std::size(kBudgets)];
  for (size_t v = 0; v < std::size(kBudgets); ++v) {
    uint32_t rc = 0;
    budgets[v] = static_cast<uint32_t>(KesGetVar(kBudgets[v], &rc));
    ASSERT_EQ(rc, 0u);
  }
  Expected expected[kAppenders + 2];
  std::atomic<uint32_t> appenders_left{kAppenders};
  std::atomic<uint64_t> locked_reads{0}, unlocked_reads{0}, opens{0};

  // Appenders on the shared files, under the locks.
  for (uint32_t t = 0; t < kAppenders; ++t) {
    Start([&, t]() -> uint32_t {
      Shop::Open o(shared, true, kReadWrite);
      if (o.rc != 0) return o.rc;
      WriteLocks locks(&o);
      const std::string prefix = "s" + std::to_string(t) + "-";
      uint32_t rc = Append(&o, t, prefix.c_str(), kPerAppender, &locks, &expected[t]);
      appenders_left.fetch_sub(1);
      // Closing an index writes its header: under its lock.
      if (rc == 0) rc = locks.Take();
      const uint32_t crc = o.Close();
      return rc != 0 ? rc : crc;
    });
  }

  // A reader under shared locks: walks by item, each key's record must
  // carry it; then looks up the record a key names by city.
  Start([&]() -> uint32_t {
    Shop::Open o(shared, true, kReadOnly);
    if (o.rc != 0) return o.rc;
    std::string record(Shop::kRecordLength, ' ');
    uint8_t key[IX4_MAX_KEY_LENGTH];
    do {
      if (uint32_t rc = KesLockDataHeader(o.dcb(), LOCK_SHARED, kWait)) return rc;
      uint32_t rc = KesLockIx4File(o.icb(0), LOCK_SHARED, kWait);
      if (rc != 0) return rc;
      uint32_t recno = 0;
      rc = KesIx4GetFirst(o.icb(0), key, &recno, record.data());
      for (int step = 0; rc == 0 && step < 20; ++step) {
        std::string item = record.substr(Shop::kItem, Shop::kItemLength);
        for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::memcmp(key, item.data(), item.size()) != 0 || record[0] == '*') {
          std::fprintf(stderr, "record %u does not carry its key\n", recno);
          rc = 1;
          break;
        }
        locked_reads.fetch_add(1);
        rc = KesIx4GetNext(o.icb(0), key, &recno, record.data());
      }
      if (rc == DBE_END_OF_INDEX || rc == DBE_INDEX_EMPTY) rc = 0;
      const uint32_t urc = KesUnlockIx4File(o.icb(0));
      const uint32_t hrc = KesUnlockDataHeader(o.dcb());
      if (rc != 0 || urc != 0 || hrc != 0) return rc != 0 ? rc : urc != 0 ? urc : hrc;
    } while (appenders_left.load() > 0);
    return o.Close();
  });

  // A reader without locks: it may see a write half done, so only the
  // engine's own answers are asked for (no crash, no stray code).
  Start([&]() -> uint32_t {
    Shop::Open o(shared, true, kReadOnly);
    if (o.rc != 0) return o.rc;
    std::string record(Shop::kRecordLength, ' ');
    uint8_t key[IX4_MAX_KEY_LENGTH];
    do {
      for (uint32_t r = 1; r <= o.dcb()->header.recordCount; ++r) {
        if (KesDataGetRecord(o.dcb(), r, record.data()) == 0) unlocked_reads.fetch_add(1);
      }
      uint32_t recno = 0;
      uint32_t rc = KesIx4FirstKey(o.icb(1), key, &recno);
      for (int step = 0; rc == 0 && step < 50; ++step) rc = KesIx4NextKey(o.icb(1), key, &recno);
      (void)KesDataReadHeader(o.dcb());
    } while (appenders_left.load() > 0);
    return o.Close();
  });

  // Two threads with files of their own, open denying writers: appends and
  // memo values through the caches, then each rebuilds its city index.
  for (uint32_t t = 0; t < 2; ++t) {
    Start([&, t]() -> uint32_t {
      const Shop& own = *shops_[1 + t];
      Shop::Open o(own, true, kOwnFiles);
      if (o.rc != 0) return o.rc;
      uint32_t rc = Append(&o, kAppenders + t, "own-", kPerAppender, nullptr,
                           &expected[kAppenders + t]);
      const std::string work = own.by_city + ".work";
      char dup[IX4_MAX_KEY_LENGTH + 1];
      uint32_t dup_recno = 0;
      if (rc == 0) rc = KesFuncIx4Reindex(o.icb(1), work.c_str(), 0, dup, &dup_recno);
      const uint32_t crc = o.Close();
      return rc != 0 ? rc : crc;
    });
  }

  // Opens and closes in a loop: the shared files read-only for one locked
  // lookup, and files of its own denying writers for one cached read. The
  // handle numbers it frees are taken again at once, by itself and by the
  // other threads, while their caches are alive. Between rounds it halves
  // the cache budgets or gives them back, as an application may while
  // other threads are inside the library.
  Start([&]() -> uint32_t {
    const Shop& mine = *shops_[3];
    {
      Shop::Open o(mine, true, kReadWrite);
      if (o.rc != 0) return o.rc;
      if (uint32_t rc = o.Insert(Shop::Record(7, "loop-"), nullptr)) return rc;
      if (uint32_t rc = o.Close()) return rc;
    }
    std::string record(Shop::kRecordLength, ' ');
    uint8_t key[IX4_MAX_KEY_LENGTH];
    do {
      {
        Shop::Open o(shared, true, kReadOnly);
        if (o.rc != 0) return o.rc;
        if (uint32_t rc = KesLockIx4File(o.icb(1), LOCK_SHARED, kWait)) return rc;
        uint32_t recno = 0;
        uint32_t rc = KesIx4LastKey(o.icb(1), key, &recno);
        if (rc == DBE_INDEX_EMPTY) rc = 0;
        const uint32_t urc = KesUnlockIx4File(o.icb(1));
        if (rc != 0 || urc != 0) return rc != 0 ? rc : urc;
        if (uint32_t crc = o.Close()) return crc;
      }
      {
        Shop::Open o(mine, true, kOwnFiles);
        if (o.rc != 0) return o.rc;
        uint32_t recno = 0;
        uint32_t rc = KesIx4GetFirst(o.icb(0), key, &recno, record.data());
        if (rc == 0 && record != Shop::Record(7, "loop-")) rc = 1;
        const uint32_t crc = o.Close();
        if (rc != 0 || crc != 0) return rc != 0 ? rc : crc;
      }
      opens.fetch_add(2);
      for (size_t v = 0; v < std::size(kBudgets); ++v) {
        uint32_t value = opens.load() % 4 == 0 ? budgets[v] / 2 : budgets[v];
        if (uint32_t rc = KesSetVar(&value, kBudgets[v])) return rc;
      }
    } while (appenders_left.load() > 0);
    for (size_t v = 0; v < std::size(kBudgets); ++v) {
      uint32_t value = budgets[v];
      if (uint32_t rc = KesSetVar(&value, kBudgets[v])) return rc;
    }
    return 0;
  });

  Join();
  std::printf("%llu locked reads, %llu unlocked reads, %llu opens and closes\n",
              static_cast<unsigned long long>(locked_reads.load()),
              static_cast<unsigned long long>(unlocked_reads.load()),
              static_cast<unsigned long long>(opens.load()));
  Expected all;
  for (uint32_t t = 0; t < kAppenders; ++t) all.insert(expected[t].begin(), expected[t].end());
  ASSERT_EQ(all.size(), kAppenders * kPerAppender);
  {
    SCOPED_TRACE("shared files");
    ExpectFiles(shared, all);
  }
  for (uint32_t t = 0; t < 2; ++t) {
    SCOPED_TRACE("own files " + std::to_string(t));
    ExpectFiles(*shops_[1 + t], expected[kAppenders + t]);
  }
}

}  // namespace
