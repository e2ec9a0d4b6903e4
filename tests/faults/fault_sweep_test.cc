// Fault sweeps over every operation that writes: each scenario runs once
// without faults to learn the state after it, then again and again with the
// 1st, 2nd, ... Nth call of one kind (file open, create, read, write,
// commit, lock, delete, allocation) failing, until the scenario runs
// without reaching the fault. (A failing close is not swept: the test
// platform then keeps the descriptor, where a POSIX close releases it
// whatever it reports.) After every run:
//  - a write or commit that failed is reported: the operation's code is
//    not 0;
//  - storage and descriptors balance once the files are closed;
//  - the files, closed and opened again without faults, hold what they
//    held before the operation or what they hold after it, and each check
//    that passed in that state passes again; where the design admits a
//    partial state (an interrupted split or rebuild of an index) the checks
//    report it and the repairs bring the files back to one of the two.
// The number of fault points run is printed at the end of the suite.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "support/fault_env.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

constexpr uint32_t kBaseRecords = 60;

uint32_t OpenDescriptors() {
  uint32_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

uint32_t Outstanding() {
  return static_cast<uint32_t>(KesGetVar(VAR_ALLOC_COUNT, nullptr) -
                               KesGetVar(VAR_FREE_COUNT, nullptr));
}

// The checks one by one: data, memo, item index, city index.
struct Checks {
  bool ok[4] = {};
  std::string text;
  // Every check that passes in `want` passes here too.
  bool AtLeast(const Checks& want) const {
    for (int i = 0; i < 4; ++i) {
      if (want.ok[i] && !ok[i]) return false;
    }
    return true;
  }
};

Checks RunChecks(const Shop& s) {
  Checks c;
  c.ok[0] = KesCheckDataFile(s.data.c_str(), Shop::CountProblem, &c.text, nullptr, nullptr) == 0;
  c.ok[1] = KesCheckMemoFile(s.data.c_str(), Shop::CountProblem, &c.text, nullptr, nullptr) == 0;
  c.ok[2] = KesCheckIx4File(s.data.c_str(), s.by_item.c_str(), 0, Shop::CountProblem, &c.text,
                            nullptr, nullptr) == 0;
  c.ok[3] = KesCheckIx4File(s.data.c_str(), s.by_city.c_str(), 0, Shop::CountProblem, &c.text,
                            nullptr, nullptr) == 0;
  return c;
}

// A new file an operation makes (create, sort, pack): after a failure it is
// gone, or whole: it opens, passes its checks and holds `records` records.
bool NewFileAbsentOrWhole(const std::string& path, uint32_t records, std::string* why) {
  if (!FileExists(path)) return true;
  std::string problems;
  if (KesCheckDataFile(path.c_str(), Shop::CountProblem, &problems, nullptr, nullptr) != 0 ||
      KesCheckMemoFile(path.c_str(), Shop::CountProblem, &problems, nullptr, nullptr) != 0) {
    *why = "new file left behind damaged: " + problems;
    return false;
  }
  uint8_t header[32] = {};
  uint32_t fields = 0;
  if (KesDataInfoFile(path.c_str(), 0x40, header, &fields, nullptr) != 0) {
    *why = "new file left behind that does not open";
    return false;
  }
  uint32_t count = 0;
  std::memcpy(&count, header + 4, 4);
  if (count != records) {
    *why = "new file left behind with " + std::to_string(count) + " records, not " +
           std::to_string(records);
    return false;
  }
  return true;
}

struct Scenario {
  const char* name;
  // The operation, on the shop's files opened read-write (data, memo, both
  // indexes); returns the first nonzero code.
  std::function<uint32_t(const Shop&, Shop::Open&)> op;
  // The design admits a partial state that the checks find and the repairs
  // mend (index splits, rebuilds).
  bool admits_partial = false;
  // The operation makes this file (relative to the shop's folder) with this
  // many records; "" when it makes none.
  const char* new_file = "";
  uint32_t new_records = 0;
  // Fault-free steps before the operation (on the open files).
  std::function<uint32_t(Shop::Open&)> prepare = nullptr;
  // The operation opens the files itself: they are closed before it runs.
  bool closed_files = false;
  // The operation rewrites this record in place (0: none). The format has
  // no journal: a write that fails part way leaves the record torn, its
  // first bytes new and the rest old; the checks see the keys that no
  // longer match it and the repairs rebuild them from it.
  uint32_t in_place_record = 0;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string Changed(uint32_t n) { return Shop::Record(n, "changed"); }

// Set in an operation's code when the library call succeeded and the
// application's own next step (the record that names a memo value) failed:
// two calls are not one, and the files are then the application's to mend.
constexpr uint32_t kAppStepFailed = 0x40000000;

uint32_t AppStep(uint32_t rc) { return rc == 0 ? 0 : rc | kAppStepFailed; }

uint32_t NoteOf(Shop::Open& o, uint32_t recno, uint32_t* block) {
  std::string r(Shop::kRecordLength, ' ');
  if (uint32_t rc = KesDataGetRecord(o.dcb(), recno, r.data())) return rc;
  *block = static_cast<uint32_t>(std::strtoul(r.substr(Shop::kNote, 10).c_str(), nullptr, 10));
  return 0;
}

uint32_t SetNote(Shop::Open& o, uint32_t recno, uint32_t block) {
  std::string r(Shop::kRecordLength, ' ');
  if (uint32_t rc = KesDataGetRecord(o.dcb(), recno, r.data())) return rc;
  char digits[11];
  if (block == 0) {
    std::memset(digits, ' ', 10);
  } else {
    std::snprintf(digits, sizeof digits, "%10u", block);
  }
  std::memcpy(&r[Shop::kNote], digits, 10);
  return KesDataUpdateRecord(o.dcb(), recno, r.data());
}

uint32_t LockAllInsert(Shop::Open& o, uint32_t n) {
  uint32_t rc = KesLockDataHeader(o.dcb(), 0, 0);
  if (rc != 0) return rc;
  int locked = 0;
  for (; locked < 2 && rc == 0; ++locked) {
    rc = KesLockIx4File(o.icb(locked), 0, 0);
    if (rc != 0) break;
  }
  if (rc == 0) rc = o.Insert(Shop::Record(n), nullptr);
  for (int i = locked - 1; i >= 0; --i) {
    uint32_t u = KesUnlockIx4File(o.icb(i));
    if (rc == 0) rc = u;
  }
  uint32_t u = KesUnlockDataHeader(o.dcb());
  return rc != 0 ? rc : u;
}

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"create",
       [](const Shop& s, Shop::Open&) {
         FieldDescriptor f[2] = {Shop::Field("A", 'C', 5), Shop::Field("M", 'M', 10)};
         const std::string path = s.data.substr(0, s.data.rfind('/')) + "/new.dbf";
         return KesDataCreateFile(0x8B, 2, f, path.c_str(), 0, nullptr);
       },
       false, "new.dbf", 0},
      {"add",
       [](const Shop&, Shop::Open& o) {
         std::string r = Shop::Record(500);
         uint32_t recno = 0;
         if (uint32_t rc = KesDataAddRecord(o.dcb(), r.data(), &recno)) return rc;
         return KesDataFlushHeader(o.dcb());
       }},
      {"update",
       [](const Shop&, Shop::Open& o) {
         std::string r = Changed(5);
         return KesDataUpdateRecord(o.dcb(), 5, r.data());
       },
       false, "", 0, nullptr, false, 5},
      {"mark", [](const Shop&, Shop::Open& o) { return KesDataMarkRecord(o.dcb(), 7, '*'); }},
      {"withdraw",
       [](const Shop&, Shop::Open& o) {
         if (uint32_t rc = KesDataDebumpRecord(o.dcb(), o.dcb()->header.recordCount)) return rc;
         return KesDataFlushHeader(o.dcb());
       }},
      {"flush", [](const Shop&, Shop::Open& o) { return KesDataFlushHeader(o.dcb()); }, false, "",
       0,
       [](Shop::Open& o) {
         std::string r = Shop::Record(501);
         uint32_t recno = 0;
         return KesDataAddRecord(o.dcb(), r.data(), &recno);
       }},
      {"zap", [](const Shop&, Shop::Open& o) { return KesDataZapHeader(o.dcb()); }},
      {"memo_add",
       [](const Shop&, Shop::Open& o) {
         const std::string value(900, 'n');
         uint32_t block = 0;
         if (uint32_t rc = KesMemoAdd(o.dcb(), 900, 900, value.data(), &block, 0)) return rc;
         if (uint32_t rc = KesMemoFlushHeader(o.dcb())) return rc;
         return AppStep(SetNote(o, 2, block));
       }},
      {"memo_update",
       [](const Shop&, Shop::Open& o) {
         uint32_t block = 0;
         if (uint32_t rc = NoteOf(o, 1, &block)) return rc;
         const uint32_t old = block;
         const std::string value(1400, 'u');
         if (uint32_t rc = KesMemoUpdate(o.dcb(), &block, 0, 1400, value.data())) return rc;
         if (block != old) {
           if (uint32_t rc = SetNote(o, 1, block)) return AppStep(rc);
         }
         return AppStep(KesMemoFlushHeader(o.dcb()));
       }},
      {"memo_delete",
       [](const Shop&, Shop::Open& o) {
         uint32_t block = 0;
         if (uint32_t rc = NoteOf(o, 5, &block)) return rc;
         if (uint32_t rc = SetNote(o, 5, 0)) return rc;
         if (uint32_t rc = KesMemoDelete(o.dcb(), block)) return rc;
         return KesMemoFlushHeader(o.dcb());
       }},
      {"store_key",
       [](const Shop&, Shop::Open& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH];
         std::memset(key, 'K', sizeof key);
         return KesIx4StoreKey(o.icb(0), key, 3);
       },
       true},
      {"delete_key",
       [](const Shop&, Shop::Open& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH];
         std::string r = Shop::Record(1);
         if (uint32_t rc = KesIx4KeyForRecord(o.icb(0), key, 1, r.data())) return rc;
         return KesIx4DeleteKey(o.icb(0), key, 1);
       },
       true},
      {"insert",
       [](const Shop&, Shop::Open& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH];
         std::string r = Shop::Record(502);
         uint32_t recno = 0, status = 0;
         return KesIx4Insert(o.icb(0), key, &recno, r.data(), &status);
       },
       true},
      {"update_keys",
       [](const Shop&, Shop::Open& o) {
         uint8_t key[IX4_MAX_KEY_LENGTH];
         std::string r = Changed(3);
         std::memcpy(&r[Shop::kCity], "BERN    ", 8);
         std::memcpy(&r[Shop::kQty], "     3", 6);
         uint32_t status = 0;
         if (uint32_t rc = KesIx4Update(o.icb(0), key, 3, r.data(), &status)) return rc;
         return KesDataFlushHeader(o.dcb());
       },
       true, "", 0, nullptr, false, 3},
      {"insert_list",
       [](const Shop&, Shop::Open& o) { return o.Insert(Shop::Record(503), nullptr); }, true},
      {"update_list",
       [](const Shop&, Shop::Open& o) {
         std::string r = Changed(4);
         std::memcpy(&r[Shop::kQty], "   777", 6);
         uint8_t key[2][IX4_MAX_KEY_LENGTH];
         AccessPack packs[2] = {};
         for (int i = 0; i < 2; ++i) {
           packs[i].index = o.icb(i);
           packs[i].keyBuffer = key[i];
           packs[i].recordBuffer = r.data();
           packs[i].recordNumber = 4;
           packs[i].next = i == 0 ? &packs[1] : nullptr;
         }
         packs[1].packFlags = PACK_SHARES_RECORD;
         uint32_t failing = 0;
         return KesIx4UpdateEx(&packs[0], &failing, 0);
       },
       true, "", 0, nullptr, false, 4},
      {"rebuild",
       [](const Shop& s, Shop::Open& o) {
         char key[IX4_MAX_KEY_LENGTH];
         uint32_t recno = 0;
         const std::string work = s.by_city + ".work";
         return KesFuncIx4Reindex(o.icb(1), work.c_str(), 60, key, &recno);
       },
       true},
      {"lock_insert_unlock", [](const Shop&, Shop::Open& o) { return LockAllInsert(o, 504); },
       true},
      {"index_flush_zap",
       [](const Shop&, Shop::Open& o) {
         if (uint32_t rc = KesIx4FlushHeader(o.icb(0))) return rc;
         return KesIx4ZapHeader(o.icb(0));
       },
       true},
      {"sort",
       [](const Shop& s, Shop::Open&) {
         const std::string path = s.data.substr(0, s.data.rfind('/')) + "/sorted.dbf";
         return KesDataSort(s.by_item.c_str(), s.data.c_str(), path.c_str(), nullptr, nullptr);
       },
       false, "sorted.dbf", kBaseRecords, nullptr, true},
      {"pack",
       [](const Shop& s, Shop::Open&) {
         const std::string path = s.data.substr(0, s.data.rfind('/')) + "/packed.dbf";
         return KesDataPack(s.data.c_str(), path.c_str(), nullptr, nullptr);
       },
       false, "packed.dbf", kBaseRecords - kBaseRecords / 5, nullptr, true},
  };
  return scenarios;
}

struct FaultKind {
  Op op;
  Rc code;
  const char* name;
};

constexpr FaultKind kKinds[] = {
    {Op::kWrite, KES_ERROR_HANDLE_DISK_FULL, "short write"},
    {Op::kWrite, KES_ERROR_WRITE_FAULT, "write error"},
    {Op::kRead, KES_ERROR_HANDLE_EOF, "short read"},
    {Op::kRead, KES_ERROR_WRITE_FAULT, "read error"},
    {Op::kCommit, KES_ERROR_WRITE_FAULT, "commit"},
    {Op::kAlloc, KES_ERROR_NOT_ENOUGH_MEMORY, "allocation"},
    {Op::kOpen, KES_ERROR_TOO_MANY_OPEN_FILES, "open"},
    {Op::kCreate, KES_ERROR_DISK_FULL, "create"},
    {Op::kLock, KES_ERROR_LOCK_VIOLATION, "lock"},
    {Op::kDelete, KES_ERROR_ACCESS_DENIED, "delete"},
};

// Totals over the whole sweep, printed once.
struct Tally {
  uint64_t points = 0, reported = 0, absorbed = 0, repaired = 0, torn = 0, app_step = 0;
  std::map<std::string, uint64_t> repaired_by_scenario;
  ~Tally() {
    std::printf(
        "[fault sweep] %llu fault points run: %llu reported by the operation, %llu absorbed "
        "(the operation succeeded, files as after it), %llu left an admitted partial state "
        "that the repairs mended, %llu a torn record, %llu failed the application's own next "
        "step\n",
        static_cast<unsigned long long>(points), static_cast<unsigned long long>(reported),
        static_cast<unsigned long long>(absorbed), static_cast<unsigned long long>(repaired),
        static_cast<unsigned long long>(torn), static_cast<unsigned long long>(app_step));
    for (const auto& [name, n] : repaired_by_scenario) {
      std::printf("[fault sweep]   %s: %llu repaired\n", name.c_str(),
                  static_cast<unsigned long long>(n));
    }
  }
};
Tally g_tally;

class FaultSweepTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_EQ(shop_.CreateFiles(), 0u);
    {
      Shop::Open o(shop_);
      ASSERT_EQ(o.rc, 0u);
      for (uint32_t n = 1; n <= kBaseRecords; ++n) {
        uint32_t recno = 0;
        ASSERT_EQ(o.Insert(Shop::Record(n), &recno), 0u);
        if (n % 4 == 1) {
          const std::string value = "note of item " + std::to_string(n) + std::string(n * 9, '.');
          uint32_t block = 0;
          ASSERT_EQ(KesMemoAdd(o.dcb(), static_cast<uint32_t>(value.size()),
                               static_cast<uint32_t>(value.size()), value.data(), &block, 0),
                    0u);
          ASSERT_EQ(SetNote(o, recno, block), 0u);
        }
        if (n % 5 == 0) {
          ASSERT_EQ(KesDataMarkRecord(o.dcb(), recno, '*'), 0u);
        }
      }
      ASSERT_EQ(o.Close(), 0u);
    }
    // Full nodes, so that every insert splits.
    ASSERT_EQ(shop_.RepairAll(), 0u);
    for (const std::string* f : Files()) base_.push_back(ReadWholeFile(*f));
    before_ = shop_.LogicalView();
    ASSERT_EQ(before_.rc, 0u);
    before_checks_ = RunChecks(shop_);
    for (bool ok : before_checks_.ok) ASSERT_TRUE(ok) << before_checks_.text;
  }

  std::vector<const std::string*> Files() const {
    return {&shop_.data, &shop_.memo, &shop_.by_item, &shop_.by_city};
  }

  void Restore() {
    auto files = Files();
    for (size_t i = 0; i < files.size(); ++i) WriteWholeFile(*files[i], base_[i]);
    for (const char* extra :
         {"new.dbf", "new.DBT", "sorted.dbf", "packed.dbf", "packed.DBT", "city.ix4.work"}) {
      std::remove(dir_.File(extra).c_str());
    }
  }

  // Runs the scenario's operation with `env` armed by `arm`; returns its code.
  uint32_t RunOnce(const Scenario& s, FaultEnv* env, const std::function<void()>& arm,
                   std::string* leak) {
    Restore();
    const uint32_t fds = OpenDescriptors();
    const uint32_t blocks = Outstanding();
    uint32_t rc = 0;
    {
      Shop::Open o(shop_);
      EXPECT_EQ(o.rc, 0u);
      if (s.prepare) {
        EXPECT_EQ(s.prepare(o), 0u);
      }
      if (s.closed_files) {
        EXPECT_EQ(o.Close(), 0u);
      }
      {
        ScopedEnv scoped(env);
        arm();
        rc = s.op(shop_, o);
        env->Disarm();
      }
      (void)o.Close();
    }
    if (OpenDescriptors() != fds) *leak += "descriptors left open; ";
    if (Outstanding() != blocks) {
      *leak += std::to_string(Outstanding() - blocks) + " blocks not freed; ";
    }
    return rc;
  }

  TempDir dir_;
  Shop shop_{dir_.path()};
  std::vector<std::vector<uint8_t>> base_;
  Shop::View before_;
  Checks before_checks_;
};

TEST_P(FaultSweepTest, EveryFaultPointReportsAndKeepsFiles) {
  const Scenario& s = GetParam();
  FaultEnv env;
  std::string leak;
  // The state after the operation, without faults.
  ASSERT_EQ(RunOnce(
                s, &env, [] {}, &leak),
            0u);
  ASSERT_EQ(leak, "");
  const Shop::View after = shop_.LogicalView();
  ASSERT_EQ(after.rc, 0u);
  const Checks after_checks = RunChecks(shop_);
  std::string why;
  if (*s.new_file != 0) {
    ASSERT_TRUE(FileExists(dir_.File(s.new_file)));
    ASSERT_TRUE(NewFileAbsentOrWhole(dir_.File(s.new_file), s.new_records, &why)) << why;
  }

  for (const FaultKind& kind : kKinds) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(s.name) + ": " + kind.name + " #" + std::to_string(n));
      uint32_t before_calls = 0;
      leak.clear();
      const uint32_t rc = RunOnce(
          s, &env,
          [&] {
            before_calls = env.Calls(kind.op);
            env.FailAt(kind.op, n, kind.code);
          },
          &leak);
      const bool hit = env.Calls(kind.op) - before_calls >= n;
      EXPECT_EQ(leak, "");
      if (!hit) {
        EXPECT_EQ(rc, 0u) << "no fault reached, yet the operation failed";
        break;
      }
      ++g_tally.points;
      if (rc & kAppStepFailed) {
        ++g_tally.app_step;
        continue;
      }
      if (rc != 0) {
        ++g_tally.reported;
      } else {
        ++g_tally.absorbed;
      }
      if (*s.new_file != 0 && !NewFileAbsentOrWhole(dir_.File(s.new_file), s.new_records, &why)) {
        ADD_FAILURE() << why;
      }
      Shop::View now = shop_.LogicalView();
      Checks checks = RunChecks(shop_);
      auto acceptable = [&] {
        return (now == before_ && checks.AtLeast(before_checks_)) ||
               (now == after && checks.AtLeast(after_checks));
      };
      if (acceptable()) {
        // A failed write the operation did not report is harmless only
        // when the files are exactly as after it (wiping the bytes of a
        // released value, releasing the old blocks of a moved one).
        if (rc == 0 && (kind.op == Op::kWrite || kind.op == Op::kCommit) &&
            !(now == after && checks.AtLeast(after_checks))) {
          ADD_FAILURE() << "a failed " << kind.name << " was reported as success";
        }
        continue;
      }
      if (rc == 0) {
        ADD_FAILURE() << "a failed " << kind.name << " was reported as success, files changed";
        continue;
      }
      if (s.in_place_record != 0 && kind.op == Op::kWrite) {
        // A torn record: after the repairs the checks pass, every other
        // record is as before and this one is new up to some byte, old
        // after it.
        ASSERT_EQ(shop_.RepairAll(), 0u);
        now = shop_.LogicalView();
        checks = RunChecks(shop_);
        const uint32_t r = s.in_place_record - 1;
        bool torn = now.rc == 0 && now.records.size() == before_.records.size() && checks.ok[0] &&
                    checks.ok[1] && checks.ok[2] && checks.ok[3];
        for (size_t i = 0; torn && i < now.records.size(); ++i) {
          if (i != r) torn = now.records[i] == before_.records[i];
        }
        if (torn) {
          const std::string &got = now.records[r], &old = before_.records[r],
                            &want = after.records[r];
          size_t k = 0;
          while (k < got.size() && got[k] == want[k]) ++k;
          torn = got.compare(k, std::string::npos, old, k, std::string::npos) == 0;
        }
        if (torn) {
          ++g_tally.torn;
        } else {
          ADD_FAILURE() << "rc " << rc << ": neither before, after nor a torn record\n"
                        << checks.text;
        }
        continue;
      }
      if (!s.admits_partial) {
        ADD_FAILURE() << "rc " << rc << ": files neither as before nor as after (view rc " << now.rc
                      << ", " << now.records.size() << " records)\n"
                      << checks.text;
        continue;
      }
      // An admitted partial state: the checks must see it, the repairs mend it.
      const bool all_ok = checks.ok[0] && checks.ok[1] && checks.ok[2] && checks.ok[3];
      EXPECT_FALSE(all_ok && now.rc == 0) << "a partial state the checks do not report";
      ASSERT_EQ(shop_.RepairAll(), 0u);
      now = shop_.LogicalView();
      checks = RunChecks(shop_);
      if (acceptable()) {
        ++g_tally.repaired;
        ++g_tally.repaired_by_scenario[s.name];
      } else {
        ADD_FAILURE() << "rc " << rc << ": the repairs did not restore the files\n" << checks.text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweepTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kes::testing
