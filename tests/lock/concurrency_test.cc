// Processes racing on one data file and its two indexes, with nothing but
// the engine's locks between them. Every child opens its own files after
// fork(); children start together through a pipe and report through their
// exit status; nobody sleeps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/verify.h"
#include "kesdb32.h"
#include "lock/lock_fixture.h"

namespace {

using kes::testing::DataBlock;
using kes::testing::IndexBlock;
using kes::testing::kCityLength;
using kes::testing::kCityOffset;
using kes::testing::kNameLength;
using kes::testing::kNameOffset;
using kes::testing::kRecordLength;
using kes::testing::MakeRecord;
using kes::testing::Reap;
using kes::testing::TempDir;

constexpr uint32_t kWait = 0xFFFFFFFFu;  // lock timeout: as long as it takes

// The record writer w adds as its n-th: its name and city follow from (w, n)
// alone, so a record mixed from two writes shows.
std::string Name(uint32_t w, uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "W%u-%06u", w, n);
  return text;
}
std::string City(uint32_t w, uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%06u-W%u-", n, w);
  return std::string(text) + std::string(12, static_cast<char>('A' + (w * 7 + n) % 26));
}
std::string WriterRecord(uint32_t w, uint32_t n) { return MakeRecord(Name(w, n), City(w, n)); }

// (writer, number) of a well-formed record, or {-1, -1} for a torn one.
std::pair<int, int> Parse(const std::string& record) {
  unsigned w = 0, n = 0;
  if (std::sscanf(record.c_str() + kNameOffset, "W%u-%06u", &w, &n) != 2) return {-1, -1};
  if (record.substr(1) != WriterRecord(w, n).substr(1)) return {-1, -1};
  return {static_cast<int>(w), static_cast<int>(n)};
}

// Children started together: each waits on the gate until all are forked.
class Crowd {
 public:
  Crowd() { EXPECT_EQ(pipe(gate_), 0); }
  ~Crowd() {
    close(gate_[0]);
    close(gate_[1]);
  }
  // Forks a child that runs `body` once the gate opens and exits with its
  // result (0 = success).
  void Spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      if (read(gate_[0], &c, 1) != 1) _exit(90);
      _exit(body());
    }
    pids_.push_back(pid);
  }
  // Lets every child spawned so far start.
  void Open() {
    const std::string go(pids_.size(), 'g');
    EXPECT_EQ(write(gate_[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  }
  // The exit status of the i-th child spawned, once it has ended.
  int Wait(size_t i) { return Reap(pids_[i]); }
  // Opens the gate and waits for every child; their exit statuses.
  std::vector<int> Run() {
    Open();
    std::vector<int> out;
    for (size_t i = 0; i < pids_.size(); ++i) out.push_back(Wait(i));
    return out;
  }

 private:
  int gate_[2];
  std::vector<pid_t> pids_;
};

// One process's own view of the files.
struct Session {
  DataBlock dcb;
  IndexBlock by_name;
  IndexBlock by_city;
  bool ok() const { return dcb && by_name && by_city; }
};

// The races run in memory-backed files where the system has them: every
// header write-back commits the file, and on a disk those commits, not the
// locks, would set the pace. The locks are the kernel's either way.
constexpr const char* kMemoryDir = "/dev/shm";

bool MemoryDirUsable() {
  struct stat st;
  return stat(kMemoryDir, &st) == 0 && S_ISDIR(st.st_mode) && access(kMemoryDir, W_OK) == 0;
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    on_memory_ = MemoryDirUsable();
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_text = saved != nullptr ? saved : "";
    if (on_memory_) setenv("TMPDIR", kMemoryDir, 1);
    dir_ = std::make_unique<TempDir>();
    if (saved != nullptr) {
      setenv("TMPDIR", saved_text.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    data_path_ = dir_->File("t.dbf");
    name_path_ = dir_->File("name.ix4");
    city_path_ = dir_->File("city.ix4");
    kes::testing::CreateFiles(data_path_, name_path_, city_path_);
  }

  // The record counts in memory; a tenth of them on a disk.
  uint32_t Scaled(uint32_t count) const { return on_memory_ ? count : count / 10; }

  Session Open(uint32_t index_flags = 0) {
    Session s;
    s.dcb = kes::testing::OpenData(data_path_);
    if (!s.dcb) return s;
    s.by_name = kes::testing::OpenIndex(name_path_, s.dcb.get(), index_flags);
    s.by_city = kes::testing::OpenIndex(city_path_, s.dcb.get(), index_flags);
    return s;
  }
  // Closing an index writes its header, so a shared index is closed under
  // its lock (the close releases it with the handle).
  static int Close(Session& s) {
    int fails = 0;
    for (IndexControlBlock* icb : {s.by_name.get(), s.by_city.get()}) {
      fails += KesLockIx4File(icb, 0, kWait) != 0;
      fails += KesIx4CloseFile(icb) != 0;
    }
    fails += KesDataCloseFile(s.dcb.get()) != 0;
    return fails;
  }

  // Adds one record and both keys under the data header lock and the two
  // index locks.
  static uint32_t AddWithSingleLocks(Session& s, std::string record, uint32_t* recno) {
    std::string key(kNameLength, '\0'), key2(kCityLength, '\0');
    uint32_t rc = KesLockDataHeader(s.dcb.get(), 0, kWait);
    if (rc != 0) return rc;
    rc = KesLockIx4File(s.by_name.get(), 0, kWait);
    if (rc == 0) rc = KesLockIx4File(s.by_city.get(), 0, kWait);
    uint32_t status = 0;
    if (rc == 0) rc = KesIx4Insert(s.by_name.get(), key.data(), recno, record.data(), &status);
    if (rc == 0) rc = KesIx4KeyForRecord(s.by_city.get(), key2.data(), 0, record.data());
    if (rc == 0) rc = KesIx4StoreKey(s.by_city.get(), key2.data(), *recno);
    uint32_t urc = s.by_city->lockCount != 0 ? KesUnlockIx4File(s.by_city.get()) : 0;
    if (urc == 0 && s.by_name->lockCount != 0) urc = KesUnlockIx4File(s.by_name.get());
    if (urc == 0) urc = KesUnlockDataHeader(s.dcb.get());
    return rc != 0 ? rc : urc;
  }

  // Takes a record and both its keys away under the same locks.
  static uint32_t DeleteWithSingleLocks(Session& s, uint32_t recno) {
    std::string record(kRecordLength, '\0');
    std::string key(kNameLength, '\0'), key2(kCityLength, '\0');
    uint32_t rc = KesLockDataHeader(s.dcb.get(), 0, kWait);
    if (rc != 0) return rc;
    rc = KesLockIx4File(s.by_name.get(), 0, kWait);
    if (rc == 0) rc = KesLockIx4File(s.by_city.get(), 0, kWait);
    if (rc == 0) rc = KesDataGetRecord(s.dcb.get(), recno, record.data());
    if (rc == 0) rc = KesIx4KeyForRecord(s.by_name.get(), key.data(), 0, record.data());
    if (rc == 0) rc = KesIx4DeleteKey(s.by_name.get(), key.data(), recno);
    if (rc == 0) rc = KesIx4KeyForRecord(s.by_city.get(), key2.data(), 0, record.data());
    if (rc == 0) rc = KesIx4DeleteKey(s.by_city.get(), key2.data(), recno);
    if (rc == 0) rc = KesDataMarkRecord(s.dcb.get(), recno, '*');
    uint32_t urc = s.by_city->lockCount != 0 ? KesUnlockIx4File(s.by_city.get()) : 0;
    if (urc == 0 && s.by_name->lockCount != 0) urc = KesUnlockIx4File(s.by_name.get());
    if (urc == 0) urc = KesUnlockDataHeader(s.dcb.get());
    return rc != 0 ? rc : urc;
  }

  // One walk over the NAME index with INDEX_RESEEK, one key per lock:
  // every step takes the index and the data header shared, finds the last
  // key again and moves on. Each key must come after the one before, and its
  // record must be live and carry it. 0, or a code saying what went wrong.
  static int WalkOnce(Session& s, uint32_t* steps) {
    std::string key(kNameLength, '\0'), previous, record(kRecordLength, '\0');
    uint32_t recno = 0;
    for (bool first = true;; first = false) {
      if (KesLockDataHeader(s.dcb.get(), LOCK_SHARED, kWait) != 0) return 10;
      if (KesLockIx4File(s.by_name.get(), LOCK_SHARED, kWait) != 0) return 11;
      const uint32_t rc = first ? KesIx4FirstKey(s.by_name.get(), key.data(), &recno)
                                : KesIx4NextKey(s.by_name.get(), key.data(), &recno);
      int bad = 0;
      if (rc == 0) {
        if (!first && key <= previous) {
          bad = 12;
        } else if (KesDataGetRecord(s.dcb.get(), recno, record.data()) != 0) {
          bad = 13;
        } else if (record[0] == '*' || record.substr(kNameOffset, kNameLength) != key ||
                   Parse(record).first < 0) {
          bad = 14;
        }
      } else if (rc != DBE_END_OF_INDEX && rc != DBE_INDEX_EMPTY) {
        bad = 15;
      }
      if (KesUnlockIx4File(s.by_name.get()) != 0 || KesUnlockDataHeader(s.dcb.get()) != 0) {
        return 16;
      }
      if (bad != 0) {
        std::fprintf(stderr, "walk: step %u key %s record %u: %d\n", *steps, key.c_str(), recno,
                     bad);
        return bad;
      }
      if (rc != 0) return 0;
      previous = key;
      ++*steps;
    }
  }

  // The same through one lock list (the whole data file with the first
  // index) and one insert list.
  static uint32_t AddWithLists(Session& s, std::string record, uint32_t* recno) {
    std::string key(kNameLength, '\0'), key2(kCityLength, '\0');
    AccessPack locks[2] = {};
    locks[0].index = s.by_name.get();
    locks[0].packFlags = PACK_WITH_DATA_FILE;  // recordBuffer 0: the whole data file
    locks[0].next = &locks[1];
    locks[1].index = s.by_city.get();
    uint32_t failing = 0;
    uint32_t rc = KesLockEx(&locks[0], &failing, kWait);
    if (rc != 0) return rc;
    AccessPack adds[2] = {};
    adds[0].index = s.by_name.get();
    adds[0].keyBuffer = key.data();
    adds[0].recordBuffer = record.data();
    adds[0].next = &adds[1];
    adds[1].index = s.by_city.get();
    adds[1].keyBuffer = key2.data();
    adds[1].recordBuffer = record.data();
    adds[1].packFlags = PACK_SHARES_RECORD;
    rc = KesIx4InsertEx(&adds[0], &failing);
    *recno = adds[0].recordNumber;
    const uint32_t urc = KesUnlockEx(&locks[0], &failing);
    return rc != 0 ? rc : urc;
  }

  // Every record well-formed; every index holding exactly one key per live
  // record, equal to the record's field, and passing the verifier. Returns
  // the (writer, number) pairs of the live records.
  std::set<std::pair<int, int>> CheckFiles(uint32_t want_records) {
    std::set<std::pair<int, int>> live;
    Session s = Open();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return live;
    EXPECT_EQ(s.dcb->header.recordCount, want_records);
    std::vector<std::string> records(s.dcb->header.recordCount + 1);
    for (uint32_t n = 1; n <= s.dcb->header.recordCount; ++n) {
      std::string& r = records[n];
      r.assign(kRecordLength, '\0');
      EXPECT_EQ(KesDataGetRecord(s.dcb.get(), n, r.data()), 0u);
      std::pair<int, int> id = Parse(r);
      EXPECT_NE(id.first, -1) << "torn record " << n << ": " << r;
      if (r[0] == '*') continue;
      EXPECT_TRUE(live.insert(id).second) << "record added twice: " << r;
    }
    for (auto [icb, offset, length] : {std::tuple{s.by_name.get(), kNameOffset, kNameLength},
                                       std::tuple{s.by_city.get(), kCityOffset, kCityLength}}) {
      SCOPED_TRACE(offset);
      std::string key(length, '\0');
      uint32_t recno = 0;
      std::set<uint32_t> seen;
      uint32_t rc = KesIx4FirstKey(icb, key.data(), &recno);
      while (rc == 0) {
        EXPECT_TRUE(recno >= 1 && recno < records.size()) << recno;
        if (recno >= 1 && recno < records.size()) {
          EXPECT_EQ(key, records[recno].substr(offset, length));
          EXPECT_NE(records[recno][0], '*') << "key of a deleted record " << recno;
        }
        EXPECT_TRUE(seen.insert(recno).second) << "two keys for record " << recno;
        rc = KesIx4NextKey(icb, key.data(), &recno);
      }
      EXPECT_TRUE(rc == DBE_END_OF_INDEX || rc == DBE_INDEX_EMPTY) << rc;
      EXPECT_EQ(seen.size(), live.size());
      EXPECT_EQ(icb->header.keyCount, live.size());
      kes::IndexCheckResult check;
      EXPECT_EQ(kes::VerifyIndex(icb, &check), 0u);
      EXPECT_TRUE(check.ok()) << check.Describe();
    }
    EXPECT_EQ(Close(s), 0);
    return live;
  }

  // `writers` processes each add `per_writer` records through `add`.
  void RaceWriters(uint32_t writers, uint32_t per_writer,
                   uint32_t (*add)(Session&, std::string, uint32_t*)) {
    Crowd crowd;
    for (uint32_t w = 0; w < writers; ++w) {
      crowd.Spawn([this, w, per_writer, add] {
        Session s = Open();
        if (!s.ok()) return 2;
        for (uint32_t n = 0; n < per_writer; ++n) {
          uint32_t recno = 0;
          if (uint32_t rc = add(s, WriterRecord(w, n), &recno); rc != 0) {
            std::fprintf(stderr, "writer %u record %u: %u\n", w, n, rc);
            return 3;
          }
        }
        return Close(s) == 0 ? 0 : 4;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    for (int status : crowd.Run()) EXPECT_EQ(status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u writers x %u records: %.2f s, %.0f records/s\n", writers, per_writer, seconds,
                writers * per_writer / seconds);
    std::set<std::pair<int, int>> live = CheckFiles(writers * per_writer);
    EXPECT_EQ(live.size(), size_t{writers} * per_writer);
  }

  bool on_memory_ = false;
  std::unique_ptr<TempDir> dir_;
  std::string data_path_, name_path_, city_path_;
};

TEST_F(ConcurrencyTest, WritersWithHeaderAndIndexLocksLoseNothing) {
  RaceWriters(4, Scaled(2000), AddWithSingleLocks);
}

TEST_F(ConcurrencyTest, WritersWithLockListsLoseNothing) {
  RaceWriters(4, Scaled(2000), AddWithLists);
}

}  // namespace

// Readers walk the index one locked step at a time while writers add and
// take away records: every step sees a consistent index and data file.
TEST_F(ConcurrencyTest, ReadersWalkWithReseekWhileWritersAddAndDelete) {
  const uint32_t per_writer = Scaled(1000);
  auto* writers_done =
      static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(writers_done, MAP_FAILED);
  new (writers_done) std::atomic<int>(0);
  Crowd crowd;
  for (uint32_t w = 0; w < 2; ++w) {
    crowd.Spawn([this, w, per_writer] {
      Session s = Open();
      if (!s.ok()) return 2;
      std::vector<uint32_t> mine;
      for (uint32_t n = 0; n < per_writer; ++n) {
        uint32_t recno = 0;
        if (AddWithSingleLocks(s, WriterRecord(w, n), &recno) != 0) return 3;
        mine.push_back(recno);
        // Every third add takes back the record added two before.
        if (n % 3 == 2 && DeleteWithSingleLocks(s, mine[mine.size() - 3]) != 0) return 4;
      }
      return Close(s) == 0 ? 0 : 5;
    });
  }
  for (uint32_t r = 0; r < 2; ++r) {
    crowd.Spawn([this, writers_done] {
      Session s = Open(INDEX_RESEEK);
      if (!s.ok()) return 2;
      uint32_t walks = 0, steps = 0;
      bool last = false;
      do {
        last = writers_done->load() != 0;
        if (int rc = WalkOnce(s, &steps); rc != 0) return rc;
        ++walks;
      } while (!last);
      std::printf("reader: %u walks, %u steps\n", walks, steps);
      std::fflush(stdout);
      return Close(s) == 0 ? 0 : 5;
    });
  }
  crowd.Open();
  EXPECT_EQ(crowd.Wait(0), 0);
  EXPECT_EQ(crowd.Wait(1), 0);
  writers_done->store(1);
  EXPECT_EQ(crowd.Wait(2), 0);
  EXPECT_EQ(crowd.Wait(3), 0);
  munmap(writers_done, sizeof(std::atomic<int>));
  std::set<std::pair<int, int>> live = CheckFiles(2 * per_writer);
  EXPECT_EQ(live.size(), 2 * (per_writer - per_writer / 3));
}

// Processes add one to a counter in record 1 under its record lock; not one
// increment is lost.
TEST_F(ConcurrencyTest, RecordLockLosesNoUpdate) {
  constexpr uint32_t kProcesses = 4, kIncrements = 1000;
  {
    Session s = Open();
    ASSERT_TRUE(s.ok());
    std::string record = MakeRecord("0", "COUNTER");
    uint32_t recno = 0;
    ASSERT_EQ(KesDataAddRecord(s.dcb.get(), record.data(), &recno), 0u);
    ASSERT_EQ(Close(s), 0);
  }
  Crowd crowd;
  for (uint32_t p = 0; p < kProcesses; ++p) {
    crowd.Spawn([this] {
      DataBlock dcb = kes::testing::OpenData(data_path_);
      if (!dcb) return 2;
      std::string record(kRecordLength, '\0');
      for (uint32_t i = 0; i < kIncrements; ++i) {
        if (KesLockDataRecord(dcb.get(), 0, 1, 1, kWait) != 0) return 3;
        if (KesDataGetRecord(dcb.get(), 1, record.data()) != 0) return 4;
        const unsigned long count = std::strtoul(record.c_str() + kNameOffset, nullptr, 10);
        record = MakeRecord(std::to_string(count + 1), "COUNTER");
        if (KesDataUpdateRecord(dcb.get(), 1, record.data()) != 0) return 5;
        if (KesUnlockDataRecord(dcb.get(), 1, 1) != 0) return 6;
      }
      return KesDataCloseFile(dcb.get()) == 0 ? 0 : 7;
    });
  }
  for (int status : crowd.Run()) EXPECT_EQ(status, 0);
  DataBlock dcb = kes::testing::OpenData(data_path_);
  ASSERT_NE(dcb, nullptr);
  EXPECT_EQ(dcb->header.recordCount, 1u);
  std::string record(kRecordLength, '\0');
  ASSERT_EQ(KesDataGetRecord(dcb.get(), 1, record.data()), 0u);
  EXPECT_EQ(std::strtoul(record.c_str() + kNameOffset, nullptr, 10), kProcesses * kIncrements);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}
